// The host back end's access point decides with one compare against the scheduler's threshold
// whether anything is to be attended to. Something a model starts during an access (an event
// scheduled or moved earlier, an interrupt made pending) must lower that threshold, or the next
// access would pass it by and the event or the interrupt would come late.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/model_rig.h"

namespace {

using namespace sim;

constexpr int kIrq = 6;
constexpr uint32_t kSoon = 0x0, kPend = 0x4, kFired = 0x8;
constexpr Ticks kLater = kTicksPerSecond;

// A model whose register writes do what a model's hook may do during an access: schedule its
// event at the moment of the access (kSoon), or drive an interrupt request line high (kPend).
// kFired reads the times its event fired.
class Prompt : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x40010800u;
    Prompt(Scheduler& scheduler, Nvic& nvic)
        : Peripheral("PROMPT", kBase, 0x400), scheduler_(scheduler), nvic_(nvic), event_([this](Ticks) { ++fired_; }) {}
    uint32_t read(uint32_t offset, uint32_t) override { return offset == kFired ? fired_ : 0; }
    void write(uint32_t offset, uint32_t value, uint32_t) override {
        if (offset == kSoon) scheduler_.schedule(event_, scheduler_.now() - value);  // clamped to now
        if (offset == kPend) nvic_.set_line(kIrq, true);
    }
    void reset() override {}
    Event& event() { return event_; }

private:
    Scheduler& scheduler_;
    Nvic& nvic_;
    Event event_;
    uint32_t fired_ = 0;
};

struct Rig : test_support::ModelRig {
    Rig() { attach(prompt); }
    Prompt prompt{scheduler, nvic};
};

// Both with a whole number of ticks per access (the one-compare path) and without (every access
// attended), and with the event first scheduled later, elsewhere in the queue or not at all.
TEST(AccessPoint, AnEventAModelSchedulesOrMovesEarlierDuringAnAccessFiresAtTheNextOne) {
    struct Case {
        const char* name;
        uint64_t hclk_hz;
        bool queued_later;  // the event stands at kLater before the access moves it
        bool other_later;   // another event holds the top at kLater
        uint32_t back;      // the access asks for a time this far before now
    };
    const Case cases[] = {
        {"scheduled", 72'000'000, false, false, 0},
        {"scheduled in the past", 72'000'000, false, false, 1000},
        {"moved earlier", 72'000'000, true, false, 0},
        {"scheduled under another", 72'000'000, false, true, 0},
        {"moved earlier under another", 72'000'000, true, true, 0},
        {"no whole ticks per access", 7'000'000, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.cpu.set_hclk(ClockRate(c.hclk_hz));
        rig.run_to(1'000'000);
        Event other([](Ticks) {});
        if (c.other_later) rig.scheduler.schedule(other, kLater);
        if (c.queued_later) rig.scheduler.schedule(rig.prompt.event(), kLater + 1);
        rig.cpu.write(Prompt::kBase + kSoon, c.back, 4);
        const Ticks due_at = rig.prompt.event().when();
        ASSERT_EQ(due_at, rig.now());
        EXPECT_EQ(rig.cpu.read(Prompt::kBase + kFired, 4), 1u);
        EXPECT_GT(rig.now(), due_at);
        const bool whole = ClockRate(c.hclk_hz).whole_period() != 0;
        EXPECT_EQ(rig.scheduler.attend_at(), !whole ? 0 : c.other_later ? kLater : kNever);
    }
}

TEST(AccessPoint, AnInterruptAModelPendsDuringAnAccessIsTakenAtTheNextOne) {
    for (uint64_t hz : {72'000'000ull, 7'000'000ull}) {
        SCOPED_TRACE(std::to_string(hz) + " Hz");
        Rig rig;
        rig.cpu.set_hclk(ClockRate(hz));
        Event other([](Ticks) {});
        rig.scheduler.schedule(other, kLater);
        rig.write(Nvic::kBase + 0x000, 1u << kIrq);  // ISER0
        // An access first finds nothing pending: from then on the threshold is the event's time.
        rig.cpu.read(Prompt::kBase + kFired, 4);
        ASSERT_FALSE(rig.nvic.maybe_pending());
        int accesses_after = 0;
        CpuStop why;
        // The rig has no vector table: taking the interrupt ends the call there.
        const bool returned = rig.cpu.call(
            [&] {
                rig.cpu.write(Prompt::kBase + kPend, 0, 4);
                rig.cpu.read(Prompt::kBase + kFired, 4);
                ++accesses_after;
                rig.cpu.read(Prompt::kBase + kFired, 4);
                ++accesses_after;
            },
            &why);
        EXPECT_FALSE(returned);
        EXPECT_EQ(accesses_after, 0);
        EXPECT_TRUE(rig.nvic.pending(16 + kIrq));
    }
}

}  // namespace
