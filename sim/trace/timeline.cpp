#include "timeline.h"

#include <cinttypes>
#include <cstdio>

namespace sim {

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
