// Renderings of the board's records (core/records.h) for tools.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/records.h"

namespace sim {

// JSON Lines rendering of one record: {"t":1.234567890,"event":"kind",...}.
std::string to_json(const TimelineRecord& r);
// The same appended to `out`, whose capacity a caller reuses from record to record.
void append_json(std::string& out, const TimelineRecord& r);

// Exactly what printf's "%.*f" gives for `value` with `precision` decimals, written at `out`
// (kFixedTextMax bytes) without a terminating zero; returns the end. Precisions 1 to 3 of
// values the timeline shows take an integer path, the others the standard library's.
inline constexpr size_t kFixedTextMax = 400;
char* put_fixed(char* out, double value, int precision);
// put_fixed's integer path alone: value times 10^precision (1 to 3) rounded as printf rounds it,
// or false where put_fixed goes the long way (an exact half, a negative or huge value).
inline bool fixed_scaled(double value, int precision, uint64_t& scaled) {
    // value = m * 2^e exactly, and m * 10^p < 2^63 for p <= 3: the exact value times 10^p is an
    // integer shifted right, rounded here as printf rounds the exact value. Only an exact half
    // (printf rounds it to even) and what does not fit 64 bits go the long way.
    constexpr uint64_t kScale[] = {1, 10, 100, 1000};
    if (!(precision >= 1 && precision <= 3 && value >= 0 && value < 1e15 && !std::signbit(value))) return false;
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const auto biased = static_cast<int>(bits >> 52);
    const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (biased != 0 ? uint64_t{1} << 52 : 0);
    const int e = (biased != 0 ? biased : 1) - 1075;
    const uint64_t times = m * kScale[precision];
    if (e >= 0) {
        scaled = times << e;  // below 10^18: value < 10^15
        return true;
    }
    if (-e >= 64) {  // below 2^-11 / 10^p of a unit in the last place shown: rounds to zero
        scaled = 0;
        return true;
    }
    const uint64_t rest = times & ((uint64_t{1} << -e) - 1);
    const uint64_t half = uint64_t{1} << (-e - 1);
    scaled = (times >> -e) + (rest > half ? 1 : 0);
    return rest != half;
}
// Exactly what printf's "%.9g" gives (the JSON numbers), the same way: an integer path for the
// usual magnitudes, the standard library's for the others.
char* put_general_9(char* out, double value);

}  // namespace sim
