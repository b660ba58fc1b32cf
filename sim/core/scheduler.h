// Events in virtual time. A model owns its Event objects and (re)schedules them; an event
// fires once per scheduling, in (time, scheduling order) order, and receives its exact time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "time.h"

namespace sim {

class Scheduler;

class Event {
public:
    // The action is kept inline when it is small and trivially copyable (a lambda capturing
    // `this` or a few references, as every model's is), so firing is one indirect call.
    template <class F>
        requires std::is_invocable_v<F&, Ticks>
    explicit Event(F action) {
        if constexpr (kFitsInline<F>) {
            ::new (static_cast<void*>(inline_)) F(std::move(action));
            fire_ = [](Event& e, Ticks at) { (*std::launder(reinterpret_cast<F*>(e.inline_)))(at); };
        } else {
            heavy_ = std::make_unique<std::function<void(Ticks)>>(std::move(action));
            // cppcheck-suppress constParameter ; every action's trampoline has the same type
            fire_ = [](Event& e, Ticks at) { (*e.heavy_)(at); };
        }
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event();

    bool scheduled() const { return when_ != kNever; }
    Ticks when() const { return when_; }

private:
    friend class Scheduler;
    static constexpr size_t kNotQueued = SIZE_MAX;
    static constexpr size_t kInlineSize = 2 * sizeof(void*);
    template <class F>
    static constexpr bool kFitsInline =
        std::conjunction_v<std::bool_constant<sizeof(F) <= kInlineSize>,
                           std::bool_constant<alignof(F) <= alignof(std::max_align_t)>, std::is_trivially_copyable<F>>;

    alignas(std::max_align_t) unsigned char inline_[kInlineSize] = {};
    void (*fire_)(Event&, Ticks) = nullptr;
    std::unique_ptr<std::function<void(Ticks)>> heavy_;
    Ticks when_ = kNever;
    uint64_t seq_ = 0;            // scheduling order, the tie-break among events due at once
    size_t index_ = kNotQueued;   // position in the scheduler's heap
    Scheduler* owner_ = nullptr;  // the scheduler holding it while queued
};

// A binary heap of the scheduled events themselves: each event knows its place, so scheduling
// again moves it in place and cancelling takes it out; the heap never holds a stale entry and
// its size is the number of events pending.
class Scheduler {
public:
    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    ~Scheduler();

    Ticks now() const { return now_; }
    const Ticks* now_pointer() const { return &now_; }

    // Schedules `event` at `at` (not earlier than now), replacing any earlier scheduling.
    void schedule(Event& event, Ticks at);
    void cancel(Event& event);

    // Time of the earliest scheduled event, kNever if none.
    Ticks next_time() const { return heap_.empty() ? kNever : heap_.front()->when_; }
    size_t pending() const { return heap_.size(); }

    // Moves the clock forward; never backward.
    void advance_to(Ticks t) {
        if (t > now_) now_ = t;
    }
    void advance_by(Ticks d) { now_ += d; }

    // Fires every event due at or before now, including those scheduled by the events fired.
    void run_due() {
        if (!heap_.empty() && heap_.front()->when_ <= now_) fire_due();
    }

private:
    static bool earlier(const Event* a, const Event* b) {
        return a->when_ != b->when_ ? a->when_ < b->when_ : a->seq_ < b->seq_;
    }
    void fire_due();
    void remove(Event& event);
    void place(Event* event, size_t index) {
        heap_[index] = event;
        event->index_ = index;
    }
    void sift_up(size_t index);
    void sift_down(size_t index);

    Ticks now_ = 0;
    uint64_t seq_ = 0;
    std::vector<Event*> heap_;
};

}  // namespace sim
