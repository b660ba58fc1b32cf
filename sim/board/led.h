// An LED wired active low on a pin: lit while the pin is driven low, dark while it is high, dark
// and undriven while the pin floats.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "core/signal.h"
#include "core/records.h"

namespace sim {

class Led {
public:
    // Records "led" entries (name, lit, driven) on every change of the LED's state.
    Led(std::string name, Signal& signal, Timeline& timeline);
    Led(const Led&) = delete;
    Led& operator=(const Led&) = delete;

    const std::string& name() const { return name_; }
    bool lit() const { return level_ == Level::Low; }
    bool driven() const { return level_ != Level::Z; }

private:
    void on_change(Ticks at, Level level);
    [[gnu::noinline]] void make_records();

    std::string name_;
    Timeline& timeline_;
    Level level_;
    // A record per state, made with the first change the timeline wants: the LED stays small,
    // and a run that shows no LED makes none.
    static constexpr size_t kLit = 0, kDark = 1, kUndriven = 2;
    std::unique_ptr<std::array<TimelineRecord, 3>> records_;
};

}  // namespace sim
