// What the board does, as a sequence of typed records: clock tree, servo pulse changes, LED
// changes, serial bytes, resets, a core stuck in a loop. The board's parts add them; servo-sim
// renders them for a person or as JSON Lines (trace/timeline.h); tests read them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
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

    const TimelineField::Value* find(const std::string& key) const;
    int64_t integer(const std::string& key) const;
    double number(const std::string& key) const;
    std::string text(const std::string& key) const;
};

class Timeline {
public:
    void add(TimelineRecord r);
    // Records are kept unless a sink consumes them as they come (long runs).
    void set_sink(std::function<void(const TimelineRecord&)> sink, bool keep = false) {
        sink_ = std::move(sink);
        keep_ = keep;
    }
    const std::vector<TimelineRecord>& records() const { return records_; }
    std::vector<TimelineRecord> of_kind(const std::string& kind) const;

private:
    std::vector<TimelineRecord> records_;
    std::function<void(const TimelineRecord&)> sink_;
    bool keep_ = true;
};

}  // namespace sim
