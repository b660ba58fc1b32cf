#include "scheduler.h"

#include <cinttypes>
#include <cstdio>

namespace sim {

std::string format_time(Ticks t) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64 " s", t / kTicksPerSecond,
                  ticks_to_cycles(t % kTicksPerSecond, 1000000));
    return text;
}

void Scheduler::schedule(Event& event, Ticks at) {
    if (at < now_) at = now_;
    event.when_ = at;
    ++event.generation_;
    queue_.push(Entry{at, seq_++, &event, event.generation_});
}

// Cancelling only marks the event; drop_stale removes its queue entry when that comes up.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static): the scheduler's operation by design
void Scheduler::cancel(Event& event) {
    event.when_ = kNever;
    ++event.generation_;
}

void Scheduler::drop_stale() {
    while (!queue_.empty() && queue_.top().generation != queue_.top().event->generation_) queue_.pop();
}

Ticks Scheduler::next_time() {
    drop_stale();
    return queue_.empty() ? kNever : queue_.top().at;
}

void Scheduler::run_due() {
    for (;;) {
        drop_stale();
        if (queue_.empty() || queue_.top().at > now_) return;
        Entry entry = queue_.top();
        queue_.pop();
        entry.event->when_ = kNever;
        entry.event->action_(entry.at);
    }
}

}  // namespace sim
