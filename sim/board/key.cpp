/*
 * Queues each press or release as a first contact edge plus optional chatter, ordered by time,
 * then by order of scheduling. One event serves the queue: it is set for the earliest edge,
 * applies the edges that are due, records the first edge of each stroke and is set again for the
 * next. Chatter times derive from the bounce seed, the key's name and the stroke count, so keys
 * and strokes bounce differently yet repeatably.
 */
#include "key.h"

#include <algorithm>
#include <vector>

namespace sim {

namespace {
// splitmix64: small, and the same sequence on every platform (the standard distributions are not).
uint64_t next_random(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t name_hash(const std::string& s) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}
}  // namespace

Key::Key(std::string name, GpioPin& pin, Level pressed_level, Scheduler& scheduler, Timeline& timeline)
    : name_(std::move(name)),
      pin_(pin),
      pressed_level_(pressed_level),
      scheduler_(scheduler),
      timeline_(timeline),
      driver_(pin.add_external_driver()),
      next_([this](Ticks at) { fire(at); }) {}

void Key::stroke(Ticks at, bool close) {
    at = std::max(at, scheduler_.now());
    // Rounds an odd count up to even: 5 edges become (5 + 1) / 2 * 2 = 6, and a negative count
    // becomes 0.
    const int chatter = bounce_.duration > 0 ? (std::max(bounce_.edges, 0) + 1) / 2 * 2 : 0;
    pending_.emplace(std::make_pair(at, order_++), Edge{close, chatter});

    if (chatter > 0) {
        // Edge times spread over the bounce, the last one exactly at its end: the contact then
        // stays where the stroke sent it.
        uint64_t state = bounce_.seed ^ name_hash(name_) ^ (strokes_ * 0x2545F4914F6CDD1Dull);
        std::vector<Ticks> times;
        times.reserve(static_cast<size_t>(chatter));
        for (int i = 0; i < chatter - 1; ++i) times.push_back(at + 1 + next_random(state) % bounce_.duration);
        times.push_back(at + bounce_.duration);
        std::sort(times.begin(), times.end());
        // Equal draws are pushed one tick apart: 5, 5, 6 becomes 5, 6, 7.
        for (size_t i = 1; i < times.size(); ++i) times[i] = std::max(times[i], times[i - 1] + 1);
        for (int i = 0; i < chatter; ++i) {
            // A press chatters open, closed, open, closed; the even count makes the last index
            // odd, which restores the stroke's own state.
            const bool state_after = (i % 2 == 0) ? !close : close;
            pending_.emplace(std::make_pair(times[static_cast<size_t>(i)], order_++), Edge{state_after, -1});
        }
    }
    ++strokes_;
    // The earliest edge may belong to a stroke queued before this one.
    scheduler_.schedule(next_, pending_.begin()->first.first);
}

void Key::fire(Ticks at) {
    while (!pending_.empty() && pending_.begin()->first.first <= at) {
        const Ticks when = pending_.begin()->first.first;
        const Edge edge = pending_.begin()->second;
        pending_.erase(pending_.begin());
        set_contact(when, edge.close);
        if (edge.record_bounce >= 0) {
            TimelineRecord r{when, "key", {{"name", name_}, {"pressed", edge.close}}};
            if (edge.record_bounce > 0) r.fields.push_back({"bounce", static_cast<int64_t>(edge.record_bounce)});
            timeline_.add(std::move(r));
        }
    }
    if (!pending_.empty()) scheduler_.schedule(next_, pending_.begin()->first.first);
}

void Key::set_contact(Ticks at, bool close) {
    // Overlapping strokes can repeat a state; such an edge neither drives the pin nor counts.
    if (closed_ == close) return;
    closed_ = close;
    ++edges_;
    pin_.set_external(driver_, at, close ? std::optional<Level>(pressed_level_) : std::nullopt);
}

}  // namespace sim
