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
    size_t index_ = kNotQueued;   // position in the scheduler's heap
    Scheduler* owner_ = nullptr;  // the scheduler holding it while queued
};

// A binary heap of the scheduled events, each with its key (time, then scheduling order) beside
// it: each event knows its place, so scheduling again moves it in place and cancelling takes it
// out. An event fires from the top of the heap and stays there while its action runs: the
// action that schedules it again (a periodic model) moves it down once, instead of taking it
// out and putting it back.
class Scheduler {
public:
    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    ~Scheduler();

    Ticks now() const { return now_; }
    const Ticks* now_pointer() const { return &now_; }

    // Schedules `event` at `at` (not earlier than now), replacing any earlier scheduling.
    // Inline: most models move their event later at each of its firings (the next edge, the
    // next deadline), which mostly leaves it where it stands in the heap.
    void schedule(Event& event, Ticks at) {
        if (at < now_) at = now_;
        event.when_ = at;
        const Key k = key(at, seq_++);
        if (event.index_ == Event::kNotQueued) {
            insert(event, k);
            return;
        }
        // The order is newer than any queued: against any other key, the new one comes first
        // exactly when its time is earlier, so times alone decide where it goes.
        Slot* const heap = heap_.data();
        const size_t index = event.index_;
        const bool earlier = at < time_of(heap[index]);
        heap[index].key = k;
        if (earlier)
            sift_up(index);
        else if (!earlier_than_children(at, index))
            sift_down(index);
        attend_at_ = holds_ != 0 ? 0 : time_of(heap_.front());
    }
    void cancel(Event& event);

    // Time of the earliest scheduled event, kNever if none.
    Ticks next_time() const {
        if (heap_.empty()) return kNever;
        return heap_.front().event->when_ != kNever ? time_of(heap_.front()) : next_time_while_firing();
    }
    size_t pending() const { return heap_.size() - (firing_at_top() ? 1 : 0); }

    // Moves the clock forward; never backward.
    void advance_to(Ticks t) {
        if (t > now_) now_ = t;
    }
    void advance_by(Ticks d) { now_ += d; }

    // The access point's threshold: from this time on there is something to attend to, an event
    // due (the heap's top, while it fires too) or a hold. It is kept exact at every change of the
    // top, so that the access point's check is one compare against now.
    Ticks attend_at() const { return attend_at_; }
    // Reasons to attend at every access whatever the time, held by whoever knows them: an
    // interrupt that may be pending, an access whose time is no whole number of ticks.
    enum Hold : uint8_t { kHoldInterrupt = 1, kHoldCharge = 2 };
    void hold(Hold reason, bool on) {
        holds_ = static_cast<uint8_t>(on ? holds_ | reason : holds_ & ~reason);
        update_attend_at();
    }

    // Whether an event is due at or before now.
    bool due() const { return !heap_.empty() && time_of(heap_.front()) <= now_; }
    // Fires every event due at or before now, including those scheduled by the events fired.
    void run_due() {
        if (!heap_.empty() && time_of(heap_.front()) <= now_) fire_due();
    }

private:
    using Key = unsigned __int128;  // time in the high half, scheduling order in the low half
    struct Slot {
        Key key;
        Event* event;
    };
    static Key key(Ticks at, uint64_t order) { return static_cast<Key>(at) << 64 | order; }
    static Ticks time_of(const Slot& s) { return static_cast<Ticks>(s.key >> 64); }
    // The top slot is an event whose action is running, not scheduled again (yet): it keeps the
    // top with the key it fired at, below every other key, until the action returns.
    bool firing_at_top() const { return !heap_.empty() && heap_.front().event->when_ == kNever; }
    Ticks next_time_while_firing() const;
    void fire_due();
    // The top slot, if it is still the one that fired with key k, leaves the heap.
    void leave_top(const Event* event, Key k) {
        if (!heap_.empty() && heap_.front().event == event && heap_.front().key == k) remove(0);
    }
    [[gnu::noinline]] void insert(Event& event, Key k);
    void remove(size_t index);
    void place(const Slot& slot, size_t index) {
        heap_[index] = slot;
        slot.event->index_ = index;
    }
    // Whether the slot at `index`, just given the newest order at time `at`, still comes before
    // its children (or has none), as a slot moved later mostly does: the heap holds without
    // moving it.
    bool earlier_than_children(Ticks at, size_t index) const {
        const size_t child = 2 * index + 1;
        const size_t size = heap_.size();
        const Slot* const heap = heap_.data();
        return child >= size || (at < time_of(heap[child]) && (child + 1 == size || at < time_of(heap[child + 1])));
    }
    void sift_up(size_t index);
    void sift_down(size_t index);
    void update_attend_at() {
        attend_at_ = holds_ != 0 ? 0 : heap_.empty() ? kNever : time_of(heap_.front());
    }

    Ticks now_ = 0;
    Ticks attend_at_ = kNever;
    uint8_t holds_ = 0;
    uint64_t seq_ = 0;
    std::vector<Slot> heap_;
};

}  // namespace sim
