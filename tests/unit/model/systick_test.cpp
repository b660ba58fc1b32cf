// SysTick: the exact time COUNTFLAG rises for a count, how it is cleared, reload, the exception
// request, both clock sources, re-basing on a clock change, and the poll-skipping hints.
#include <gtest/gtest.h>

#include "periph/systick.h"
#include "support/model_rig.h"

namespace {

using namespace sim;

constexpr uint32_t CTRL = 0x0, LOAD = 0x4, VAL = 0x8, CALIB = 0xC;
constexpr uint32_t ENABLE = SysTickTimer::kEnable, TICKINT = SysTickTimer::kTickInt;
constexpr uint32_t CLKSOURCE = SysTickTimer::kClkSource, COUNTFLAG = SysTickTimer::kCountFlag;
constexpr uint32_t RCC_CR = Rcc::kBase + 0x00, RCC_CFGR = Rcc::kBase + 0x04;

constexpr Ticks k9MHz = kTicksPerSecond / 9000000;    // one count of HCLK / 8 at 72 MHz
constexpr Ticks k72MHz = kTicksPerSecond / 72000000;  // one count of HCLK at 72 MHz

class SysTickTest : public ::testing::Test {
protected:
    SysTickTest() { rig.attach(systick); }

    void clock_72mhz() {
        rig.clock_72mhz();
        ASSERT_EQ(rig.rcc.clocks().systick_ref.hz(), 9000000u);
    }
    // delay_ms's start: LOAD, VAL = 0, CTRL as given; returns the time CTRL was written.
    Ticks start(uint32_t load, uint32_t ctrl = ENABLE) {
        systick.write(LOAD, load, 4);
        systick.write(VAL, 0, 4);
        systick.write(CTRL, ctrl, 4);
        return now();
    }
    Ticks now() const { return rig.now(); }
    void run_to(Ticks t) { rig.run_to(t); }
    bool flag() { return (systick.peek(CTRL) & COUNTFLAG) != 0; }
    uint32_t val() { return systick.read(VAL, 4); }
    // delay_ms's wait through the core: CTRL read until the counter stops or COUNTFLAG is set.
    // Returns the last CTRL read and counts the reads (a skipped poll takes a few).
    uint32_t poll_ctrl(int& reads) {
        reads = 0;
        uint32_t ctrl;
        do {
            ctrl = rig.cpu.read(SysTickTimer::kBase + CTRL, 4);
            ++reads;
        } while ((ctrl & ENABLE) && !(ctrl & COUNTFLAG) && reads < 1000000);
        return ctrl;
    }

