#include "records.h"

namespace sim {

const TimelineField::Value* TimelineRecord::find(std::string_view key) const {
    for (const auto& f : fields)
        if (f.key == key) return &f.value;
    return nullptr;
}

int64_t TimelineRecord::integer(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return 0;
    if (const auto* i = std::get_if<int64_t>(v)) return *i;
    if (const auto* d = std::get_if<double>(v)) return static_cast<int64_t>(*d);
    if (const auto* b = std::get_if<bool>(v)) return *b;
    return 0;
}

double TimelineRecord::number(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return 0;
    if (const auto* d = std::get_if<double>(v)) return *d;
    return static_cast<double>(integer(key));
}

std::string TimelineRecord::text(std::string_view key) const { return std::string(text_view(key)); }

std::string_view TimelineRecord::text_view(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return {};
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return {};
}

void Timeline::add(TimelineRecord r) {
    if (!wants(r.kind)) return;
    if (sink_) sink_(r);
    if (!sink_ || keep_) records_.push_back(std::move(r));
}

std::vector<TimelineRecord> Timeline::of_kind(const std::string& kind) const {
    std::vector<TimelineRecord> out;
    for (const auto& r : records_)
        if (r.kind == kind) out.push_back(r);
    return out;
}

}  // namespace sim
