#include "timeline.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace sim {

namespace {
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}
}  // namespace

char* put_fixed(char* out, double value, int precision) {
    // value = m * 2^e exactly, and m * 10^p < 2^63 for p <= 3: the exact value times 10^p is an
    // integer shifted right, rounded here as printf rounds the exact value. Only an exact half
    // (printf rounds it to even) and what does not fit 64 bits go the long way.
    constexpr uint64_t kScale[] = {1, 10, 100, 1000};
    if (precision >= 1 && precision <= 3 && value >= 0 && value < 1e15 && !std::signbit(value)) {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        const auto biased = static_cast<int>(bits >> 52);
        const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (biased != 0 ? uint64_t{1} << 52 : 0);
        const int e = (biased != 0 ? biased : 1) - 1075;
        const uint64_t scale = kScale[precision];
        const uint64_t scaled = m * scale;
        uint64_t rounded = 0;
        bool tie = false;
        if (e >= 0) {
            rounded = scaled << e;  // below 10^18: value < 10^15
        } else if (-e < 64) {
            const uint64_t rest = scaled & ((uint64_t{1} << -e) - 1);
            const uint64_t half = uint64_t{1} << (-e - 1);
            rounded = (scaled >> -e) + (rest > half ? 1 : 0);
            tie = rest == half;
        }  // else below 2^-11 / 10^p of a unit in the last place shown: rounds to zero
        if (!tie) {
            // Constant divisors: a multiplication each instead of a division.
            if (precision == 1) return put_decimal(out, rounded / 10, rounded % 10, 1);
            if (precision == 2) return put_decimal(out, rounded / 100, rounded % 100, 2);
            return put_decimal(out, rounded / 1000, rounded % 1000, 3);
        }
    }
    return std::to_chars(out, out + kFixedTextMax, value, std::chars_format::fixed, precision).ptr;
}

std::string to_json(const TimelineRecord& r) {
    std::string out;
    append_json(out, r);
    return out;
}

void append_json(std::string& out, const TimelineRecord& r) {
    char number[400];  // any double in "%.9g" or integer
    out += "{\"t\":";
    out.append(number, put_seconds_9(number, r.at));
    out += ",\"event\":";
    append_json_string(out, r.kind);
    for (const auto& f : r.fields) {
        out += ',';
        append_json_string(out, f.key);
        out += ':';
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, int64_t>) {
                    out.append(number, std::to_chars(number, number + sizeof number, v).ptr);
                } else if constexpr (std::is_same_v<V, double>) {
                    // Exactly printf's "%.9g", without its multi-precision path.
                    out.append(number,
                               std::to_chars(number, number + sizeof number, v, std::chars_format::general, 9).ptr);
                } else if constexpr (std::is_same_v<V, bool>) {
                    out += v ? "true" : "false";
                } else {
                    append_json_string(out, v);
                }
            },
            f.value);
    }
    out += '}';
}

}  // namespace sim
