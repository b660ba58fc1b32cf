#include "signal.h"

#include <algorithm>

namespace sim {

Level Signal::level_at(Ticks t) const {
    auto it = std::upper_bound(history_.begin(), history_.end(), t,
                               [](Ticks x, const Change& c) { return x < c.at; });
    if (it == history_.begin()) return history_.front().level;
    return (it - 1)->level;
}

void Signal::set(Ticks at, Level level) {
    if (level == level_) return;
    level_ = level;
    if (recording_) {
        if (!history_.empty() && history_.back().at == at)
            history_.back().level = level;  // two changes in one tick: the last one counts
        else
            history_.push_back({at, level});
    } else {
        history_.back() = {at, level};
    }
    changes(at, level);
}

void Signal::trim_before(Ticks at) {
    const Level then = level_at(at);
    auto it = std::upper_bound(history_.begin(), history_.end(), at,
                               [](Ticks x, const Change& c) { return x < c.at; });
    history_.erase(history_.begin(), it);
    history_.insert(history_.begin(), {at, then});
}

}  // namespace sim
