// TIM3 time base, output compare and interrupt request, driven through its registers on the
// 72 MHz clock tree.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/signal.h"
#include "periph/tim.h"
#include "support/model_rig.h"

namespace sim {
namespace {

using T = GeneralTimer;

constexpr uint32_t kRccCfgr = Rcc::kBase + 0x04;
constexpr int kIrq = 29;
constexpr uint16_t kCc2e = 1u << 4, kCc2p = 1u << 5;

// One timer clock cycle at 72 MHz, and one count of the board's PWM (prescaler register 2500).
constexpr Ticks kCycle = kTicksPerSecond / 72'000'000;
constexpr Ticks kCount = 2501 * kCycle;
constexpr Ticks kPeriod = 501 * kCount;

struct Edge {
    Ticks at;
    Level level;
    bool operator==(const Edge&) const = default;
};

class TimerTest : public ::testing::Test {
protected:
    TimerTest() {
        rig.attach(tim);
        rig.reset();
        for (int ch = 1; ch <= 4; ++ch)
            tim.outputs[ch - 1].connect<&Signal::set>(pins[ch - 1]);
        tim.irq.connect<&Nvic::set_line>(rig.nvic, kIrq);
    }

    void SetUp() override { rig.clock_72mhz(); }

    void write(uint32_t offset, uint32_t value) { tim.write(offset, value, 2); }
    uint32_t read(uint32_t offset) { return tim.read(offset, 2); }

    // What PWM_Init(arr, psc) makes the library do for channel 2 (PWM mode 2, active low).
    void pwm_init(uint16_t arr, uint16_t psc, uint16_t compare) {
        write(T::kCr1, read(T::kCr1) & ~0x370u);  // up-counting, edge-aligned, CKD 1
        write(T::kArr, arr);
        write(T::kPsc, psc);
        write(T::kEgr, 1);  // UG
        write(T::kCcer, read(T::kCcer) & ~kCc2e);
        write(T::kCcmr1, (read(T::kCcmr1) & ~0x7300u) | (7u << 12));
        write(T::kCcr1 + 4, compare);
        write(T::kCcer, read(T::kCcer) | kCc2p | kCc2e);
        write(T::kCr1, read(T::kCr1) | T::kCen);
        start = rig.now();
    }

    // The request line as the NVIC sees it: a pending state cleared with ICPR comes back only
    // while the line is high.
    bool line() {
        rig.nvic.write(0x180, 1u << kIrq, 4);
        return rig.nvic.pending(16 + kIrq);
    }

    std::vector<Edge> edges(int channel, Ticks from, Ticks to) const {
        std::vector<Edge> out;
        for (const auto& c : pins[channel - 1].history())
            if (c.at >= from && c.at < to) out.push_back({c.at, c.level});
        return out;
    }

