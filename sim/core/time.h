// Virtual time: an integer count of base ticks, fine enough that every clock of the board
// (72, 36, 9, 8, 4 and 1 MHz, the 40 kHz LSI, the standard baud rates up to 921600) has a whole
// number of ticks per cycle. No drift however long a run lasts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sim {

using Ticks = uint64_t;

inline constexpr Ticks kTicksPerSecond = 1'152'000'000;  // 72 MHz x 16
inline constexpr Ticks kNever = UINT64_MAX;

// Ticks per cycle of a clock of `hz`, or 0 when hz does not divide the base rate.
constexpr Ticks exact_period(uint64_t hz) {
    return kTicksPerSecond % hz == 0 ? kTicksPerSecond / hz : 0;
}

// Duration of `cycles` cycles of a clock of `hz`, exact whenever hz divides the base rate (every
// clock of the board does: then it is one multiplication, without 128-bit arithmetic).
constexpr Ticks cycles_to_ticks(uint64_t cycles, uint64_t hz) {
    Ticks product = 0;
    if (const Ticks period = exact_period(hz); period != 0 && !__builtin_mul_overflow(cycles, period, &product))
        return product;
    return static_cast<Ticks>(static_cast<unsigned __int128>(cycles) * kTicksPerSecond / hz);
}

// Whole cycles of a clock of `hz` that fit in `ticks`.
constexpr uint64_t ticks_to_cycles(Ticks ticks, uint64_t hz) {
    const Ticks period = exact_period(hz);
    if (period != 0) return ticks / period;
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * hz / kTicksPerSecond);
}

// A clock's rate with its period in ticks worked out once, for the conversions a model makes on
// every event.
class ClockRate {
public:
    constexpr ClockRate() = default;
    constexpr explicit ClockRate(uint64_t hz) : hz_(hz), period_(exact_period(hz)) {}
    constexpr uint64_t hz() const { return hz_; }
    constexpr Ticks to_ticks(uint64_t cycles) const {
        Ticks product = 0;
        if (period_ != 0 && !__builtin_mul_overflow(cycles, period_, &product)) return product;
        return cycles_to_ticks(cycles, hz_);
    }
    constexpr uint64_t cycles_in(Ticks ticks) const {
        return period_ != 0 ? ticks / period_ : ticks_to_cycles(ticks, hz_);
    }

private:
    uint64_t hz_ = 1;
    Ticks period_ = kTicksPerSecond;
};

// The nearest tick to `s` seconds, a half rounded up. Ticks count forward only: a negative or NaN
// duration, or one past the end of virtual time, has no tick count and is refused.
constexpr Ticks seconds(double s) {
    const double t = s * static_cast<double>(kTicksPerSecond);
    if (!(t >= 0.0 && t < 0x1p64)) throw std::domain_error("sim::seconds: not a duration virtual time can hold");
    const auto whole = static_cast<Ticks>(t);
    return t - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}
constexpr Ticks millis(uint64_t ms) { return ms * (kTicksPerSecond / 1000); }
constexpr Ticks micros(uint64_t us) { return us * (kTicksPerSecond / 1000000); }
constexpr double to_seconds(Ticks t) { return static_cast<double>(t) / kTicksPerSecond; }
constexpr double to_micros(Ticks t) { return static_cast<double>(t) * 1e6 / kTicksPerSecond; }

// "1.234567 s" style rendering used in timelines and messages (whole microseconds).
std::string format_time(Ticks t);

// Text of a time in seconds, written at `out` without a terminating zero; each returns the end.
// They need kSecondsTextMax bytes and take integer paths (no floating-point printing):
// - exactly what printf's "%.6f" gives for to_seconds(t), the nearest microsecond;
// - the whole nanoseconds of t, nine decimals, rounded down.
inline constexpr size_t kSecondsTextMax = 32;
char* put_seconds_6(char* out, Ticks t);
char* put_seconds_9(char* out, Ticks t);

}  // namespace sim
