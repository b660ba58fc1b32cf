#include "timeline.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace sim {

namespace {
// At most this many bytes for a string of n: every byte may take a \u00XX escape.
constexpr size_t json_string_max(size_t n) { return 2 + 6 * n; }

// The bytes a JSON string takes as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlainInJson = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

char* put_json_string(char* p, std::string_view s) {
    constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (kPlainInJson[c]) {
            *p++ = ch;
            continue;
        }
        *p++ = '\\';
        switch (c) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case '\n': *p++ = 'n'; break;
            case '\r': *p++ = 'r'; break;
            case '\t': *p++ = 't'; break;
            default:
                p[0] = 'u';
                p[1] = '0';
                p[2] = '0';
                p[3] = kHex[c >> 4];
                p[4] = kHex[c & 15];
                p += 5;
        }
    }
    *p++ = '"';
    return p;
}

char* put_text(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}
}  // namespace

char* put_general_9(char* out, double value) {
    // Nine significant digits of the exact value m * 2^e: m * 10^d (d decimals) shifted right and
    // rounded as printf rounds, with d chosen so that nine digits remain, trailing zeros dropped.
    // Fixed notation from 0.1 up to 10^9 takes this path; an exact half and the rest (exponent
    // notation, tiny and negative numbers) go the long way.
    constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    if (value >= 0.1 && value < 1e9) {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | uint64_t{1} << 52;
        const int shift = 1075 - static_cast<int>(bits >> 52);  // 30 to 56 in this range
        int x = -1;  // the decimal exponent: a first guess from the whole part
        for (auto whole = static_cast<uint64_t>(value); whole != 0; whole /= 10) ++x;
        for (int tries = 0; tries < 3 && x >= -1 && x <= 8; ++tries) {
            const int d = 8 - x;
            const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * kPow10[d];
            const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
            if (rest == half) break;
            const uint64_t rounded = static_cast<uint64_t>(scaled >> shift) + (rest > half ? 1 : 0);
            if (rounded >= kPow10[9]) {
                ++x;  // rounded up into the next decade
                continue;
            }
            if (rounded < kPow10[8]) {
                --x;
                continue;
            }
            const uint64_t whole = rounded / kPow10[d];
            uint64_t fraction = rounded % kPow10[d];
            int digits = d;
            while (digits > 0 && fraction % 10 == 0) {
                fraction /= 10;
                --digits;
            }
            if (digits == 0) return std::to_chars(out, out + 20, whole).ptr;
            return put_decimal(out, whole, fraction, digits);
        }
    }
    return std::to_chars(out, out + kFixedTextMax, value, std::chars_format::general, 9).ptr;
}

char* put_fixed(char* out, double value, int precision) {
    uint64_t rounded = 0;
    if (fixed_scaled(value, precision, rounded)) {
        // Constant divisors: a multiplication each instead of a division.
        if (precision == 1) return put_decimal(out, rounded / 10, rounded % 10, 1);
        if (precision == 2) return put_decimal(out, rounded / 100, rounded % 100, 2);
        return put_decimal(out, rounded / 1000, rounded % 1000, 3);
    }
    return std::to_chars(out, out + kFixedTextMax, value, std::chars_format::fixed, precision).ptr;
}

std::string to_json(const TimelineRecord& r) {
    std::string out;
    append_json(out, r);
    return out;
}

void append_json(std::string& out, const TimelineRecord& r) {
    // Written through a pointer into room made once for the longest text the record can give.
    constexpr size_t kNumberMax = 32;  // an integer, "%.9g" of a double, "false"
    size_t most = 32 + kSecondsTextMax + json_string_max(r.kind.size());
    for (const auto& f : r.fields) {
        most += 2 + json_string_max(f.key.size());
        const auto* text = std::get_if<std::string>(&f.value);
        most += text != nullptr ? json_string_max(text->size()) : kNumberMax;
    }
    const size_t start = out.size();
    out.resize(start + most);
    char* p = out.data() + start;
    p = put_text(p, "{\"t\":");
    p = put_seconds_9(p, r.at);
    p = put_text(p, ",\"event\":");
    p = put_json_string(p, r.kind);
    for (const auto& f : r.fields) {
        *p++ = ',';
        p = put_json_string(p, f.key);
        *p++ = ':';
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, int64_t>) {
                    p = std::to_chars(p, p + kNumberMax, v).ptr;
                } else if constexpr (std::is_same_v<V, double>) {
                    char number[kFixedTextMax];
                    p = put_text(p, std::string_view(number, static_cast<size_t>(put_general_9(number, v) - number)));
                } else if constexpr (std::is_same_v<V, bool>) {
                    p = put_text(p, v ? "true" : "false");
                } else {
                    p = put_json_string(p, v);
                }
            },
            f.value);
    }
    *p++ = '}';
    out.resize(static_cast<size_t>(p - out.data()));
}

}  // namespace sim
