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

// A clock's rate as its exact period: `cycles` cycles last exactly `ticks` base ticks, a reduced
// fraction, so that a divided clock or a PLL output that is no whole number of hertz (or of
// ticks per cycle) stays exact. The board's usual clocks have a whole number of ticks per cycle:
// then every conversion is one multiplication or division. The default rate is a stopped clock.
class ClockRate {
public:
    constexpr ClockRate() = default;
    constexpr explicit ClockRate(uint64_t hz) : ClockRate(kTicksPerSecond, hz) {}

    constexpr bool running() const { return cycles_ != 0; }
    // A clock divided by n, or multiplied by n (a PLL): n >= 1.
    constexpr ClockRate divided_by(uint64_t n) const {
        const uint64_t g = gcd(n, cycles_);
        return ClockRate(ticks_ * (n / g), cycles_ / g);
    }
    constexpr ClockRate times(uint64_t n) const {
        const uint64_t g = gcd(n, ticks_);
        return ClockRate(ticks_ / g, cycles_ * (n / g));
    }

    // Whole hertz, rounded down, and whether the rate is exactly that.
    constexpr uint64_t hz() const {
        return static_cast<uint64_t>(static_cast<unsigned __int128>(cycles_) * kTicksPerSecond / ticks_);
    }
    constexpr bool whole_hz() const {
        return static_cast<unsigned __int128>(cycles_) * kTicksPerSecond % ticks_ == 0;
    }
    constexpr double hz_exact() const {
        return static_cast<double>(cycles_) * static_cast<double>(kTicksPerSecond) / static_cast<double>(ticks_);
    }
    // Ticks per cycle when a cycle is a whole number of them, else 0.
    constexpr Ticks whole_period() const { return cycles_ == 1 ? ticks_ : 0; }
    // The fraction itself: period_cycles() cycles last period_ticks() ticks.
    constexpr Ticks period_ticks() const { return ticks_; }
    constexpr uint64_t period_cycles() const { return cycles_; }

    // Where the edge `cycles` cycles after an edge falls: rounded up to a tick, so that the
    // cycles_in() of it is `cycles` again.
    constexpr Ticks to_ticks(uint64_t cycles) const {
        Ticks product = 0;
        if (cycles_ == 1 && !__builtin_mul_overflow(cycles, ticks_, &product)) return product;
        const unsigned __int128 num = static_cast<unsigned __int128>(cycles) * ticks_;
        return static_cast<Ticks>((num + cycles_ - 1) / cycles_);
    }
    // Whole cycles in `ticks` from an edge.
    constexpr uint64_t cycles_in(Ticks ticks) const {
        if (cycles_ == 1) return ticks / ticks_;
        return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * cycles_ / ticks_);
    }
    // The fewest cycles from an edge whose to_ticks() is at or after `ticks`.
    constexpr uint64_t cycles_reaching(Ticks ticks) const { return ticks == 0 ? 0 : cycles_in(ticks - 1) + 1; }

    constexpr bool operator==(const ClockRate&) const = default;

private:
    constexpr ClockRate(Ticks ticks, uint64_t cycles) : ticks_(ticks / gcd(ticks, cycles)), cycles_(cycles / gcd(ticks, cycles)) {}
    static constexpr uint64_t gcd(uint64_t a, uint64_t b) {
        while (b != 0) {
            const uint64_t r = a % b;
            a = b;
            b = r;
        }
        return a;
    }

    Ticks ticks_ = 1;
    uint64_t cycles_ = 0;
};

// Cycles charged one batch after another, as a core spends them: where a cycle is no whole
// number of ticks, the fraction of a tick each batch leaves is carried into the next, so that
// time does not drift.
class CycleCharge {
public:
    explicit CycleCharge(const ClockRate& rate) { set_rate(rate); }
    void set_rate(const ClockRate& rate) {
        rate_ = rate;
        period_ = rate.whole_period();
        phase_ = 0;
    }
    const ClockRate& rate() const { return rate_; }
    Ticks ticks_for(uint64_t cycles) {
        if (period_ != 0) return cycles * period_;
        // Cycles past the last whole period: the edges so far fall at to_ticks() of them.
        const uint64_t reached = phase_ + cycles;
        const Ticks ticks = rate_.to_ticks(reached) - rate_.to_ticks(phase_);
        phase_ = reached % rate_.period_cycles();
        return ticks;
    }

private:
    ClockRate rate_;
    Ticks period_ = 0;
    uint64_t phase_ = 0;  // cycles charged past the last whole period of the rate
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

// Text of a time in seconds, written at `out` without a terminating zero; each returns the end.
// They need kSecondsTextMax bytes and take integer paths (no floating-point printing):
// - exactly what printf's "%.6f" gives for to_seconds(t), the nearest microsecond;
// - the whole nanoseconds of t, nine decimals, rounded down.
inline constexpr size_t kSecondsTextMax = 32;
char* put_seconds_6(char* out, Ticks t);
char* put_seconds_9(char* out, Ticks t);
// "whole.fraction", the fraction zero-padded to `digits` (at most 9) digits: the integer path
// the two above and the timeline's fixed-point numbers share. At most 30 bytes.
char* put_decimal(char* out, uint64_t whole, uint64_t fraction, int digits);
// "1.234567 s": put_seconds_6 and the unit, for messages, so that they agree with the timeline.
std::string format_time(Ticks t);

}  // namespace sim
