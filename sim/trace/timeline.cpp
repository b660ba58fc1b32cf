#include "timeline.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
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
    // value * 10^p is exact in a 64-bit significand for p <= 3 (53 bits times at most 7), so
    // rounding it is rounding the exact value, as printf does; only an exact half, which printf
    // rounds to even, and what does not fit 64 bits go the long way.
    constexpr uint64_t kScale[] = {1, 10, 100, 1000};
    if constexpr (std::numeric_limits<long double>::digits >= 60) {
        if (precision >= 1 && precision <= 3 && !std::signbit(value) && value < 1e15) {
            const long double scaled = static_cast<long double>(value) * static_cast<long double>(kScale[precision]);
            const auto whole = static_cast<uint64_t>(scaled);
            const long double rest = scaled - static_cast<long double>(whole);
            if (rest != 0.5L) {
                const uint64_t rounded = whole + (rest > 0.5L ? 1 : 0);
                return put_decimal(out, rounded / kScale[precision], rounded % kScale[precision], precision);
            }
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
