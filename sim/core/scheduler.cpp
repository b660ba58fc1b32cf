#include "scheduler.h"

namespace sim {

Event::~Event() {
    if (owner_ != nullptr) owner_->cancel(*this);
}

Scheduler::~Scheduler() {
    for (Event* e : heap_) {
        e->owner_ = nullptr;
        e->index_ = Event::kNotQueued;
    }
}

void Scheduler::schedule(Event& event, Ticks at) {
    if (at < now_) at = now_;
    event.when_ = at;
    event.seq_ = seq_++;
    if (event.index_ == Event::kNotQueued) {
        event.owner_ = this;
        heap_.push_back(&event);
        event.index_ = heap_.size() - 1;
        sift_up(event.index_);
    } else {
        // Later than before or earlier: one of the two moves it, the other finds it in place.
        sift_up(event.index_);
        sift_down(event.index_);
    }
}

void Scheduler::cancel(Event& event) {
    event.when_ = kNever;
    if (event.index_ != Event::kNotQueued) remove(event);
}

void Scheduler::remove(Event& event) {
    const size_t index = event.index_;
    Event* last = heap_.back();
    heap_.pop_back();
    event.index_ = Event::kNotQueued;
    event.owner_ = nullptr;
    if (last == &event) return;
    place(last, index);
    sift_up(index);
    sift_down(last->index_);
}

void Scheduler::sift_up(size_t index) {
    Event* moving = heap_[index];
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (!earlier(moving, heap_[parent])) break;
        place(heap_[parent], index);
        index = parent;
    }
    place(moving, index);
}

void Scheduler::sift_down(size_t index) {
    Event* moving = heap_[index];
    const size_t size = heap_.size();
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= size) break;
        if (child + 1 < size && earlier(heap_[child + 1], heap_[child])) ++child;
        if (!earlier(heap_[child], moving)) break;
        place(heap_[child], index);
        index = child;
    }
    place(moving, index);
}

void Scheduler::fire_due() {
    while (!heap_.empty() && heap_.front()->when_ <= now_) {
        Event& event = *heap_.front();
        const Ticks at = event.when_;
        remove(event);
        event.when_ = kNever;
        event.fire_(event, at);
    }
}

}  // namespace sim
