// Conversions between clock cycles and virtual time: the one-multiplication path of the board's
// clocks must agree with the exact formula, and a clock that does not divide the base tick too.
#include "core/time.h"

#include <gtest/gtest.h>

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

}  // namespace
