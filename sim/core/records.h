// What the board does, as a sequence of typed records: clock tree, servo pulse changes, LED
// changes, serial bytes, resets, a core stuck in a loop. The board's parts add them; servo-sim
// renders them for a person or as JSON Lines (trace/timeline.h); tests read them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "time.h"

namespace sim {

struct TimelineField {
    using Value = std::variant<int64_t, double, std::string, bool>;
    std::string key;
    Value value;
};

struct TimelineRecord {
    Ticks at;
    std::string kind;
    std::vector<TimelineField> fields;

    const TimelineField::Value* find(std::string_view key) const;
    int64_t integer(std::string_view key) const;
    double number(std::string_view key) const;
    std::string text(std::string_view key) const;
    // The text field without a copy, valid while the record is.
    std::string_view text_view(std::string_view key) const;
};

class Timeline {
public:
    void add(TimelineRecord r);
    // A part that stamps a record earlier than the moment it adds it (the servo knows a new
    // pulse two periods after it began) holds the timeline at the earliest time it may still
    // stamp; later records wait, so that records come out in time order.
    int add_hold();
    // kNever: nothing pending. A part may move its hold at every change it sees (the servo at
    // every edge of the pulse): with nothing waiting, that is two stores.
    void set_hold(int hold, Ticks earliest) {
        holds_[static_cast<size_t>(hold)] = earliest;
        held_from_ = holds_.size() == 1 ? earliest : earliest_hold();
        if (!waiting_.empty()) release();
    }
    // Lets out every waiting record and drops the holds (the end of a run).
    void flush();
    // Records are kept unless a sink consumes them as they come (long runs).
    void set_sink(std::function<void(const TimelineRecord&)> sink, bool keep = false) {
        sink_ = std::move(sink);
        keep_ = keep;
    }
    // A kind of record the sink passes over unshown: while nothing keeps records, the parts do
    // not even build it (the terminal's serial_rx for each byte typed, say).
    void ignore(std::string kind) { ignored_.push_back(std::move(kind)); }
    bool wants(std::string_view kind) const {
        if (!sink_ || keep_) return true;
        for (const auto& k : ignored_)
            if (k == kind) return false;
        return true;
    }
    const std::vector<TimelineRecord>& records() const { return records_; }
    std::vector<TimelineRecord> of_kind(const std::string& kind) const;

private:
    void deliver(TimelineRecord r);
    void release();
    Ticks earliest_hold() const;
    std::vector<Ticks> holds_;
    Ticks held_from_ = kNever;  // the earliest hold
    std::vector<TimelineRecord> waiting_;  // in time order
    std::vector<TimelineRecord> records_;
    std::function<void(const TimelineRecord&)> sink_;
    bool keep_ = true;
    std::vector<std::string> ignored_;
};

}  // namespace sim
