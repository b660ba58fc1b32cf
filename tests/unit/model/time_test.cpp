// Conversions between clock cycles and virtual time: the one-multiplication path of the board's
// clocks must agree with the exact formula, and a clock that does not divide the base tick too.
#include "core/time.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>

namespace {

using sim::Ticks;

Ticks exact_ticks(uint64_t cycles, uint64_t hz) {
    return static_cast<Ticks>(static_cast<unsigned __int128>(cycles) * sim::kTicksPerSecond / hz);
}
Ticks exact_ticks_up(uint64_t cycles, uint64_t hz) {
    const unsigned __int128 num = static_cast<unsigned __int128>(cycles) * sim::kTicksPerSecond;
    return static_cast<Ticks>((num + hz - 1) / hz);
}
uint64_t exact_cycles(Ticks t, uint64_t hz) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(t) * hz / sim::kTicksPerSecond);
}

TEST(Time, CycleConversionsAgreeWithTheExactFormula) {
    // Board clocks (they divide the base tick), and rates that do not.
    const uint64_t clocks[] = {72000000, 36000000, 9000000, 8000000, 40000, 9600, 921600, 1000000000, 7, 7000001,
                               1152000001};
    const uint64_t counts[] = {0, 1, 2, 1151, 1152, 999999999, 1ull << 40, (1ull << 63) / 1152, UINT64_MAX / 2};
    for (const uint64_t hz : clocks) {
        const sim::ClockRate rate(hz);
        for (const uint64_t n : counts) {
            const unsigned __int128 wide = static_cast<unsigned __int128>(n) * sim::kTicksPerSecond / hz;
            if (wide < UINT64_MAX) {
                EXPECT_EQ(sim::cycles_to_ticks(n, hz), exact_ticks(n, hz)) << n << " cycles at " << hz << " Hz";
                // An edge is at the first tick not before it: its cycle count comes back.
                EXPECT_EQ(rate.to_ticks(n), exact_ticks_up(n, hz)) << n << " cycles at " << hz << " Hz";
                EXPECT_EQ(rate.cycles_in(rate.to_ticks(n)), n) << n << " cycles at " << hz << " Hz";
                EXPECT_EQ(rate.cycles_reaching(rate.to_ticks(n)), n) << n << " cycles at " << hz << " Hz";
            }
            EXPECT_EQ(sim::ticks_to_cycles(n, hz), exact_cycles(n, hz)) << n << " ticks at " << hz << " Hz";
            EXPECT_EQ(rate.cycles_in(n), exact_cycles(n, hz)) << n << " ticks at " << hz << " Hz";
            EXPECT_EQ(rate.hz(), hz);
            EXPECT_TRUE(rate.whole_hz());
        }
    }
}

TEST(Time, DividedAndMultipliedClocksStayExact) {
    const sim::ClockRate hsi(8000000);
    // HSI / 2 x 7: 28 MHz, 288/7 ticks a cycle; / 512 (AHB) / 8 (SysTick): 6835.9375 Hz.
    const sim::ClockRate pll = hsi.divided_by(2).times(7);
    EXPECT_EQ(pll, sim::ClockRate(28000000));
    EXPECT_EQ(pll.whole_period(), 0u);
    EXPECT_EQ(pll.to_ticks(7), 288u);
    const sim::ClockRate systick = pll.divided_by(512).divided_by(8);
    EXPECT_FALSE(systick.whole_hz());
    EXPECT_EQ(systick.hz(), 6835u);
    EXPECT_EQ(systick.hz_exact(), 6835.9375);
    EXPECT_EQ(systick.to_ticks(109375), sim::seconds(16)) << "109375 cycles are 16 s exactly";
    EXPECT_EQ(systick.cycles_in(sim::seconds(16) - 1), 109374u);
    // The usual clocks: 72 MHz from the crystal, halved for APB1 and doubled for its timers.
    const sim::ClockRate sysclk = sim::ClockRate(8000000).times(9);
    EXPECT_EQ(sysclk.whole_period(), 16u);
    EXPECT_EQ(sysclk.divided_by(2).times(2), sysclk);
    EXPECT_FALSE(sim::ClockRate().running());
    EXPECT_FALSE(sim::ClockRate().divided_by(4).running());
}

TEST(Time, CyclesChargedInBatchesDoNotDrift) {
    // 28 MHz: a 4-cycle access is 164 4/7 ticks. Seven of them are exactly 1 us.
    sim::CycleCharge charge(sim::ClockRate(28000000));
    Ticks total = 0;
    for (int i = 0; i < 7000; ++i) {
        const Ticks t = charge.ticks_for(4);
        EXPECT_TRUE(t == 164 || t == 165) << t;
        total += t;
    }
    EXPECT_EQ(total, sim::millis(1));
    // Mixed batches, then a change of rate starts afresh.
    total = charge.ticks_for(3) + charge.ticks_for(11) + charge.ticks_for(14);
    EXPECT_EQ(total, sim::micros(1));
    charge.set_rate(sim::ClockRate(72000000));
    EXPECT_EQ(charge.ticks_for(5), 80u);
}

// What the timeline and the JSON output printed through the C library before.
std::string printf_seconds_6(Ticks t) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", sim::to_seconds(t));
    return text;
}
std::string printf_seconds_9(Ticks t) {
    char text[64];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%09" PRIu64, t / sim::kTicksPerSecond,
                  exact_cycles(t % sim::kTicksPerSecond, 1000000000));
    return text;
}
std::string text_of(char* (*put)(char*, Ticks), Ticks t) {
    char text[sim::kSecondsTextMax];
    return {text, put(text, t)};
}

TEST(Time, SecondsTextIsWhatPrintfGaveForTrickyTimes) {
    constexpr Ticks K = sim::kTicksPerSecond;
    constexpr Ticks us = K / 1000000;
    const Ticks cases[] = {
        0, 1, us / 2 - 1, us / 2, us / 2 + 1, us - 1, us,             // below and at the first microsecond
        K - us / 2 - 1, K - us / 2, K - 1, K,                          // rounding up into the next second
        K / 1000000000, K / 1000000000 + 1, 1151, 1153,               // one nanosecond, nine decimals
        3600 * K + us / 2, 3600 * K + 999999 * us + us / 2,            // ties an hour in
        36000 * K - 1, (Ticks{1} << 50) - 1, Ticks{1} << 50,           // long runs, to the integer path's end
        (Ticks{1} << 53) + 1, sim::seconds(1.0e9), UINT64_MAX,         // beyond it: the double decides
    };
    for (const Ticks t : cases) {
        EXPECT_EQ(text_of(sim::put_seconds_6, t), printf_seconds_6(t)) << t << " ticks";
        EXPECT_EQ(text_of(sim::put_seconds_9, t), printf_seconds_9(t)) << t << " ticks";
        EXPECT_EQ(sim::format_time(t), printf_seconds_6(t) + " s") << t << " ticks";  // messages as the timeline
    }
    std::mt19937_64 random(6);  // NOLINT(cert-msc51-cpp): a fixed seed, so that a failure repeats
    for (int i = 0; i < 200000; ++i) {
        // Spread over twelve decades of duration, with exact halves of a microsecond often.
        Ticks t = random() >> (random() % 40 + 20);
        if (i % 4 == 0) t = t / us * us + us / 2;
        ASSERT_EQ(text_of(sim::put_seconds_6, t), printf_seconds_6(t)) << t << " ticks";
        ASSERT_EQ(text_of(sim::put_seconds_9, t), printf_seconds_9(t)) << t << " ticks";
    }
}

}  // namespace