    test_support::ModelRig rig;
    GeneralTimer tim{"TIM3", T::kTim3Base, rig.scheduler, rig.rcc};
    Signal pins[4] = {Signal("CH1", Level::Low), Signal("CH2", Level::Low), Signal("CH3", Level::Low),
                      Signal("CH4", Level::Low)};
    Ticks start = 0;
};

// ---- the board's PWM ----

struct PulseCase {
    uint16_t compare;
    double high_us;
};

class PwmPulse : public TimerTest, public ::testing::WithParamInterface<PulseCase> {};

TEST_P(PwmPulse, HighTimeIsCompareCountsEveryPeriodToTheTick) {
    const PulseCase c = GetParam();
    pwm_init(500, 2500, c.compare);
    rig.run_to(start + 10 * kPeriod + kCount);
    std::vector<Edge> expected;
    for (int k = 0; k <= 10; ++k) {
        expected.push_back({start + k * kPeriod, Level::High});
        if (k < 10) expected.push_back({start + k * kPeriod + c.compare * kCount, Level::Low});
    }
    EXPECT_EQ(edges(2, start, start + 10 * kPeriod + kCount), expected);
    EXPECT_NEAR(to_micros(c.compare * kCount), c.high_us, 0.05);
    EXPECT_NEAR(to_micros(kPeriod), 17402.79, 0.01);  // 501 x 2501 / 72 MHz
    EXPECT_EQ(tim.count_period(), kCount);
}

INSTANTIATE_TEST_SUITE_P(BoardSweep, PwmPulse,
                         ::testing::Values(PulseCase{5, 173.7}, PulseCase{10, 347.4}, PulseCase{15, 521.0},
                                           PulseCase{20, 694.7}),
                         [](const auto& info) { return "ccr" + std::to_string(info.param.compare); });

TEST_F(TimerTest, CompareZeroHoldsThePinLowAndAboveReloadHoldsItHigh) {
    struct Case {
        uint16_t compare;
        Level level;
    };
    for (const Case c :
         {Case{0, Level::Low}, Case{501, Level::High}, Case{502, Level::High}, Case{0xFFFF, Level::High}}) {
        SCOPED_TRACE(c.compare);
        tim.reset();
        const uint64_t updates_before = tim.updates();
        pwm_init(500, 2500, c.compare);
        rig.run_to(start + kCycle);  // past the enable
        const Ticks from = rig.now();
        rig.run_to(from + 5 * kPeriod);
        EXPECT_EQ(tim.output(2), c.level);
        EXPECT_TRUE(edges(2, from, from + 5 * kPeriod).empty());
        EXPECT_EQ(tim.updates() - updates_before, 6u);  // UG and five overflows
    }
}

TEST_F(TimerTest, CompareWriteWithoutPreloadActsInsideTheRunningPeriod) {
    pwm_init(500, 2500, 20);
    // Down from 20 to 5 at count 10 and a half: the counter is already past 5, so the pulse ends
    // at the write and this period carries 10.5 counts, neither value.
    const Ticks write_at = start + kPeriod + 10 * kCount + kCount / 2;
    rig.run_to(write_at);
    write(T::kCcr1 + 4, 5);
    // Up from 5 to 20 at count 10 of the next period: the pin rises again at the write and falls at 20.
    const Ticks second = start + 2 * kPeriod + 10 * kCount;
    rig.run_to(second);
    write(T::kCcr1 + 4, 20);
    rig.run_to(start + 4 * kPeriod);
    const std::vector<Edge> expected = {
        {start + kPeriod, Level::High},
        {write_at, Level::Low},
        {start + 2 * kPeriod, Level::High},
        {start + 2 * kPeriod + 5 * kCount, Level::Low},
        {second, Level::High},
        {start + 2 * kPeriod + 20 * kCount, Level::Low},
        {start + 3 * kPeriod, Level::High},
        {start + 3 * kPeriod + 20 * kCount, Level::Low},
    };
    EXPECT_EQ(edges(2, start + kPeriod, start + 4 * kPeriod), expected);
}

TEST_F(TimerTest, CompareWriteWithPreloadWaitsForTheUpdate) {
    pwm_init(500, 2500, 20);
    write(T::kCcmr1, read(T::kCcmr1) | (1u << 11));  // OC2PE
    const Ticks write_at = start + kPeriod + 10 * kCount;
    rig.run_to(write_at);
    write(T::kCcr1 + 4, 5);
    EXPECT_EQ(read(T::kCcr1 + 4), 5u);  // the register reads the preload value
    EXPECT_EQ(tim.compare(2), 20u);
    rig.run_to(start + 3 * kPeriod);
    const std::vector<Edge> expected = {
        {start + kPeriod, Level::High},
        {start + kPeriod + 20 * kCount, Level::Low},
        {start + 2 * kPeriod, Level::High},
        {start + 2 * kPeriod + 5 * kCount, Level::Low},
    };
    EXPECT_EQ(edges(2, start + kPeriod, start + 3 * kPeriod), expected);
    EXPECT_EQ(tim.compare(2), 5u);
}

TEST_F(TimerTest, AWriteAfterManyEqualPeriodsActsAtTheNextUpdateAsAfterOne) {
    // Periods that repeat one another are taken from the last working out; a write that the
    // update loads, or a flag cleared, must still show from the next period on.
    struct Case {
        const char* what;
        uint32_t offset, value;
        uint32_t written_at;  // count of the period before the update; 0: at its own update
        Ticks count;          // of the periods after the update
        uint32_t counts, high_counts;
    };
    const Case cases[] = {
        {"compare with preload", T::kCcr1 + 4, 5, 100, kCount, 501, 5},
        {"reload with preload", T::kArr, 250, 100, kCount, 251, 20},
        {"prescaler", T::kPsc, 1250, 100, 1251 * kCycle, 501, 20},
        // The count and every shadow as at the update before: only the write tells.
        {"prescaler at an update", T::kPsc, 1250, 0, 1251 * kCycle, 501, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.reset();
        rig.clock_72mhz();
        const uint64_t updates = tim.updates();  // since power-on
        pwm_init(500, 2500, 20);
        write(T::kCcmr1, read(T::kCcmr1) | (1u << 11));  // OC2PE
        write(T::kCr1, read(T::kCr1) | T::kArpe);
        write(T::kDier, 1u << 2);                       // CC2IE
        rig.run_to(start + 6 * kPeriod + c.written_at * kCount);
        if (c.written_at > 20) {
            EXPECT_TRUE(line());
            write(T::kSr, ~uint32_t{T::ccif(2)});
            EXPECT_FALSE(line());
        }
        write(c.offset, c.value);
        const Ticks update = start + 7 * kPeriod;
        const Ticks period = c.counts * c.count;
        rig.run_to(update + 3 * period);
        std::vector<Edge> expected;
        for (Ticks p = update; p < update + 3 * period; p += period) {
            expected.push_back({p, Level::High});
            expected.push_back({p + c.high_counts * c.count, Level::Low});
        }
        EXPECT_EQ(edges(2, update, update + 3 * period), expected);
        EXPECT_TRUE(line()) << "the flag is set again by the next match";
        EXPECT_EQ(tim.updates() - updates, 1u + 7u + 3u);  // UG in pwm_init, then one per period
    }
}

TEST_F(TimerTest, AFourSecondSweepCostsAboutTwoEventsPerPeriod) {
    pwm_init(500, 2500, 5);
    const uint16_t sweep[] = {5, 10, 15, 20, 15, 10};
    Ticks t = start;
    for (int step = 0; step < 13; ++step) {
        rig.run_to(t);
        write(T::kCcr1 + 4, sweep[step % 6]);
        t += millis(300);
    }
    rig.run_to(start + seconds(4));
    const double periods = 4.0 / to_seconds(kPeriod);
    EXPECT_EQ(tim.updates(), 1u + static_cast<uint64_t>(periods));
    EXPECT_LE(tim.happenings(), static_cast<uint64_t>(2 * periods) + 2);
}

TEST_F(TimerTest, RepeatingPeriodsPlayBackWhatTheGeneralPathDoes) {
    // Periods that repeat one another are played back from the one taken down, and a period
    // that starts as one played before from that one; a write of DCR, which changes nothing
    // here, keeps every period on the general path. Both runs must show the same edges, counts,
    // flags and request line, through compare values that come back and a flag cleared.
    using M = T::OcMode;
    struct Run {
        std::vector<Edge> edges[4];
        std::vector<uint32_t> samples;  // CNT, SR and the line, a few times a period
        uint64_t updates, happenings;
    };
    const auto run = [this](bool disturb) {
        tim.reset();
        for (Signal& p : pins) p.set(rig.now(), Level::Low);
        // Channel 1 PWM 1 and channel 4 active on match at one compare value, channel 2 PWM 2
        // active low, channel 3 PWM 1 at 0 (matched by the overflow).
        write(T::kCcmr1, uint32_t(M::Pwm1) << 4 | uint32_t(M::Pwm2) << 12);
        write(T::kCcmr2, uint32_t(M::Pwm1) << 4 | uint32_t(M::ActiveOnMatch) << 12);
        write(T::kCcr1, 30);
        write(T::kCcr1 + 4, 70);
        write(T::kCcr1 + 8, 0);
        write(T::kCcr1 + 12, 30);
        write(T::kArr, 99);
        write(T::kCcer, 0x1131);  // every output enabled, channel 2 active low
        write(T::kDier, T::ccif(2));
        write(T::kCr1, T::kCen);
        const Ticks t0 = rig.now();
        const Ticks period = 100 * kCycle;
        Run r;
        const uint64_t updates = tim.updates();
        const uint64_t happenings = tim.happenings();
        for (int k = 0; k < 40; ++k) {
            for (const Ticks at : {Ticks{5}, Ticks{30}, Ticks{31}, Ticks{69}, Ticks{70}, Ticks{99}}) {
                rig.run_to(t0 + k * period + at * kCycle);
                r.samples.push_back(read(T::kCnt) | read(T::kSr) << 16 | (line() ? 1u << 31 : 0u));
            }
            if (disturb) write(T::kDcr, 0);
            if (k == 20) write(T::kSr, ~uint32_t{T::ccif(2)});  // the line drops until the next match
            // Channel 1 back and forth between two values: periods of states played before.
            if (k % 6 == 3) write(T::kCcr1, k % 12 == 3 ? 50 : 30);
        }
        for (int ch = 0; ch < 4; ++ch) {
            // From the start of the count, past the pins' own levels set before it.
            for (const Edge& e : edges(ch + 1, t0 + 1, rig.now() + 1)) r.edges[ch].push_back({e.at - t0, e.level});
        }
        r.updates = tim.updates() - updates;
        r.happenings = tim.happenings() - happenings;
        return r;
    };
    const Run general = run(true);
    const Run played = run(false);
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(played.edges[ch], general.edges[ch]) << "channel " << ch + 1;
        EXPECT_EQ(general.edges[ch].size(), ch == 0 || ch == 1 ? 79u : ch == 3 ? 1u : 0u) << "channel " << ch + 1;
    }
    EXPECT_EQ(played.samples, general.samples);
    EXPECT_EQ(played.updates, general.updates);
    EXPECT_EQ(played.happenings, general.happenings);
    EXPECT_EQ(general.updates, 39u);  // to count 99 of the 40th period
}

// ---- counter ----

TEST_F(TimerTest, CounterIsComputedFromTimeAndPollsSkipToTheNextCount) {
    pwm_init(500, 2500, 5);
    rig.run_to(start + 123 * kCount + kCount / 2);
    EXPECT_EQ(read(T::kCnt), 123u);
    EXPECT_EQ(tim.stable_until(T::kCnt), start + 124 * kCount);
    EXPECT_EQ(tim.stable_until(T::kSr), kNever);
    rig.run_to(start + kPeriod + 7 * kCount);
    EXPECT_EQ(read(T::kCnt), 7u);

    // Writing CNT moves the count; the prescaler counter runs on.
    rig.run_to(start + kPeriod + 7 * kCount + 100 * kCycle);
    write(T::kCnt, 400);
    EXPECT_EQ(tim.stable_until(T::kCnt), start + kPeriod + 8 * kCount);
    rig.run_to(start + kPeriod + 8 * kCount);
    EXPECT_EQ(read(T::kCnt), 401u);

    // Stopped: frozen, and a poll on it may wait for ever.
    write(T::kCr1, read(T::kCr1) & ~T::kCen);
    rig.run_to(rig.now() + 10 * kCount);
    EXPECT_EQ(read(T::kCnt), 401u);
    EXPECT_EQ(tim.stable_until(T::kCnt), kNever);
}

TEST_F(TimerTest, UgReinitialisesTheCountAndLoadsShadowsUnderUrsAndUdis) {
    struct Case {
        uint16_t cr1;
        bool uif;
        bool reloaded;
    };
    for (const Case c : {Case{0, true, true}, Case{T::kUrs, false, true}, Case{T::kUdis, false, false}}) {
        SCOPED_TRACE(c.cr1);
        tim.reset();
        write(T::kArr, 1000);
        write(T::kCr1, T::kCen | c.cr1);
        const Ticks t0 = rig.now();
        rig.run_to(t0 + 300 * kCycle + 5);
        write(T::kPsc, 9);
        EXPECT_EQ(tim.prescaler_active(), 0u);  // buffered
        EXPECT_EQ(read(T::kCnt), 300u);
        write(T::kEgr, 1);
        EXPECT_EQ(read(T::kCnt), 0u);
        EXPECT_EQ((read(T::kSr) & T::kUif) != 0, c.uif);
        EXPECT_EQ(tim.prescaler_active(), c.reloaded ? 9u : 0u);
        const Ticks count = c.reloaded ? 10 * kCycle : kCycle;
        EXPECT_EQ(tim.count_period(), count);
        // The prescaler restarted too: the first count comes a whole count after the UG's timer clock edge.
        EXPECT_EQ(tim.stable_until(T::kCnt), t0 + 300 * kCycle + count);
    }
}

TEST_F(TimerTest, PrescalerAndBufferedReloadTakeEffectAtTheOverflow) {
    write(T::kArr, 99);
    write(T::kCr1, T::kCen | T::kArpe);
    const Ticks t0 = rig.now();
    rig.run_to(t0 + 50 * kCycle);
    write(T::kPsc, 1);
    write(T::kArr, 9);
    EXPECT_EQ(tim.auto_reload_active(), 99u);
    rig.run_to(t0 + 100 * kCycle);  // first overflow: both shadows load
    EXPECT_EQ(tim.updates(), 1u);
    EXPECT_EQ(tim.auto_reload_active(), 9u);
    EXPECT_EQ(tim.prescaler_active(), 1u);
    rig.run_to(t0 + 100 * kCycle + 20 * kCycle);  // 10 counts of 2 cycles
    EXPECT_EQ(tim.updates(), 2u);
    rig.run_to(t0 + 100 * kCycle + 20 * kCycle - 1 + 20 * kCycle);
    EXPECT_EQ(tim.updates(), 2u);
    EXPECT_EQ(read(T::kCnt), 9u);
}

TEST_F(TimerTest, UdisSuppressesTheUpdateEventButTheCounterStillWraps) {
    write(T::kArr, 99);
    write(T::kCr1, T::kCen | T::kUdis | T::kArpe);
    write(T::kPsc, 3);
    write(T::kArr, 9);
    const Ticks t0 = rig.now();
    rig.run_to(t0 + 100 * kCycle);
    EXPECT_EQ(read(T::kCnt), 0u);
    EXPECT_EQ(read(T::kSr) & T::kUif, 0u);
    EXPECT_EQ(tim.updates(), 0u);
    EXPECT_EQ(tim.prescaler_active(), 0u);
    EXPECT_EQ(tim.auto_reload_active(), 99u);
    write(T::kCr1, T::kCen | T::kArpe);  // updates allowed again: the next overflow loads both
    rig.run_to(t0 + 200 * kCycle);
    EXPECT_EQ(tim.updates(), 1u);
    EXPECT_EQ(read(T::kSr), T::kUif | T::ccif(1) | T::ccif(2) | T::ccif(3) | T::ccif(4));
    EXPECT_EQ(tim.count_period(), 4 * kCycle);
    EXPECT_EQ(tim.auto_reload_active(), 9u);
}

TEST_F(TimerTest, ReloadWithoutPreloadActsAtOnceAndBelowTheCountRunsToTheTop) {
    write(T::kArr, 999);
    write(T::kCr1, T::kCen);
    const Ticks t0 = rig.now();
    rig.run_to(t0 + 500 * kCycle);
    write(T::kArr, 600);
    rig.run_to(t0 + 601 * kCycle);  // overflow at the new reload
    EXPECT_EQ(tim.updates(), 1u);
    EXPECT_EQ(read(T::kCnt), 0u);
    rig.run_to(t0 + 601 * kCycle + 300 * kCycle);
    write(T::kArr, 100);  // the count (300) is past it: on to 0xFFFF, then wrap
    rig.run_to(t0 + 601 * kCycle + 65536 * kCycle - 1);
    EXPECT_EQ(tim.updates(), 1u);
    EXPECT_EQ(read(T::kCnt), 0xFFFFu);
    rig.run_to(t0 + 601 * kCycle + 65536 * kCycle);
    EXPECT_EQ(tim.updates(), 2u);
    EXPECT_EQ(read(T::kCnt), 0u);
}

TEST_F(TimerTest, OnePulseModeStopsAtTheUpdate) {
    write(T::kArr, 49);
    write(T::kCr1, T::kCen | T::kOpm);
    const Ticks t0 = rig.now();
    rig.run_to(t0 + 200 * kCycle);
    EXPECT_EQ(tim.updates(), 1u);
    EXPECT_EQ(read(T::kCr1) & T::kCen, 0u);
    EXPECT_EQ(read(T::kCnt), 0u);
    EXPECT_NE(read(T::kSr) & T::kUif, 0u);
    EXPECT_EQ(tim.stable_until(T::kCnt), kNever);
    rig.run_to(t0 + 1000 * kCycle);
    EXPECT_EQ(tim.updates(), 1u);
}

TEST_F(TimerTest, ClockChangeRebasesTheCount) {
    pwm_init(500, 2500, 5);
    rig.run_to(start + 100 * kCount + 40 * kCycle + 5);  // 5 ticks into a timer clock cycle
    // Back to the 8 MHz internal oscillator (APB1 / 2 keeps the timer clock at 2 x PCLK1 = 8 MHz).
    rig.write(kRccCfgr, rig.read(kRccCfgr) & ~3u);
    ASSERT_EQ(rig.rcc.clocks().tim_pclk1.hz(), 8'000'000u);
    const Ticks slow_cycle = kTicksPerSecond / 8'000'000;
    EXPECT_EQ(tim.count_period(), 2501 * slow_cycle);
    // 40 of the 2501 cycles of count 100 are done; the other 2461 run at the slow rate from the
    // switch (the fast cycle in progress is lost).
    const Ticks next = rig.now() + 2461 * slow_cycle;
    EXPECT_EQ(tim.stable_until(T::kCnt), next);
    rig.run_to(next + Ticks{399} * 2501 * slow_cycle);
    EXPECT_EQ(read(T::kCnt), 500u);
    rig.run_to(rig.now() + 2501 * slow_cycle);
    EXPECT_EQ(read(T::kCnt), 0u);
    EXPECT_EQ(tim.updates(), 2u);
}

TEST_F(TimerTest, OverflowsAndWritesOnAClockOfFractionalTicksDoNotDrift) {
    // The PLL at 8 MHz x 7: the timer clock is 56 MHz, one cycle per 144 / 7 ticks.
    constexpr uint32_t kRccCr = Rcc::kBase;
    constexpr uint32_t kPllOn = 1u << 24;
    constexpr uint32_t kPllRdy = 1u << 25;
    constexpr uint32_t kPllMul = 0xFu << 18;
    rig.write(kRccCfgr, rig.read(kRccCfgr) & ~3u);
    rig.write(kRccCr, rig.read(kRccCr) & ~kPllOn);
    rig.write(kRccCfgr, (rig.read(kRccCfgr) & ~kPllMul) | (5u << 18));
    rig.write(kRccCr, rig.read(kRccCr) | kPllOn);
    rig.run_until([&] { return (rig.read(kRccCr) & kPllRdy) != 0; });
    rig.write(kRccCfgr, rig.read(kRccCfgr) | 2u);
    ASSERT_EQ(rig.rcc.clocks().tim_pclk1.period_ticks(), 144u);
    ASSERT_EQ(rig.rcc.clocks().tim_pclk1.period_cycles(), 7u);
    // A period of 100 cycles; the k-th overflow is at the edge ceil(k x 14400 / 7) ticks on. A
    // compare write inside each period re-bases the count as well.
    pwm_init(99, 0, 50);
    const auto overflow_at = [this](uint64_t k) { return start + (k * 14400 + 6) / 7; };
    for (uint64_t k = 1; k <= 3000; ++k) {
        rig.run_to(overflow_at(k) + 777);
        write(T::kCcr1 + 4, 50);
    }
    const uint64_t last = 3001;
    rig.run_to(overflow_at(last) - 1);
    EXPECT_EQ(read(T::kCnt), 99u);
    rig.run_to(overflow_at(last));
    EXPECT_EQ(read(T::kCnt), 0u);
    EXPECT_EQ(tim.stable_until(T::kCnt), start + (last * 14400 + 144 + 6) / 7);
    EXPECT_EQ(tim.updates(), last + 1);  // and the UG of the set-up
}

// ---- output compare ----

TEST_F(TimerTest, EveryOutputCompareMode) {
    using M = T::OcMode;
    // Output level before the match (count 50), after it (150), after the overflow (50 of the
    // next period) and after the next match; OCxREF starts low, or high when forced first.
    struct Case {
        M mode;
        bool start_high;
        const char* levels;
    };
    const Case cases[] = {
        {M::Frozen, false, "0000"},        {M::Frozen, true, "1111"},
        {M::ActiveOnMatch, false, "0111"}, {M::InactiveOnMatch, true, "1000"},
        {M::Toggle, false, "0110"},        {M::ForceInactive, true, "0000"},
        {M::ForceActive, false, "1111"},   {M::Pwm1, false, "1010"},
        {M::Pwm2, false, "0101"},
    };
    int row = 0;
    for (const Case& c : cases) {
        for (const bool active_low : {false, true}) {
            for (const bool enabled : {true, false}) {
                const int ch = 1 + row++ % 4;
                SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " ch " << ch << " low " << active_low
                                                << " enabled " << enabled);
                tim.reset();
                const uint32_t ccmr = ch <= 2 ? T::kCcmr1 : T::kCcmr2;
                const int shift = ((ch - 1) % 2) * 8 + 4;
                if (c.start_high) write(ccmr, uint32_t(M::ForceActive) << shift);
                write(ccmr, uint32_t(c.mode) << shift);
                write(T::kCcr1 + 4 * (ch - 1), 100);
                write(T::kArr, 199);
                write(T::kCcer, ((enabled ? 1u : 0u) | (active_low ? 2u : 0u)) << (4 * (ch - 1)));
                write(T::kCr1, T::kCen);
                const Ticks t0 = rig.now();
                std::string seen;
                for (const Ticks at : {50 * kCycle, 150 * kCycle, 250 * kCycle, 350 * kCycle}) {
                    rig.run_to(t0 + at);
                    seen += tim.output(ch) == Level::High ? '1' : '0';
                }
                std::string expected = c.levels;
                for (char& e : expected) e = !enabled ? '0' : active_low ? (e == '1' ? '0' : '1') : e;
                EXPECT_EQ(seen, expected);
                EXPECT_EQ(pins[ch - 1].level(), tim.output(ch));
                EXPECT_NE(read(T::kSr) & T::ccif(ch), 0u);  // every mode flags the match
            }
        }
    }
}

TEST_F(TimerTest, CompareFlagSetsAtTheMatchTickOnlyForReachableValues) {
    write(T::kArr, 199);
    write(T::kCcr1, 120);
    write(T::kCcr1 + 4, 200);  // above ARR: never reached
    write(T::kCcr1 + 8, 0);    // 0: matches as the counter wraps
    write(T::kCcr1 + 12, 5000);
    write(T::kCr1, T::kCen);
    const Ticks t0 = rig.now();
    rig.run_to(t0 + 120 * kCycle - 1);
    EXPECT_EQ(read(T::kSr), 0u);
    rig.run_to(t0 + 120 * kCycle);
    EXPECT_EQ(read(T::kSr), T::ccif(1));
    rig.run_to(t0 + 200 * kCycle);
    EXPECT_EQ(read(T::kSr), T::ccif(1) | T::ccif(3) | T::kUif);
    write(T::kSr, 0);
    rig.run_to(t0 + 320 * kCycle);
    EXPECT_EQ(read(T::kSr), T::ccif(1));  // a cleared flag is set again by the next match
    write(T::kEgr, 1u << 4);              // CC4G
    EXPECT_EQ(read(T::kSr), T::ccif(1) | T::ccif(4));
}

// ---- interrupt request ----

TEST_F(TimerTest, RequestLineFollowsFlagAndEnableClearedByWritingZero) {
    write(T::kArr, 99);
    write(T::kCcr1 + 4, 50);
    write(T::kCr1, T::kCen);
    const Ticks t0 = rig.now();
    rig.run_to(t0 + 100 * kCycle);
    EXPECT_EQ(read(T::kSr) & T::kUif, T::kUif);
    EXPECT_FALSE(line());  // flag without enable

    write(T::kDier, T::kUif);  // UIE: the flag already set raises the line at once
    EXPECT_TRUE(line());
    write(T::kSr, 0xFFFF);  // writing 1 leaves the flags
    EXPECT_TRUE(line());
    write(T::kSr, static_cast<uint16_t>(~T::kUif));  // 0 clears
    EXPECT_FALSE(line());
    EXPECT_NE(read(T::kSr) & T::ccif(2), 0u);  // and only that flag

    rig.run_to(t0 + 200 * kCycle);  // the next overflow
    EXPECT_TRUE(line());
    write(T::kDier, T::ccif(2));  // only CC2IE, with CC2IF still set
    EXPECT_TRUE(line());
    write(T::kSr, 0);
    EXPECT_FALSE(line());
    rig.run_to(t0 + 250 * kCycle);
    EXPECT_TRUE(line());

    tim.reset();
    EXPECT_FALSE(line());
}

TEST_F(TimerTest, ReservedOffsetsAndUnmodelledFieldsAreReportedByName) {
    // RCR and BDTR exist on the advanced timers only: on this one they are reserved offsets.
    Diagnostics diagnostics;
    tim.set_diagnostics(&diagnostics);
    write(T::kCr1, T::kCen | T::kArpe);
    write(T::kCcmr1, 0x6800);  // PWM 1 with preload on channel 2: all modelled
    EXPECT_TRUE(diagnostics.reports().empty());
    struct Case {
        uint32_t offset, value;
        const char* detail;
    };
    const Case cases[] = {
        {T::kRcr, 5, "TIM3"},
        {T::kBdtr, 0x8000, "TIM3"},
        {T::kCr1, T::kDir, "TIM3 CR1.DIR"},
        {T::kCcmr1, 0x0101, "TIM3 CCMR1.CC1S, CCMR1.CC2S"},
        {T::kDier, 1u << 8, "TIM3 DIER.UDE"},
        {T::kSmcr, 7, "TIM3 SMCR.SMS"},
        {T::kDmar, 1, "TIM3"},
    };
    for (const auto& c : cases) {
        diagnostics.clear();
        write(c.offset, c.value);
        ASSERT_EQ(diagnostics.unmodelled().size(), 1u) << c.detail;
        EXPECT_EQ(diagnostics.unmodelled()[0].detail, c.detail);
        EXPECT_EQ(diagnostics.unmodelled()[0].address, T::kTim3Base + c.offset);
    }
    diagnostics.clear();
    EXPECT_EQ(read(T::kRcr), 0u);
    EXPECT_EQ(diagnostics.unmodelled().size(), 1u);
}

}  // namespace
}  // namespace sim
