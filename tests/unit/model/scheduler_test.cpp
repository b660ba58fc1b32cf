// The event queue: firing order, rescheduling in place, cancelling, and events that go away.
#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using sim::Event;
using sim::Scheduler;
using sim::Ticks;

struct Fired {
    int id;
    Ticks at;
    bool operator==(const Fired&) const = default;
};

// A pool of events that log their firing, with a plain reference model of what should fire.
struct Pool {
    Scheduler scheduler;
    std::vector<Fired> log;
    std::vector<std::unique_ptr<Event>> events;
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i)
            events.push_back(std::make_unique<Event>([this, i](Ticks at) { log.push_back({i, at}); }));
    }
};

TEST(Scheduler, RandomScheduleCancelAndRunMatchesAReferenceQueue) {
    std::mt19937_64 random(14);  // NOLINT(cert-msc51-cpp): a fixed seed, so that a failure repeats
    Pool pool(12);
    // The reference: per event its (time, scheduling order) if scheduled.
    std::map<int, std::pair<Ticks, uint64_t>> expected_queue;
    uint64_t order = 0;
    std::vector<Fired> expected_log;
    for (int step = 0; step < 20000; ++step) {
        const int id = static_cast<int>(random() % pool.events.size());
        const unsigned op = random() % 8;
        Scheduler& s = pool.scheduler;
        if (op < 5) {
            // Ties are frequent: times fall on a coarse grid, some in the past.
            const Ticks at = s.now() + random() % 40 - 5;
            s.schedule(*pool.events[id], at);
            expected_queue[id] = {std::max(at, s.now()), order++};
        } else if (op == 5) {
            s.cancel(*pool.events[id]);
            expected_queue.erase(id);
        } else {
            s.advance_to(s.now() + random() % 20);
            s.run_due();
            for (;;) {
                auto first = expected_queue.end();
                for (auto it = expected_queue.begin(); it != expected_queue.end(); ++it)
                    if (first == expected_queue.end() || it->second < first->second) first = it;
                if (first == expected_queue.end() || first->second.first > s.now()) break;
                expected_log.push_back({first->first, first->second.first});
                expected_queue.erase(first);
            }
        }
        ASSERT_EQ(pool.log, expected_log) << "after step " << step;
        ASSERT_EQ(s.pending(), expected_queue.size()) << "after step " << step;
        // The access point's threshold follows the earliest scheduled time through every change.
        Ticks earliest = sim::kNever;
        for (const auto& [i, key] : expected_queue) earliest = std::min(earliest, key.first);
        ASSERT_EQ(s.attend_at(), earliest) << "after step " << step;
        for (int i = 0; i < static_cast<int>(pool.events.size()); ++i) {
            const auto it = expected_queue.find(i);
            ASSERT_EQ(pool.events[i]->when(), it == expected_queue.end() ? sim::kNever : it->second.first);
        }
    }
}

TEST(Scheduler, EventsScheduledWhileFiringRunInTheSamePassWhenDue) {
    Scheduler s;
    std::vector<std::string> log;
    Event later([&](Ticks at) { log.push_back("later@" + std::to_string(at)); });
    Event chain([&](Ticks at) {
        log.push_back("chain@" + std::to_string(at));
        s.schedule(later, at);      // due now: fires in this pass
        s.schedule(later, at + 0);  // again: still once
    });
    s.schedule(chain, 10);
    s.advance_to(10);
    s.run_due();
    EXPECT_EQ(log, (std::vector<std::string>{"chain@10", "later@10"}));
    EXPECT_EQ(s.next_time(), sim::kNever);
}

