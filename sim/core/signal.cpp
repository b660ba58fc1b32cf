/*
 * Keeps a wire's level changes and clock starts, and finds the one in force at a tick by binary
 * search. This relies on changes arriving in time order. A clock is one change plus a rate, its
 * phase computed on demand.
 */
#include "signal.h"

#include <algorithm>

namespace sim {

Level Signal::recorded_level_at(Ticks t) const {
    auto it = std::upper_bound(history_.begin(), history_.end(), t,
                               [](Ticks x, const Change& c) { return x < c.at; });
    return it == history_.begin() ? history_.front().level : (it - 1)->level;
}

// Needs a clock start at or before t, or there is no entry to step back to.
const Signal::ClockStart& Signal::clock_start_at(Ticks t) const {
    auto it = std::upper_bound(clocks_.begin(), clocks_.end(), t,
                               [](Ticks x, const ClockStart& c) { return x < c.at; });
    return *(it - 1);
}

Level Signal::level_at(Ticks t) const {
    const Level recorded = recorded_level_at(t);
    if (recorded != Level::Clock) return recorded;
    // At 8 MHz a cycle is 144 ticks: 100 ticks in, 200 / 144 gives 1, odd, so low.
    const ClockStart& c = clock_start_at(t);
    // Half cycles since the rising edge it started on: even ones are high.
    return c.rate.cycles_in(2 * (t - c.at)) % 2 == 0 ? Level::High : Level::Low;
}

ClockRate Signal::clock_at(Ticks t) const {
    return recorded_level_at(t) == Level::Clock ? clock_start_at(t).rate : ClockRate();
}

void Signal::set_clock(Ticks at, ClockRate rate) {
    if (!rate.running() || (level_ == Level::Clock && clocks_.back().rate == rate)) return;
    // Added before the change is told, so a listener calling clock() gets the new rate.
    clocks_.push_back({at, rate});
    if (level_ == Level::Clock) {
        changes(at, Level::Clock);  // a new rate: the same level, told again
        return;
    }
    set(at, Level::Clock);
}

void Signal::change(Ticks at, Level level) {
    level_ = level;
    if (recording_) {
        if (!history_.empty() && history_.back().at == at)
            history_.back().level = level;  // two changes in one tick: the last one counts
        else
            history_.push_back({at, level});
    } else {
        // Overwriting the last entry keeps the history from growing.
        history_.back() = {at, level};
    }
    changes(at, level);
}

void Signal::trim_before(Ticks at) {
    const Level then = level_at(at);
    auto it = std::upper_bound(history_.begin(), history_.end(), at,
                               [](Ticks x, const Change& c) { return x < c.at; });
    // An entry exactly at the cut goes too: changes at 0, 50 and 90 cut at 60 become 60 and 90.
    history_.erase(history_.begin(), it);
    history_.insert(history_.begin(), {at, then});
}

}  // namespace sim
