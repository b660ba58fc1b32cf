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
            if (wide <= UINT64_MAX) {
                EXPECT_EQ(sim::cycles_to_ticks(n, hz), exact_ticks(n, hz)) << n << " cycles at " << hz << " Hz";
                EXPECT_EQ(rate.to_ticks(n), exact_ticks(n, hz)) << n << " cycles at " << hz << " Hz";
            }
            EXPECT_EQ(sim::ticks_to_cycles(n, hz), exact_cycles(n, hz)) << n << " ticks at " << hz << " Hz";
            EXPECT_EQ(rate.cycles_in(n), exact_cycles(n, hz)) << n << " ticks at " << hz << " Hz";
        }
    }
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
