#include "time.h"

#include <charconv>
#include <cstring>

namespace sim {

namespace {

constexpr Ticks kTicksPerMicro = kTicksPerSecond / 1000000;

// "00" to "99", so that a fraction takes one division by 100 per two digits.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// `value` in decimal, zero-padded to `digits` digits (at most 9: 32-bit arithmetic).
char* put_padded(char* out, uint32_t value, int digits) {
    int i = digits;
    for (; i >= 2; i -= 2) {
        const auto pair = static_cast<size_t>(value % 100) * 2;
        value /= 100;
        out[i - 1] = kDigitPairs[pair + 1];
        out[i - 2] = kDigitPairs[pair];
    }
    if (i == 1) out[0] = static_cast<char>('0' + value % 10);
    return out + digits;
}

}  // namespace

char* put_decimal(char* out, uint64_t whole, uint64_t fraction, int digits) {
    // Right to left into a scratch buffer, two digits at a time, then forward: no length to
    // work out first.
    char text[32];
    char* p = text + sizeof text;
    p -= digits;
    put_padded(p, static_cast<uint32_t>(fraction), digits);
    *--p = '.';
    do {
        if (whole < 10) {
            *--p = static_cast<char>('0' + whole);
            break;
        }
        const auto pair = static_cast<size_t>(whole % 100) * 2;
        whole /= 100;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    } while (whole != 0);
    const auto length = static_cast<size_t>(text + sizeof text - p);
    std::memcpy(out, p, length);
    return out + length;
}

char* put_seconds_6(char* out, Ticks t) {
    // printf rounds the double nearest t / kTicksPerSecond. Below 2^50 ticks (about 11 days of
    // virtual time) that double is closer than a 1152th of a microsecond to the exact quotient,
    // so it rounds as the exact value does, except at an exact half, which goes by the double.
    const uint64_t whole_micros = t / kTicksPerMicro;
    const uint64_t rest = t % kTicksPerMicro;
    if (t >= (Ticks{1} << 50) || 2 * rest == kTicksPerMicro)
        return std::to_chars(out, out + kSecondsTextMax, to_seconds(t), std::chars_format::fixed, 6).ptr;
    const uint64_t rounded = whole_micros + (2 * rest > kTicksPerMicro ? 1 : 0);
    return put_decimal(out, rounded / 1000000, rounded % 1000000, 6);
}

char* put_seconds_9(char* out, Ticks t) {
    // The remainder times 10^9 stays below 2^61: no 128-bit arithmetic.
    const uint64_t nanos = t % kTicksPerSecond * 1000000000 / kTicksPerSecond;
    return put_decimal(out, t / kTicksPerSecond, nanos, 9);
}

std::string format_time(Ticks t) {
    char text[kSecondsTextMax + 2];
    char* const end = put_seconds_6(text, t);
    return std::string(text, end) + " s";
}

}  // namespace sim
