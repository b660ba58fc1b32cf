// The servo on the PWM pin: measures every pulse period (rising edge to the next rising edge)
// and its high time, and records on the timeline each change of the steady pulse it receives.
#pragma once

#include <functional>
#include <vector>

#include "core/signal.h"
#include "core/scheduler.h"
#include "core/records.h"

namespace sim {

class Servo {
public:
    struct Period {
        Ticks start;   // rising edge
        Ticks high;    // to the falling edge
        Ticks length;  // to the next rising edge
        int64_t compare = 0;  // the timer's compare value when the pulse ended: the one it was made with
    };

    // Records "servo" entries: high_us, period_ms, duty (percent) and held (the pin stayed at one
    // level for a whole period: "low", "high", or "" for a pulse).
    Servo(Scheduler& scheduler, Signal& signal, Timeline& timeline);
    Servo(const Servo&) = delete;
    Servo& operator=(const Servo&) = delete;

    // Every complete period measured, in order, while recording (the default). Long runs switch
    // it off: the timeline records go on, the list stops growing.
    const std::vector<Period>& periods() const { return periods_; }
    void set_recording(bool on) { recording_ = on; }

    // Where the pulse comes from (the timer's compare value), added to each record as "compare":
    // read as each pulse ends, so a record carries the value its pulse was made with.
    std::function<int64_t()> compare_source;

private:
    void on_change(Ticks at, Level level);
    void measured(const Period& p);
    void held(Ticks at);
    void report(Ticks at, Ticks high, Ticks length, int64_t compare, const char* held);
    // Whether (high, length) is the steady pulse last reported.
    bool is_reported(Ticks high, Ticks length) const { return reported_length_ == length && reported_high_ == high; }
    // The start of the measured period that the next may confirm (one unlike the pulse
    // reported), else kNever: moved only where a period is measured or a pulse reported.
    void update_unconfirmed() {
        const bool unlike = previous_.length != 0 && !is_reported(previous_.high, previous_.length);
        unconfirmed_ = unlike ? previous_.start : kNever;
    }

    Scheduler& scheduler_;
    Timeline& timeline_;
    int hold_;
    Event held_check_;
    std::vector<Period> periods_;
    bool recording_ = true;
    bool high_ = false;
    Ticks last_edge_ = 0;
    // Times and lengths are never kNever and lengths never 0 where they stand for something:
    // those values mark "none" without a flag beside each.
    Ticks rise_ = kNever;  // the last rising edge, none after a hold
    Ticks fall_ = 0;
    int64_t fall_compare_ = 0;
    Period previous_{0, 0, 0};  // the last period measured; length 0: none
    Ticks unconfirmed_ = kNever;
    // The steady pulse last reported (high time, period); period 0: none yet.
    Ticks reported_high_ = 0, reported_length_ = 0;
};

}  // namespace sim
