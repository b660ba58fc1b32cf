// A wire of the board: its level (low, high, or undriven) and the history of its changes.
// Pins, the VCD writer, the servo, the LEDs and the tests all read the same signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/time.h"
#include "core/wire.h"

namespace sim {

enum class Level : uint8_t { Low = 0, High = 1, Z = 2 };

inline char level_char(Level l) { return l == Level::Low ? '0' : l == Level::High ? '1' : 'z'; }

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
    // Level at time t, from the history.
    Level level_at(Ticks t) const;

    // Records a change at `at` (not before the last change); no-op when the level is the same.
    void set(Ticks at, Level level);

    const std::vector<Change>& history() const { return history_; }
    // Forgets the history before `at`, keeping the level in force then (long runs without VCD).
    void trim_before(Ticks at);
    void set_recording(bool on) { recording_ = on; }

    // Every change, as it is recorded: at, the new level.
    Wire<Ticks, Level> changes;

private:
    std::string name_;
    Level level_;
    std::vector<Change> history_;
    bool recording_ = true;
};

}  // namespace sim
