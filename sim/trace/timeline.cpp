#include "timeline.h"

#include <cinttypes>
#include <cstdio>

namespace sim {

const TimelineField::Value* TimelineRecord::find(const std::string& key) const {
    for (const auto& f : fields)
        if (f.key == key) return &f.value;
    return nullptr;
}

int64_t TimelineRecord::integer(const std::string& key) const {
    const auto* v = find(key);
    if (v == nullptr) return 0;
    if (const auto* i = std::get_if<int64_t>(v)) return *i;
    if (const auto* d = std::get_if<double>(v)) return static_cast<int64_t>(*d);
    if (const auto* b = std::get_if<bool>(v)) return *b;
    return 0;
}

double TimelineRecord::number(const std::string& key) const {
    const auto* v = find(key);
    if (v == nullptr) return 0;
    if (const auto* d = std::get_if<double>(v)) return *d;
    return static_cast<double>(integer(key));
}

std::string TimelineRecord::text(const std::string& key) const {
    const auto* v = find(key);
    if (v == nullptr) return {};
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return {};
}

void Timeline::add(TimelineRecord r) {
    if (sink_) sink_(r);
    if (!sink_ || keep_) records_.push_back(std::move(r));
}

std::vector<TimelineRecord> Timeline::of_kind(const std::string& kind) const {
    std::vector<TimelineRecord> out;
    for (const auto& r : records_)
        if (r.kind == kind) out.push_back(r);
    return out;
}

namespace {
void append_json_string(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}
}  // namespace

std::string to_json(const TimelineRecord& r) {
    std::string out;
    char number[64];
    std::snprintf(number, sizeof number, "%" PRIu64 ".%09" PRIu64, r.at / kTicksPerSecond,
                  ticks_to_cycles(r.at % kTicksPerSecond, 1000000000));
    out += "{\"t\":";
    out += number;
    out += ",\"event\":";
    append_json_string(out, r.kind);
    for (const auto& f : r.fields) {
        out += ',';
        append_json_string(out, f.key);
        out += ':';
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, int64_t>) {
                    out += std::to_string(v);
                } else if constexpr (std::is_same_v<V, double>) {
                    std::snprintf(number, sizeof number, "%.9g", v);
                    out += number;
                } else if constexpr (std::is_same_v<V, bool>) {
                    out += v ? "true" : "false";
                } else {
                    append_json_string(out, v);
                }
            },
            f.value);
    }
    out += '}';
    return out;
}

}  // namespace sim
