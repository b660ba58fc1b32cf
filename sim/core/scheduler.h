// Events in virtual time. A model owns its Event objects and (re)schedules them; an event
// fires once per scheduling, in (time, scheduling order) order, and receives its exact time.
#pragma once

#include <functional>
#include <queue>
#include <vector>

#include "time.h"

namespace sim {

class Scheduler;

class Event {
public:
    using Action = std::function<void(Ticks at)>;
    explicit Event(Action action) : action_(std::move(action)) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool scheduled() const { return when_ != kNever; }
    Ticks when() const { return when_; }

private:
    friend class Scheduler;
    Action action_;
    Ticks when_ = kNever;
    uint64_t generation_ = 0;
};

class Scheduler {
public:
    Ticks now() const { return now_; }
    const Ticks* now_pointer() const { return &now_; }

    // Schedules `event` at `at` (not earlier than now), replacing any earlier scheduling.
    void schedule(Event& event, Ticks at);
    void cancel(Event& event);

    // Time of the earliest scheduled event, kNever if none.
    Ticks next_time();

    // Moves the clock forward; never backward.
    void advance_to(Ticks t) {
        if (t > now_) now_ = t;
    }
    void advance_by(Ticks d) { now_ += d; }

    // Fires every event due at or before now, including those scheduled by the events fired.
    void run_due();

private:
    struct Entry {
        Ticks at;
        uint64_t seq;
        Event* event;
        uint64_t generation;
        bool operator>(const Entry& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    void drop_stale();

    Ticks now_ = 0;
    uint64_t seq_ = 0;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
};

}  // namespace sim
