#include "records.h"

#include <algorithm>
#include <iterator>

namespace sim {

void Timeline::add(TimelineRecord&& r) {
    if (!wants(r.kind)) return;
    if (releasing_) {
        added_meanwhile_.push_back(std::move(r));
        return;
    }
    if (waiting_.empty() && r.at < held_from_) {
        deliver(std::move(r));
        return;
    }
    // After the records of the same time already waiting: equal times keep the order of adding.
    const auto at = std::upper_bound(waiting_.begin(), waiting_.end(), r.at,
                                     [](Ticks t, const TimelineRecord& w) { return t < w.at; });
    const bool due = r.at < held_from_;
    waiting_.insert(at, std::move(r));
    // What waits is at or after the earliest hold: only a record before it can be let out now.
    if (due) release();
}

TimelineRecord& Timeline::open(Ticks at, std::string_view kind) {
    // Where add() would put it, built in place.
    if (releasing_) {
        opened_ = Opened::meanwhile;
        return added_meanwhile_.emplace_back(TimelineRecord{at, kind, {}});
    }
    if (waiting_.empty() && at < held_from_) {
        opened_ = Opened::direct;
        return waiting_.emplace_back(TimelineRecord{at, kind, {}});
    }
    opened_ = at < held_from_ ? Opened::due : Opened::waiting;
    const auto place = std::upper_bound(waiting_.begin(), waiting_.end(), at,
                                        [](Ticks t, const TimelineRecord& w) { return t < w.at; });
    return *waiting_.emplace(place, TimelineRecord{at, kind, {}});
}

void Timeline::close() {
    switch (opened_) {
        case Opened::meanwhile:
        case Opened::waiting: break;
        case Opened::due: release(); break;
        case Opened::direct: {
            // Delivered as add() delivers it, not from where it waits: a record the sink adds
            // meanwhile goes through at once.
            TimelineRecord r = std::move(waiting_.back());
            waiting_.pop_back();
            deliver(std::move(r));
            break;
        }
    }
    opened_ = Opened::waiting;
}

void Timeline::deliver(TimelineRecord&& r) {
    if (sink_) sink_(r);
    if (!sink_ || keep_) records_.push_back(std::move(r));
}

// A new hold starts at kNever, so it delays nothing until set_hold gives it a time.
int Timeline::add_hold() {
    holds_.push_back(kNever);
    return static_cast<int>(holds_.size()) - 1;
}

Ticks Timeline::earliest_hold() const { return *std::min_element(holds_.begin(), holds_.end()); }

void Timeline::release() {
    if (releasing_) return;
    // Delivered where they wait, then dropped in one erase; what a sink adds meanwhile waits
    // aside (an insertion could move the records being delivered) and is added after.
    releasing_ = true;
    size_t n = 0;
    while (n < waiting_.size() && waiting_[n].at < held_from_) deliver(std::move(waiting_[n++]));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    releasing_ = false;
    if (added_meanwhile_.empty()) return;
    std::vector<TimelineRecord> added = std::move(added_meanwhile_);
    added_meanwhile_.clear();
    for (auto& r : added) add(std::move(r));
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

// Returns copies of stored records only; those still waiting are not included.
std::vector<TimelineRecord> Timeline::of_kind(const std::string& kind) const {
    std::vector<TimelineRecord> out;
    for (const auto& r : records_)
        if (r.kind == kind) out.push_back(r);
    return out;
}

}  // namespace sim
