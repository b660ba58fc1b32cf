#include "scheduler.h"

#include <algorithm>

namespace sim {

Event::~Event() {
    if (owner_ != nullptr) owner_->cancel(*this);
}

Scheduler::~Scheduler() {
    for (const Slot& s : heap_) {
        s.event->owner_ = nullptr;
        s.event->index_ = Event::kNotQueued;
    }
}

void Scheduler::insert(Event& event, Key k) {
    event.owner_ = this;
    heap_.push_back({k, &event});
    event.index_ = heap_.size() - 1;
    sift_up(event.index_);
    update_attend_at();
}

void Scheduler::cancel(Event& event) {
    event.when_ = kNever;
    if (event.index_ != Event::kNotQueued) remove(event.index_);
}

void Scheduler::remove(size_t index) {
    Event& event = *heap_[index].event;
    const Slot last = heap_.back();
    heap_.pop_back();
    event.index_ = Event::kNotQueued;
    event.owner_ = nullptr;
    if (last.event != &event) {
        place(last, index);
        sift_up(index);
        sift_down(last.event->index_);
    }
    update_attend_at();
}

void Scheduler::sift_up(size_t index) {
    Slot* const heap = heap_.data();
    const Slot moving = heap[index];
    const size_t start = index;
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (!(moving.key < heap[parent].key)) break;
        place(heap[parent], index);
        index = parent;
    }
    if (index != start) place(moving, index);
}

void Scheduler::sift_down(size_t index) {
    Slot* const heap = heap_.data();
    const size_t size = heap_.size();
    const Slot moving = heap[index];
    const size_t start = index;
    for (size_t child = 2 * index + 1; child < size; child = 2 * index + 1) {
        if (child + 1 < size && heap[child + 1].key < heap[child].key) ++child;
        if (!(heap[child].key < moving.key)) break;
        place(heap[child], index);
        index = child;
    }
    // Where it stands already, the slot and its index are as they were.
    if (index != start) place(moving, index);
}

Ticks Scheduler::next_time_while_firing() const {
    // The event under the top one: one of its two children.
    Ticks next = kNever;
    for (size_t i = 1; i <= 2 && i < heap_.size(); ++i) next = std::min(next, time_of(heap_[i]));
    return next;
}

void Scheduler::fire_due() {
    while (!heap_.empty()) {
        // The top's key and event by value, in registers: the action may move or destroy the
        // event and the heap's storage.
        const Key k = heap_.front().key;
        Event* const event = heap_.front().event;
        if (static_cast<Ticks>(k >> 64) > now_) return;
        if (event->when_ == kNever) {
            // An action that fired an outer pass of events is still running: it is done with
            // the top.
            remove(0);
            continue;
        }
        event->when_ = kNever;
        // Once the action has returned or thrown (a reset, the end of a run), the event leaves the
        // top unless it was scheduled again or cancelled meanwhile. The top is compared, not
        // the event, which its own action may have destroyed.
        try {
            event->fire_(*event, static_cast<Ticks>(k >> 64));
        } catch (...) {
            leave_top(event, k);
            throw;
        }
        leave_top(event, k);
    }
}

}  // namespace sim