// Whatever an action does to the queue's top (moves an event earlier or later, cancels the one
// next to fire, destroys itself), the threshold is the earliest time left once the pass is
// over; while a hold is on it is 0, and it comes back to that time when the last hold goes.
TEST(Scheduler, TheAttendThresholdFollowsChangesMadeByActionsAndHolds) {
    Scheduler s;
    Event near([](Ticks) {});
    Event far([](Ticks) {});
    auto lone = std::make_unique<Event>([](Ticks) {});
    enum class Do { MoveNearEarlier, MoveNearLater, CancelNear, DestroySelf, RescheduleSelf };
    Do what{};
    Event actor([&](Ticks at) {
        switch (what) {
            case Do::MoveNearEarlier: s.schedule(near, at + 1); break;
            case Do::MoveNearLater: s.schedule(near, at + 90); break;
            case Do::CancelNear: s.cancel(near); break;
            case Do::DestroySelf: lone.reset(); break;
            case Do::RescheduleSelf: s.schedule(actor, at + 2); break;
        }
    });
    struct Case {
        Do what;
        Ticks expected_from_now;  // kNever: nothing left
    };
    const Case cases[] = {{Do::MoveNearEarlier, 1}, {Do::MoveNearLater, 50}, {Do::CancelNear, 50},
                          {Do::RescheduleSelf, 2}, {Do::DestroySelf, 5}};
    for (const Case& c : cases) {
        what = c.what;
        const Ticks now = s.now();
        s.schedule(near, now + 5);
        s.schedule(far, now + 50);
        s.schedule(actor, now);
        if (c.what == Do::DestroySelf) s.schedule(*lone, now);
        EXPECT_EQ(s.attend_at(), now) << static_cast<int>(c.what);
        s.run_due();
        EXPECT_EQ(s.attend_at(), now + c.expected_from_now) << static_cast<int>(c.what);
        EXPECT_EQ(s.attend_at(), s.next_time()) << static_cast<int>(c.what);
        s.cancel(near);
        s.cancel(actor);
        s.cancel(far);
        EXPECT_EQ(s.attend_at(), sim::kNever);
        s.advance_to(now + 100);
    }
    s.schedule(near, s.now() + 7);
    s.hold(Scheduler::kHoldInterrupt, true);
    s.hold(Scheduler::kHoldCharge, true);
    s.schedule(far, s.now() + 3);  // the top moves under the holds
    EXPECT_EQ(s.attend_at(), 0u);
    s.hold(Scheduler::kHoldInterrupt, false);
    EXPECT_EQ(s.attend_at(), 0u);
    s.hold(Scheduler::kHoldCharge, false);
    EXPECT_EQ(s.attend_at(), s.now() + 3);
}

TEST(Scheduler, AnEventDestroyedWhileScheduledLeavesTheQueue) {
    Scheduler s;
    int fired = 0;
    Event stays([&](Ticks) { ++fired; });
    {
        Event goes([&](Ticks) { fired += 100; });
        s.schedule(goes, 5);
        s.schedule(stays, 7);
    }
    EXPECT_EQ(s.pending(), 1u);
    EXPECT_EQ(s.next_time(), 7u);
    s.advance_to(10);
    s.run_due();
    EXPECT_EQ(fired, 1);
}

// A firing event keeps the top of the queue while its action runs: whatever the action does to it
// (schedule it again, cancel it, destroy it, throw, fire the queue again), the queue holds
// exactly what is scheduled afterwards.
TEST(Scheduler, AnActionMayRescheduleCancelDestroyOrThrowPastItsOwnEvent) {
    Scheduler s;
    std::vector<std::string> log;
    Event other([&](Ticks at) { log.push_back("other@" + std::to_string(at)); });
    std::unique_ptr<Event> self;
    enum class Then { Again, Cancel, Destroy, Throw, Nested } then = Then::Again;
    self = std::make_unique<Event>([&](Ticks at) {
        log.push_back("self@" + std::to_string(at));
        EXPECT_FALSE(self->scheduled());
        EXPECT_EQ(s.pending(), 1u);  // only `other`, not the event firing
        EXPECT_EQ(s.next_time(), 20u);
        switch (then) {
            case Then::Again: s.schedule(*self, at + 3); break;
            case Then::Cancel: s.schedule(*self, at + 3); s.cancel(*self); break;
            case Then::Destroy: self.reset(); break;
            case Then::Throw: throw std::runtime_error("reset");
            case Then::Nested: s.run_due(); break;  // nothing else due: fires nothing
        }
    });
    s.schedule(other, 20);
    const Then cases[] = {Then::Again, Then::Cancel, Then::Throw, Then::Nested, Then::Destroy};
    Ticks at = 10;
    for (Then c : cases) {
        then = c;
        log.clear();
        s.schedule(*self, at);
        s.advance_to(at);
        if (c == Then::Throw)
            EXPECT_THROW(s.run_due(), std::runtime_error);
        else
            s.run_due();
        const bool again = c == Then::Again;
        EXPECT_EQ(log, (std::vector<std::string>{"self@" + std::to_string(at)})) << static_cast<int>(c);
        EXPECT_EQ(s.pending(), again ? 2u : 1u) << static_cast<int>(c);
        EXPECT_EQ(s.next_time(), again ? at + 3 : 20u) << static_cast<int>(c);
        if (self) s.cancel(*self);
        ++at;
    }
    s.advance_to(20);
    s.run_due();
    EXPECT_EQ(log.back(), "other@20");
    EXPECT_EQ(s.pending(), 0u);
}

TEST(Scheduler, AnActionTooLargeToKeepInlineStillFires) {
    Scheduler s;
    std::string seen;
    const std::string text(64, 'x');
    Event e([&seen, text](Ticks) { seen = text; });
    s.schedule(e, 1);
    s.advance_to(1);
    s.run_due();
    EXPECT_EQ(seen, text);
}

}  // namespace
