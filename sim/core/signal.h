// A wire of the board: its level (low, high, undriven, or a clock) and the history of its changes.
// Pins, the VCD writer, the servo, the LEDs and the tests all read the same signals.
//
// A clock on a wire (MCO at up to 72 MHz) is one change, not two edges a cycle: the wire's level
// is Clock from the moment it starts (on a rising edge), with its rate alongside, and level_at()
// works out the phase only where someone samples it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/time.h"
#include "core/wire.h"

namespace sim {

enum class Level : uint8_t { Low = 0, High = 1, Z = 2, Clock = 3 };

// As VCD writes a level; a clock, which a VCD time unit cannot resolve, is "x" there.
inline char level_char(Level l) {
    switch (l) {
        case Level::Low: return '0';
        case Level::High: return '1';
        case Level::Z: return 'z';
        case Level::Clock: return 'x';
    }
    return 'x';
}

class Signal {
public:
    struct Change {
        Ticks at;
        Level level;
    };
    explicit Signal(std::string name, Level initial = Level::Z) : name_(std::move(name)), level_(initial) {
        history_.push_back({0, initial});
    }

    const std::string& name() const { return name_; }
    Level level() const { return level_; }
    // Level at time t, from the history; on a clock, the phase then: high for the first half of
    // each cycle.
    Level level_at(Ticks t) const;

    // Records a change at `at` (not before the last change); no-op when the level is the same.
    // Without recording (long runs) the history is its one last change: a store, inline.
    void set(Ticks at, Level level) {
        if (level == level_) return;
        if (recording_) {
            change(at, level);
            return;
        }
        level_ = level;
        history_.back() = {at, level};
        changes(at, level);
    }
    // Nobody to tell of a change (no recording, no listener): set() of another level comes down to
    // two stores, which a caller that knows this makes with set_unobserved().
    bool unobserved() const { return !recording_ && !changes.connected(); }
    void set_unobserved(Ticks at, Level level) {
        level_ = level;
        history_.back() = {at, level};
    }
    // A count moved whenever unobserved() may change (recording switched, a listener connected
    // or taken off), for a part that keeps what it worked out from it.
    void count_observers(uint64_t* count) {
        observers_ = count;
        changes.count_rewiring(count);
    }
    // A clock of `rate` drives the wire from `at`, a rising edge then (a change of rate is a
    // change too); the next set() of a level ends it.
    void set_clock(Ticks at, ClockRate rate);
    // The clock on the wire now (not running when its level is not Clock), and at time t.
    ClockRate clock() const { return level_ == Level::Clock ? clocks_.back().rate : ClockRate(); }
    ClockRate clock_at(Ticks t) const;

    const std::vector<Change>& history() const { return history_; }
    // Forgets the history before `at`, keeping the level in force then (long runs without VCD).
    void trim_before(Ticks at);
    void set_recording(bool on) {
        recording_ = on;
        if (observers_ != nullptr) ++*observers_;
    }

    // Every change, as it is recorded: at, the new level.
    Wire<Ticks, Level> changes;

private:
    std::string name_;
    Level level_;
    std::vector<Change> history_;
    struct ClockStart {
        Ticks at;
        ClockRate rate;
    };
    std::vector<ClockStart> clocks_;  // each clock the wire carried, from its start
    void change(Ticks at, Level level);
    Level recorded_level_at(Ticks t) const;
    const ClockStart& clock_start_at(Ticks t) const;
    bool recording_ = true;
    uint64_t* observers_ = nullptr;
};

}  // namespace sim
