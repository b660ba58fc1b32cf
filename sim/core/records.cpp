#include "records.h"

#include <algorithm>
#include <iterator>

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
    if (waiting_.empty() && r.at < held_from_) {
        deliver(std::move(r));
        return;
    }
    // After the records of the same time already waiting: equal times keep the order of adding.
    const auto at = std::upper_bound(waiting_.begin(), waiting_.end(), r.at,
                                     [](Ticks t, const TimelineRecord& w) { return t < w.at; });
    waiting_.insert(at, std::move(r));
    release();
}

void Timeline::deliver(TimelineRecord r) {
    if (sink_) sink_(r);
    if (!sink_ || keep_) records_.push_back(std::move(r));
}

int Timeline::add_hold() {
    holds_.push_back(kNever);
    return static_cast<int>(holds_.size()) - 1;
}

Ticks Timeline::earliest_hold() const { return *std::min_element(holds_.begin(), holds_.end()); }

void Timeline::release() {
    size_t n = 0;
    while (n < waiting_.size() && waiting_[n].at < held_from_) ++n;
    if (n == 0) return;
    std::vector<TimelineRecord> out(std::make_move_iterator(waiting_.begin()),
                                    std::make_move_iterator(waiting_.begin() + static_cast<std::ptrdiff_t>(n)));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    for (auto& r : out) deliver(std::move(r));
}

void Timeline::flush() {
    // The run is over: what comes after it (the summary) is not held, and a part resumes its
    // hold at its next change.
    std::fill(holds_.begin(), holds_.end(), kNever);
    held_from_ = kNever;
    std::vector<TimelineRecord> out = std::move(waiting_);
    waiting_.clear();
    for (auto& r : out) deliver(std::move(r));
}

std::vector<TimelineRecord> Timeline::of_kind(const std::string& kind) const {
    std::vector<TimelineRecord> out;
    for (const auto& r : records_)
        if (r.kind == kind) out.push_back(r);
    return out;
}

}  // namespace sim