    test_support::ModelRig rig;
    SysTickTimer systick{rig.scheduler, rig.nvic, rig.rcc};
};

TEST_F(SysTickTest, CountFlagAfterLoadPlusOneCounts) {
    clock_72mhz();
    for (uint32_t load : {1u, 2u, 9u, 9000u, 2700000u, 0xFFFFFFu}) {
        SCOPED_TRACE(load);
        systick.write(CTRL, 0, 4);
        const Ticks t0 = start(load);
        const Ticks expected = t0 + (static_cast<Ticks>(load) + 1) * k9MHz;
        EXPECT_EQ(systick.stable_until(CTRL), expected);
        // VAL: 0 until the first count takes up LOAD, then down by one per count.
        run_to(t0 + k9MHz - 1);
        EXPECT_EQ(val(), 0u);
        run_to(t0 + k9MHz);
        EXPECT_EQ(val(), load);
        if (load >= 2) {
            run_to(t0 + 2 * k9MHz);
            EXPECT_EQ(val(), load - 1);
        }
        run_to(expected - 1);
        EXPECT_FALSE(flag());
        EXPECT_EQ(val(), 1u);
        run_to(expected);
        EXPECT_TRUE(flag());
        EXPECT_EQ(val(), 0u);
    }
}

TEST_F(SysTickTest, CountFlagClearedByCtrlReadNotByPeek) {
    clock_72mhz();
    const uint64_t wraps_before = systick.wraps();
    const Ticks t0 = start(99);
    run_to(t0 + 100 * k9MHz);
    EXPECT_TRUE(flag());
    EXPECT_TRUE(flag());  // peek leaves it
    EXPECT_EQ(systick.read(CTRL, 4), ENABLE | COUNTFLAG);
    EXPECT_EQ(systick.read(CTRL, 4), ENABLE);
    // Reload at the next count, and the flag again one period (LOAD + 1 counts) later.
    run_to(t0 + 101 * k9MHz);
    EXPECT_EQ(val(), 99u);
    run_to(t0 + 200 * k9MHz - 1);
    EXPECT_FALSE(flag());
    run_to(t0 + 200 * k9MHz);
    EXPECT_TRUE(flag());
    EXPECT_EQ(systick.wraps() - wraps_before, 2u);
}

// Without TICKINT the crossings are worked out at the next access, however many passed: one
// just before the second one's edge, two at it, and so on.
TEST_F(SysTickTest, CrossingsSinceTheLastAccessAreCountedAtTheNext) {
    clock_72mhz();
    constexpr Ticks kPeriod = 100 * k9MHz;  // LOAD 99
    struct Row {
        Ticks after;  // from the start
        uint64_t wraps;
    };
    const Row rows[] = {
        {kPeriod - 1, 0}, {kPeriod, 1}, {2 * kPeriod - 1, 1}, {2 * kPeriod, 2}, {5 * kPeriod + 3, 5},
    };
    for (const Row& r : rows) {
        systick.write(CTRL, 0, 4);
        const Ticks t0 = start(99);
        const uint64_t wraps_before = systick.wraps();
        run_to(t0 + r.after);
        systick.read(CTRL, 4);
        EXPECT_EQ(systick.wraps() - wraps_before, r.wraps) << "after " << r.after;
        // And the next crossing after those falls on the grid still.
        EXPECT_EQ(systick.stable_until(CTRL), t0 + (r.wraps + 1) * kPeriod) << "after " << r.after;
    }
}

TEST_F(SysTickTest, ValWriteClearsCountAndFlagAndKeepsCounting) {
    clock_72mhz();
    const Ticks t0 = start(9);
    run_to(t0 + 10 * k9MHz + 3 * k9MHz + 5);  // flag set, counter at 7, mid-count
    ASSERT_TRUE(flag());
    ASSERT_EQ(val(), 7u);
    systick.write(VAL, 1234, 4);
    EXPECT_EQ(val(), 0u);
    EXPECT_FALSE(flag());
    // The counter keeps the phase of its clock: LOAD at the next count, 0 after LOAD more.
    const Ticks next_count = t0 + 14 * k9MHz;
    EXPECT_EQ(systick.stable_until(VAL), next_count);
    run_to(next_count);
    EXPECT_EQ(val(), 9u);
    EXPECT_EQ(systick.stable_until(CTRL), next_count + 9 * k9MHz);
    run_to(next_count + 9 * k9MHz);
    EXPECT_TRUE(flag());
}

TEST_F(SysTickTest, TickIntPendsTheException) {
    clock_72mhz();
    for (const bool tickint : {false, true}) {
        SCOPED_TRACE(tickint);
        systick.write(CTRL, 0, 4);
        rig.nvic.set_pending(SysTickTimer::kException, false);
        const Ticks t0 = start(49, ENABLE | (tickint ? TICKINT : 0u));
        run_to(t0 + 50 * k9MHz - 1);
        EXPECT_FALSE(rig.nvic.pending(SysTickTimer::kException));
        run_to(t0 + 50 * k9MHz);
        EXPECT_TRUE(flag());
        EXPECT_EQ(rig.nvic.pending(SysTickTimer::kException), tickint);
    }
}

// Without TICKINT the crossings are counted when looked at, not as they happen: many reloads
// unseen still count, and TICKINT set under the running count raises the next one on time.
TEST_F(SysTickTest, TickIntSwitchedUnderARunningCountPendsFromTheNextCrossing) {
    clock_72mhz();
    const uint64_t wraps_before = systick.wraps();
    const Ticks t0 = start(9);
    const Ticks reload = 10 * k9MHz;  // a crossing every 10 counts
    run_to(t0 + 1000 * reload);
    EXPECT_EQ(systick.wraps() - wraps_before, 1000u);
    EXPECT_TRUE(flag());
    EXPECT_FALSE(rig.nvic.pending(SysTickTimer::kException));

    systick.write(CTRL, ENABLE | TICKINT, 4);
    run_to(t0 + 1001 * reload - 1);
    EXPECT_FALSE(rig.nvic.pending(SysTickTimer::kException));
    run_to(t0 + 1001 * reload);
    EXPECT_TRUE(rig.nvic.pending(SysTickTimer::kException));

    systick.write(CTRL, ENABLE, 4);
    rig.nvic.set_pending(SysTickTimer::kException, false);
    run_to(t0 + 1003 * reload);
    EXPECT_FALSE(rig.nvic.pending(SysTickTimer::kException));
    EXPECT_EQ(systick.wraps() - wraps_before, 1003u);
}

TEST_F(SysTickTest, ClockSourceHclkCountsEightTimesFaster) {
    clock_72mhz();
    const Ticks t0 = start(7199, ENABLE | CLKSOURCE);
    run_to(t0 + 7200 * k72MHz - 1);
    EXPECT_FALSE(flag());
    run_to(t0 + 7200 * k72MHz);
    EXPECT_TRUE(flag());

    // Switching CLKSOURCE under a running count keeps the value and goes on at the new rate.
    run_to(t0 + 7200 * k72MHz + 100 * k72MHz);
    ASSERT_EQ(val(), 7100u);
    const Ticks t1 = now();
    systick.write(CTRL, ENABLE, 4);
    EXPECT_EQ(val(), 7100u);
    run_to(t1 + 7100 * k9MHz - 1);
    EXPECT_EQ(val(), 1u);
    run_to(t1 + 7100 * k9MHz);
    EXPECT_EQ(val(), 0u);
}

TEST_F(SysTickTest, ClockChangeRebasesTheCount) {
    clock_72mhz();
    const Ticks t0 = start(9000);
    const Ticks tc = t0 + 4000 * k9MHz + 50;  // mid-count
    run_to(tc);
    ASSERT_EQ(val(), 5001u);
    // AHB / 2: HCLK 36 MHz, SysTick 4.5 MHz.
    rig.write(RCC_CFGR, rig.read(RCC_CFGR) | (0x8u << 4));
    ASSERT_EQ(rig.rcc.clocks().systick_ref.hz(), 4500000u);
    const Ticks period = kTicksPerSecond / 4500000;
    EXPECT_EQ(val(), 5001u);
    EXPECT_EQ(systick.stable_until(VAL), tc + period);
    EXPECT_EQ(systick.stable_until(CTRL), tc + 5001 * period);
    run_to(tc + period);
    EXPECT_EQ(val(), 5000u);
    run_to(tc + 5001 * period - 1);
    EXPECT_FALSE(flag());
    run_to(tc + 5001 * period);
    EXPECT_TRUE(flag());
}

TEST_F(SysTickTest, AReferenceClockOfNoWholeHertzCountsExactly) {
    // AHB / 512: HCLK 140625 Hz, the reference clock 17578.125 Hz. 140625 counts are 8 s.
    clock_72mhz();
    rig.write(RCC_CFGR, rig.read(RCC_CFGR) | (0xFu << 4));
    ASSERT_EQ(rig.rcc.clocks().systick_ref.hz_exact(), 17578.125);
    const Ticks t0 = start(140625 - 1, ENABLE | TICKINT);
    for (int wrap = 1; wrap <= 10; ++wrap) {
        const Ticks due = t0 + seconds(8) * static_cast<Ticks>(wrap);
        EXPECT_EQ(systick.stable_until(CTRL), due);
        run_to(due - 1);
        EXPECT_FALSE(flag()) << wrap;
        run_to(due);
        EXPECT_TRUE(flag()) << wrap;
        systick.read(CTRL, 4);  // clears COUNTFLAG
    }
}

TEST_F(SysTickTest, ReanchoringOnAClockOfFractionalTicksDoesNotDrift) {
    // PLL from HSI / 2 x 7: HCLK 28 MHz, the reference clock 3.5 MHz, one count per 2304 / 7
    // ticks; AHB / 2 doubles that. Reload writes keep the phase of the counts, clock changes
    // start them afresh: the count after many of both is the sum of whole counts per stretch.
    rig.write(RCC_CFGR, (5u << 18) | 2);
    rig.write(RCC_CR, rig.read(RCC_CR) | (1u << 24));
    run_to(now() + Rcc::kPllLock);
    ASSERT_EQ(rig.rcc.clocks().systick_ref.period_ticks(), 2304u);
    ASSERT_EQ(rig.rcc.clocks().systick_ref.period_cycles(), 7u);
    constexpr uint32_t kLoad = 0xFFFFFF;  // never wraps here: after n counts VAL is kLoad + 1 - n
    Ticks stretch_start = start(kLoad);
    uint64_t counts = 0;
    uint64_t ticks_per_7 = 2304;  // ticks per 7 counts
    auto count_time = [&](uint64_t n) { return stretch_start + (n * ticks_per_7 + 6) / 7; };
    for (int stretch = 0; stretch < 6; ++stretch) {
        for (int i = 0; i < 200; ++i) {
            run_to(now() + 1001);
            systick.write(LOAD, kLoad, 4);
        }
        const uint64_t in_stretch = (now() - stretch_start) * 7 / ticks_per_7;
        ASSERT_EQ(val(), kLoad + 1 - counts - in_stretch) << "stretch " << stretch;
        ASSERT_EQ(systick.stable_until(VAL), count_time(in_stretch + 1)) << "stretch " << stretch;
        counts += in_stretch;
        rig.write(RCC_CFGR, rig.read(RCC_CFGR) ^ (0x8u << 4));
        stretch_start = now();
        ticks_per_7 = ticks_per_7 == 2304 ? 4608 : 2304;
    }
    EXPECT_EQ(systick.stable_until(VAL), count_time(1));
    EXPECT_EQ(systick.stable_until(CTRL), count_time(kLoad + 1 - counts));
    run_to(count_time(1000) - 1);
    EXPECT_EQ(val(), kLoad + 1 - counts - 999);
    run_to(count_time(1000));
    EXPECT_EQ(val(), kLoad + 1 - counts - 1000);
}

TEST_F(SysTickTest, ClockChangeFromAReadyEventRebasesAtTheEventTime) {
    // SysTick running on HSI / 8 (1 MHz) while the PLL locks; the switch selected in advance
    // happens at the lock, and the count changes rate exactly then.
    rig.write(RCC_CFGR, (7u << 18) | 2);  // PLL from HSI / 2 x 9 = 36 MHz, selected
    const Ticks t0 = start(1000);
    rig.write(RCC_CR, rig.read(RCC_CR) | (1u << 24));
    const Ticks locked = t0 + Rcc::kPllLock;  // 200 counts at 1 MHz
    const Ticks period = kTicksPerSecond / 4500000;
    run_to(locked + 10 * period);  // the lock event fires while time jumps past it
    ASSERT_EQ(rig.rcc.clocks().sysclk.hz(), 36000000u);
    EXPECT_EQ(systick.current(), 1001u - 200u - 10u);
    EXPECT_EQ(systick.stable_until(CTRL), locked + 801 * period);
}

TEST_F(SysTickTest, ZeroReloadNeverSetsTheFlag) {
    clock_72mhz();
    start(0);
    EXPECT_EQ(systick.stable_until(CTRL), Peripheral::kNoSkip);
    EXPECT_EQ(systick.stable_until(VAL), kNever);
    run_to(now() + millis(10));
    EXPECT_FALSE(flag());
    EXPECT_EQ(val(), 0u);
    EXPECT_EQ(systick.read(CTRL, 4), ENABLE);
}

TEST_F(SysTickTest, StopHoldsTheCountAndLoadChangesApplyAtReload) {
    clock_72mhz();
    const Ticks t0 = start(100);
    run_to(t0 + 31 * k9MHz);
    ASSERT_EQ(val(), 70u);
    systick.write(CTRL, 0, 4);
    EXPECT_EQ(systick.stable_until(CTRL), Peripheral::kNoSkip);
    EXPECT_EQ(systick.stable_until(VAL), kNever);
    run_to(now() + millis(5));
    EXPECT_EQ(val(), 70u);
    EXPECT_FALSE(flag());
    const Ticks t1 = now();
    systick.write(CTRL, ENABLE, 4);
    // A new LOAD mid-count: the count in progress runs on, the next reload takes the new value.
    run_to(t1 + 20 * k9MHz);
    EXPECT_EQ(val(), 50u);
    systick.write(LOAD, 9, 4);
    EXPECT_EQ(systick.load(), 9u);
    run_to(t1 + 70 * k9MHz);
    EXPECT_TRUE(flag());
    run_to(t1 + 71 * k9MHz);
    EXPECT_EQ(val(), 9u);
    EXPECT_EQ(systick.stable_until(CTRL), t1 + 80 * k9MHz);
}

// A stopped counter's LOAD and VAL writes, a delay's set-up and tidy-up: the word writes a delay
// makes and the narrow ones take different paths through the model, and must act alike. The
// held count and COUNTFLAG go, LOAD is kept, and the next start counts LOAD + 1 from 0.
TEST_F(SysTickTest, AStoppedCountersLoadAndValWritesActAlikeAtEveryWidth) {
    clock_72mhz();
    for (uint32_t size : {4u, 2u, 1u}) {
        SCOPED_TRACE(size);
        const Ticks t0 = start(20);
        run_to(t0 + 25 * k9MHz);  // past the first crossing, mid-count
        ASSERT_TRUE(flag());
        systick.write(CTRL, 0, 4);
        ASSERT_NE(val(), 0u);
        systick.write(LOAD, 9, size);
        systick.write(VAL, 0xAB, size);
        EXPECT_EQ(val(), 0u);
        EXPECT_FALSE(flag());
        EXPECT_EQ(systick.load(), 9u);
        const Ticks t1 = now();
        systick.write(CTRL, ENABLE, 4);
        run_to(t1 + 10 * k9MHz - 1);
        EXPECT_FALSE(flag());
        run_to(t1 + 10 * k9MHz);
        EXPECT_TRUE(flag());
        systick.write(CTRL, 0, 4);
    }
}

// A stop holds the count it reached, past several reloads: whatever comes before the counter
// starts again (a look at VAL, a new reload of either width, a clock change), VAL shows that
// count, and the restart counts down from it at the rate in force, then reloads from LOAD.
TEST_F(SysTickTest, AStoppedCountHoldsThroughWhatComesBeforeTheRestart) {
    const Ticks k4500kHz = kTicksPerSecond / 4500000;  // HCLK / 8 after AHB / 2
    struct Case {
        const char* name;
        uint32_t load_size;  // a LOAD write of 100 while stopped, of this width; 0: none
        bool clock_change;   // AHB / 2 while stopped
    };
    const Case cases[] = {
        {"restart alone", 0, false},
        {"reload word", 4, false},
        {"reload halfword", 2, false},
        {"clock change", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        clock_72mhz();
        const Ticks t0 = start(9);
        run_to(t0 + 35 * k9MHz + 3);  // three reloads of 10 counts, then 5 more: VAL 5
        systick.write(CTRL, 0, 4);
        run_to(now() + millis(2));
        if (c.load_size != 0) systick.write(LOAD, 100, c.load_size);
        if (c.clock_change) {
            rig.write(RCC_CFGR, rig.read(RCC_CFGR) | (0x8u << 4));
            ASSERT_EQ(rig.rcc.clocks().systick_ref.hz(), 4500000u);
        }
        EXPECT_EQ(val(), 5u);
        EXPECT_EQ(systick.read(CTRL, 4), COUNTFLAG);  // the crossings before the stop, read once
        const Ticks period = c.clock_change ? k4500kHz : k9MHz;
        const uint32_t load = c.load_size != 0 ? 100u : 9u;
        const Ticks t1 = now();
        systick.write(CTRL, ENABLE, 4);
        EXPECT_EQ(val(), 5u);
        EXPECT_EQ(systick.stable_until(CTRL), t1 + 5 * period);
        run_to(t1 + 5 * period - 1);
        EXPECT_FALSE(flag());
        run_to(t1 + 5 * period);
        EXPECT_EQ(systick.read(CTRL, 4), ENABLE | COUNTFLAG);
        EXPECT_EQ(systick.stable_until(CTRL), t1 + (5 + load + 1) * period);
        systick.write(CTRL, 0, 4);
    }
}

// CTRL writes a delay makes (whole words of its fields) and others (a byte, reserved bits set)
// take different paths through the model, and must start, stop and hold the count alike; the
// narrow read of the flag's byte clears it as the word read does.
TEST_F(SysTickTest, CtrlWritesActAlikeAtEveryWidthAndWithReservedBits) {
    clock_72mhz();
    struct Case {
        const char* name;
        uint32_t size;
        uint32_t extra;  // bits written besides the fields
    };
    const Case cases[] = {{"word", 4, 0}, {"byte", 1, 0}, {"reserved bit", 4, 1u << 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        systick.write(LOAD, 9, 4);
        systick.write(VAL, 0, 4);
        systick.write(CTRL, ENABLE | TICKINT | c.extra, c.size);
        const Ticks t0 = now();
        EXPECT_EQ(systick.stable_until(CTRL), t0 + 10 * k9MHz);
        rig.nvic.set_pending(SysTickTimer::kException, false);
        run_to(t0 + 13 * k9MHz);
        EXPECT_TRUE(rig.nvic.pending(SysTickTimer::kException));
        // TICKINT off under the running count: no request at the next crossing.
        systick.write(CTRL, ENABLE | c.extra, c.size);
        rig.nvic.set_pending(SysTickTimer::kException, false);
        run_to(t0 + 20 * k9MHz);
        EXPECT_FALSE(rig.nvic.pending(SysTickTimer::kException));
        run_to(t0 + 23 * k9MHz);
        systick.write(CTRL, c.extra, c.size);
        EXPECT_EQ(systick.read(CTRL + 2, 1), 1u);  // COUNTFLAG, cleared by this read
        EXPECT_EQ(systick.read(CTRL, 4), 0u);
        run_to(now() + millis(1));
        EXPECT_EQ(val(), 7u);
        EXPECT_FALSE(flag());
        EXPECT_EQ(systick.stable_until(CTRL), Peripheral::kNoSkip);
    }
}

TEST_F(SysTickTest, RegistersAndReset) {
    EXPECT_EQ(systick.read(CALIB, 4), 0x40002328u);
    systick.write(CALIB, 0, 4);
    EXPECT_EQ(systick.read(CALIB, 4), 0x40002328u);
    systick.write(LOAD, 0xFFFFFFFFu, 4);
    EXPECT_EQ(systick.read(LOAD, 4), 0x00FFFFFFu);
    systick.write(CTRL, 0xFFFFFFFFu, 4);
    EXPECT_EQ(systick.read(CTRL, 4), ENABLE | TICKINT | CLKSOURCE);
    systick.reset();
    EXPECT_EQ(systick.read(CTRL, 4), 0u);
    EXPECT_EQ(systick.read(LOAD, 4), 0u);
    EXPECT_EQ(systick.read(VAL, 4), 0u);
    // The count in progress at the reset is gone: nothing more happens.
    run_to(now() + seconds(3));
    EXPECT_EQ(systick.peek(CTRL), 0u);
    EXPECT_EQ(systick.wraps(), 0u);
    EXPECT_FALSE(rig.nvic.pending(SysTickTimer::kException));
}

// The delay service's wait, through the CPU's access points: the poll of CTRL is skipped to the
// zero crossing and ends at the first read after it.
TEST_F(SysTickTest, PolledWaitEndsAtTheFirstReadAfterTheCount) {
    clock_72mhz();
    constexpr uint32_t kBase = SysTickTimer::kBase;
    rig.cpu.write(kBase + LOAD, 2700000, 4);  // delay_ms(300)
    rig.cpu.write(kBase + VAL, 0, 4);
    rig.cpu.write(kBase + CTRL, ENABLE, 4);
    const Ticks t0 = now();
    const Ticks expected = t0 + 2700001 * k9MHz;
    int reads = 0;
    const uint32_t ctrl = poll_ctrl(reads);
    EXPECT_TRUE(ctrl & COUNTFLAG);
    EXPECT_GE(now(), expected);
    EXPECT_LE(now(), expected + rig.cpu.access_time());
    EXPECT_LT(reads, 10);
    EXPECT_EQ(expected - t0, millis(300) + k9MHz);
}

// The same wait while other models' events fire all along it: one of them that moves the count
// (a clock switch at the PLL's lock, a stop) ends the skip at the new moment, not the old one.
TEST_F(SysTickTest, PolledWaitFollowsAnEventThatMovesTheCount) {
    constexpr Ticks kStopAt = micros(300);
    const Ticks k4500kHz = kTicksPerSecond / 4500000;  // HCLK / 8 once the PLL gives 36 MHz
    struct Case {
        const char* name;
        bool pll;   // PLL selected and switched on at the start: 1 MHz counts, then 4.5 MHz
        bool stop;  // CTRL written 0 from an event at kStopAt
        Ticks end;  // from the start: the first read after it sees the wait over
    };
    const Case cases[] = {
        {"undisturbed", false, false, 1001 * micros(1)},
        {"clock switch", true, false, Rcc::kPllLock + 801 * k4500kHz},
        {"stopped", false, true, kStopAt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        if (c.pll) rig.write(RCC_CFGR, (7u << 18) | 2);  // PLL from HSI / 2 x 9, selected
        const Ticks t0 = start(1000);
        if (c.pll) rig.write(RCC_CR, rig.read(RCC_CR) | (1u << 24));
        // Another model's event every 10 us, touching nothing of the timer's.
        int ticks = 0;
        Event other([&](Ticks at) {
            ++ticks;
            rig.scheduler.schedule(other, at + micros(10));
        });
        rig.scheduler.schedule(other, t0 + micros(10));
        Event stop([&](Ticks) { systick.write(CTRL, 0, 4); });
        if (c.stop) rig.scheduler.schedule(stop, t0 + kStopAt);
        int reads = 0;
        const uint32_t ctrl = poll_ctrl(reads);
        EXPECT_EQ((ctrl & COUNTFLAG) != 0, !c.stop);
        EXPECT_GE(now(), t0 + c.end);
        EXPECT_LE(now(), t0 + c.end + rig.cpu.access_time());
        EXPECT_LT(reads, 10);
        EXPECT_GT(ticks, 20);
        rig.scheduler.cancel(other);
    }
}

}  // namespace
