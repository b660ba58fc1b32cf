#include "report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace servo_sim {

namespace {

// The width is a minimum: longer text is kept whole and pushes the columns after it to the right.
void pad_left(std::string& out, std::string_view text, size_t width) {
    if (text.size() < width) out.append(width - text.size(), ' ');
    out += text;
}

// What printf's "%*.*f" gives.
void put_fixed(std::string& out, double value, int precision, size_t width) {
    char text[sim::kFixedTextMax];
    const char* const end = sim::put_fixed(text, value, precision);
    pad_left(out, std::string_view(text, static_cast<size_t>(end - text)), width);
}

void put_integer(std::string& out, int64_t value, size_t width = 0) {
    // The longest value, the lowest int64_t, takes 20 characters with its sign.
    char text[24];
    auto* const end = std::to_chars(text, text + sizeof text, value).ptr;
    pad_left(out, std::string_view(text, static_cast<size_t>(end - text)), width);
}

void put_megahertz(std::string& out, int64_t hz) {
    // Whole megahertz print without decimals, others with three: 72000000 gives "72 MHz" and
    // 8500000 gives "8.500 MHz".
    if (hz % 1000000 == 0)
        put_integer(out, hz / 1000000);
    else
        put_fixed(out, static_cast<double>(hz) / 1e6, 3, 0);
    out += " MHz";
}

// "%12.6f s  " of the record's time in seconds, in one append.
void put_stamp(std::string& out, const sim::TimelineRecord& r) {
    constexpr size_t kWidth = 12;
    char text[kWidth + sim::kSecondsTextMax + 4];
    char* const digits = text + kWidth;
    char* end = sim::put_seconds_6(digits, r.at);
    const auto length = static_cast<size_t>(end - digits);
    char* const start = length < kWidth ? digits - (kWidth - length) : digits;
    std::fill(start, digits, ' ');
    end = std::copy_n(" s  ", 4, end);
    out.append(start, static_cast<size_t>(end - start));
}

// `text` right-aligned in `width` at p, for text written at p itself: shifted into place.
char* align_right(char* p, char* end, size_t width) {
    const auto length = static_cast<size_t>(end - p);
    if (length >= width) return end;
    std::memmove(p + (width - length), p, length);
    std::memset(p, ' ', width - length);
    return p + width;
}

char* put_literal(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// The value of the field `key`, looked for first where the servo puts it. Inlined, the key a
// literal: its compare is one of lengths and a load or two.
[[gnu::always_inline]] inline const sim::TimelineField::Value* field(const sim::TimelineRecord& r, size_t at,
                                                                    std::string_view key) {
    if (at < r.fields.size() && sim::is_named(r.fields[at].key, key)) return &r.fields[at].value;
    return r.find(key);
}

[[gnu::always_inline]] inline double number_at(const sim::TimelineRecord& r, size_t at, std::string_view key) {
    if (const auto* v = field(r, at, key))
        if (const auto* d = std::get_if<double>(v)) return *d;
    return r.number(key);
}

constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Whether `scaled`, with `Decimals` digits after the point, fits a column of `Width`.
template <int Decimals, size_t Width>
constexpr bool fits_column(uint64_t scaled) {
    static_assert(Width > Decimals + 1 && Width - Decimals - 1 < std::size(kPow10));
    return scaled / kPow10[Decimals] < kPow10[Width - Decimals - 1];
}

// Two digits of `pair` (below 100) at p.
inline void put_pair(char* p, uint32_t pair) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    std::memcpy(p, kPairs + 2 * static_cast<size_t>(pair), 2);
}

// `scaled` with `Decimals` digits after the point, one that fits_column, written right to left
// into the blanks that end at `end`, two digits at a time in 32 bits.
template <int Decimals>
void fill_column(char* end, uint64_t scaled) {
    static_assert(Decimals >= 1 && Decimals <= 6);
    auto whole = static_cast<uint32_t>(scaled / kPow10[Decimals]);
    auto fraction = static_cast<uint32_t>(scaled % kPow10[Decimals]);
    char* p = end;
    for (int left = Decimals; left > 0; left -= 2) {
        if (left == 1) {
            *--p = static_cast<char>('0' + fraction);
            break;
        }
        p -= 2;
        put_pair(p, fraction % 100);
        fraction /= 100;
    }
    *--p = '.';
    for (; whole >= 100; whole /= 100) {
        p -= 2;
        put_pair(p, whole % 100);
    }
    if (whole >= 10) put_pair(p - 2, whole);
    else p[-1] = static_cast<char>('0' + whole);
}

// put_seconds_6's microseconds: those of the double nearest t / kTicksPerSecond, which printf
// rounds. False for a time past 2^50 ticks, which it writes the long way.
bool stamp_micros(sim::Ticks t, uint64_t& micros) {
    constexpr sim::Ticks kTicksPerMicro = sim::kTicksPerSecond / 1000000;
    if (t >= (sim::Ticks{1} << 50)) return false;
    const sim::Ticks rest = t % kTicksPerMicro;
    micros = t / kTicksPerMicro;
    if (2 * rest != kTicksPerMicro) {
        micros += 2 * rest > kTicksPerMicro ? 1 : 0;
        return true;
    }
    // An exact half microsecond: no double is one (its denominator has fives), so the double is
    // above or below it, and printf rounds it that way. Above when m * 2^e * 2 * 10^6 > 2 * micros + 1.
    const double d = sim::to_seconds(t);
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | uint64_t{1} << 52;
    const int e = static_cast<int>(bits >> 52) - 1075;
    // Below 2^50 ticks, 2 * micros + 1 is below 2^41 and e below -31; e past -86 (a time far
    // below a tick) would overflow the shift, but no exact half is that small.
    if (e > -32 || e < -86) return false;
    using U128 = unsigned __int128;
    const U128 lhs = static_cast<U128>(m) * 2000000;  // below 2^74
    const U128 rhs = static_cast<U128>(2 * micros + 1) << -e;
    micros += lhs > rhs ? 1 : 0;
    return true;
}

// A literal of static text at p: a copy of a size the compiler knows, made without a call.
template <size_t N>
[[gnu::always_inline]] inline char* put_static(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + (N - 1);
}

// A short text (a name, a cause) at p, without a call: two moves of a fixed size that overlap.
[[gnu::always_inline]] inline char* put_short(char* p, std::string_view text) {
    const char* const from = text.data();
    const size_t n = text.size();
    if (n >= 8 && n <= 16) {
        std::memcpy(p, from, 8);
        std::memcpy(p + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(p, from, 4);
        std::memcpy(p + n - 4, from + n - 4, 4);
    } else if (n > 16) {
        std::memcpy(p, from, n);
    } else {
        for (size_t k = 0; k < n; ++k) p[k] = from[k];
    }
    return p + n;
}

// The stamp column, "%12.6f s  ", at p for a time that fits it (all but absurd ones): its end,
// or nullptr with nothing written. Blanks in one copy, the digits written into them, two at a
// time in 32 bits; or, for the microsecond of `last`, its copy.
[[gnu::always_inline]] inline char* put_stamp_column(char* p, sim::Ticks t, StampColumn* last) {
    constexpr sim::Ticks kTicksPerMicro = sim::kTicksPerSecond / 1000000;
    if (t >= (sim::Ticks{1} << 50)) return nullptr;
    const sim::Ticks rest = t % kTicksPerMicro;
    uint64_t micros = t / kTicksPerMicro + (2 * rest > kTicksPerMicro ? 1 : 0);
    if (2 * rest == kTicksPerMicro && !stamp_micros(t, micros)) return nullptr;
    if (!fits_column<6, 12>(micros)) return nullptr;  // the whole seconds: five digits at most
    if (last != nullptr && last->micros == micros) {
        std::memcpy(p, last->text, sizeof last->text);
        return p + sizeof last->text;
    }
    auto whole = static_cast<uint32_t>(micros / 1000000);
    const auto fraction = static_cast<uint32_t>(micros % 1000000);
    p = put_static(p, "             s  ");
    put_pair(p - 6, fraction % 100);
    put_pair(p - 8, fraction / 100 % 100);
    put_pair(p - 10, fraction / 10000);
    p[-11] = '.';
    char* q = p - 11;
    for (; whole >= 100; whole /= 100) {
        q -= 2;
        put_pair(q, whole % 100);
    }
    if (whole >= 10) put_pair(q - 2, whole);
    else q[-1] = static_cast<char>('0' + whole);
    if (last != nullptr) {
        last->micros = micros;
        std::memcpy(last->text, p - sizeof last->text, sizeof last->text);
    }
    return p;
}

// The servo's line when every number fits its column, as it does but for absurd values: the
// line's text with blank columns copied to p, the digits then written into the columns. The
// end, or nullptr (nothing written) otherwise.
char* put_servo_columns(char* p, const sim::TimelineRecord& r, double high, double period, double duty) {
    constexpr std::string_view kLine =
        "             s  servo   compare      high          us  period          ms  duty        %";
    constexpr size_t kStampEnd = 12;
    constexpr size_t kCompareEnd = 35;
    constexpr size_t kHighEnd = 50;
    constexpr size_t kPeriodEnd = 70;
    constexpr size_t kDutyEnd = 86;
    static_assert(kLine.size() == 88 && kLine.substr(kStampEnd, 3) == " s " && kLine.substr(kCompareEnd, 3) == "  h" &&
                  kLine.substr(kHighEnd, 3) == " us" && kLine.substr(kPeriodEnd, 3) == " ms" &&
                  kLine.substr(kDutyEnd) == " %");
    uint64_t micros = 0;
    if (!stamp_micros(r.at, micros) || !fits_column<6, kStampEnd>(micros)) return nullptr;
    const auto* compare_value = field(r, 0, "compare");
    const auto* compare_integer = compare_value != nullptr ? std::get_if<int64_t>(compare_value) : nullptr;
    const int64_t compare = compare_integer != nullptr ? *compare_integer : r.integer("compare");
    uint64_t high_scaled = 0;
    uint64_t period_scaled = 0;
    uint64_t duty_scaled = 0;
    if (compare < 0 || compare > 999 || !sim::fixed_scaled(high, 1, high_scaled) || !fits_column<1, 8>(high_scaled) ||
        !sim::fixed_scaled(period, 3, period_scaled) || !fits_column<3, 8>(period_scaled) ||
        !sim::fixed_scaled(duty, 2, duty_scaled) || !fits_column<2, 6>(duty_scaled))
        return nullptr;
    char* const line = p;
    std::memcpy(line, kLine.data(), kLine.size());
    auto c = static_cast<uint32_t>(compare);
    if (c >= 100) {
        put_pair(line + kCompareEnd - 2, c % 100);
        line[kCompareEnd - 3] = static_cast<char>('0' + c / 100);
    } else if (c >= 10) {
        put_pair(line + kCompareEnd - 2, c);
    } else {
        line[kCompareEnd - 1] = static_cast<char>('0' + c);
    }
    fill_column<6>(line + kStampEnd, micros);
    fill_column<1>(line + kHighEnd, high_scaled);
    fill_column<3>(line + kPeriodEnd, period_scaled);
    fill_column<2>(line + kDutyEnd, duty_scaled);
    return line + kLine.size();
}

// The servo's line, the most frequent one with numbers, at p: nullptr (nothing written) for
// values too large for it to hold.
[[gnu::noinline]] char* put_servo_line(char* p, const sim::TimelineRecord& r) {
    const double high = number_at(r, 1, "high_us");
    const double period = number_at(r, 2, "period_ms");
    const double duty = number_at(r, 3, "duty");
    if (char* const end = put_servo_columns(p, r, high, period, duty)) return end;
    constexpr double kMost = 1e9;  // "%.3f" of less is at most 15 bytes
    if (!(std::fabs(high) < kMost && std::fabs(period) < kMost && std::fabs(duty) < kMost)) return nullptr;
    // Each writer is given kFixedTextMax bytes of room, more than a line of such numbers takes.
    char line[256 + sim::kFixedTextMax];
    char* q = line;
    q = align_right(q, sim::put_seconds_6(q, r.at), 12);
    q = put_literal(q, " s  servo   compare ");
    q = align_right(q, std::to_chars(q, q + 24, r.integer("compare")).ptr, 3);
    q = put_literal(q, "  high ");
    q = align_right(q, sim::put_fixed(q, high, 1), 8);
    q = put_literal(q, " us  period ");
    q = align_right(q, sim::put_fixed(q, period, 3), 8);
    q = put_literal(q, " ms  duty ");
    q = align_right(q, sim::put_fixed(q, duty, 2), 6);
    q = put_literal(q, " %");
    const auto length = static_cast<size_t>(q - line);
    if (length > kFrequentLineMost) return nullptr;
    std::memcpy(p, line, length);
    return p + length;
}

// A bool field (or what integer() makes of another type) looked for first where the LED puts it.
[[gnu::always_inline]] inline bool flag_at(const sim::TimelineRecord& r, size_t at, std::string_view key) {
    if (const auto* v = field(r, at, key))
        if (const auto* b = std::get_if<bool>(v)) return *b;
    return r.integer(key) != 0;
}

[[gnu::always_inline]] inline std::string_view text_at(const sim::TimelineRecord& r, size_t at, std::string_view key) {
    if (const auto* v = field(r, at, key))
        if (const auto* s = std::get_if<std::string>(v)) return *s;
    return r.text_view(key);
}

// An LED's states as the timeline tells them, padded so that each is copied in one move of a size
// the compiler knows.
struct LedState {
    char text[24];
    size_t size;
};
constexpr LedState kLedStates[] = {{" lit", 4}, {" dark", 5}, {" dark (pin undriven)", 20}};

[[gnu::always_inline]] inline const LedState& led_state(const sim::TimelineRecord& r) {
    if (!flag_at(r, 2, "driven")) return kLedStates[2];
    return kLedStates[flag_at(r, 1, "lit") ? 0 : 1];
}

// The most a name or a cause may take for its line to be written at once.
constexpr size_t kTextMost = kFrequentLineMost - 64;

// Each kind's line in a function of its own, which the dispatch below calls last: a call that
// saves no registers for the others.
[[gnu::noinline]] char* put_led_line(char* p, const sim::TimelineRecord& r, StampColumn* last) {
    // The fields as the LED model lays them out, checked at once; another record by key.
    const sim::TimelineField* const f = r.fields.begin();
    const std::string* text = nullptr;
    const bool* lit = nullptr;
    const bool* driven = nullptr;
    if (r.fields.size() == 3 && sim::is_named(f[0].key, "name") && sim::is_named(f[1].key, "lit") &&
        sim::is_named(f[2].key, "driven")) {
        text = std::get_if<std::string>(&f[0].value);
        lit = std::get_if<bool>(&f[1].value);
        driven = std::get_if<bool>(&f[2].value);
    }
    const bool laid_out = text != nullptr && lit != nullptr && driven != nullptr;
    const std::string_view name = laid_out ? std::string_view(*text) : r.text_view("name");
    if (name.size() > kTextMost) return nullptr;
    const LedState& state = laid_out ? kLedStates[!*driven ? 2 : *lit ? 0 : 1] : led_state(r);
    p = put_stamp_column(p, r.at, last);
    if (p == nullptr) return nullptr;
    p = put_short(p, name);
    std::memcpy(p, state.text, sizeof state.text);
    return p + state.size;
}

[[gnu::noinline]] char* put_reset_line(char* p, const sim::TimelineRecord& r, StampColumn* last) {
    const std::string_view cause = text_at(r, 0, "cause");
    if (cause.size() > kTextMost) return nullptr;
    p = put_stamp_column(p, r.at, last);
    if (p == nullptr) return nullptr;
    p = put_static(p, "reset by ");
    return put_short(p, cause);
}

// "N MHz" of a clock of whole megahertz below a gigahertz, as the board's are, at p; nullptr for
// another value, which put_megahertz writes.
[[gnu::always_inline]] inline char* put_whole_megahertz(char* p, const sim::TimelineRecord& r, size_t at,
                                                        std::string_view key) {
    const auto* v = field(r, at, key);
    const auto* hz = v != nullptr ? std::get_if<int64_t>(v) : nullptr;
    if (hz == nullptr || *hz < 0 || *hz >= 1000000000 || *hz % 1000000 != 0) return nullptr;
    const auto mhz = static_cast<uint32_t>(*hz / 1000000);
    if (mhz >= 100) {
        *p++ = static_cast<char>('0' + mhz / 100);
        put_pair(p, mhz % 100);
        p += 2;
    } else if (mhz >= 10) {
        put_pair(p, mhz);
        p += 2;
    } else {
        *p++ = static_cast<char>('0' + mhz);
    }
    return put_static(p, " MHz");
}

// The clock tree's line, written at every boot, when every clock is whole megahertz; nullptr
// (with bytes perhaps written, but no line) otherwise.
[[gnu::noinline]] char* put_clock_line(char* p, const sim::TimelineRecord& r) {
    const std::string_view source = text_at(r, 6, "source");
    if (source.size() > 64) return nullptr;  // the rest of the line is under 200 bytes
    p = put_static(p, "clock tree after start-up: SYSCLK ");
    if ((p = put_whole_megahertz(p, r, 0, "sysclk_hz")) == nullptr) return nullptr;
    p = put_static(p, " (");
    p = put_short(p, source);
    p = put_static(p, "), HCLK ");
    if ((p = put_whole_megahertz(p, r, 1, "hclk_hz")) == nullptr) return nullptr;
    p = put_static(p, ", PCLK1 ");
    if ((p = put_whole_megahertz(p, r, 2, "pclk1_hz")) == nullptr) return nullptr;
    p = put_static(p, ", PCLK2 ");
    if ((p = put_whole_megahertz(p, r, 3, "pclk2_hz")) == nullptr) return nullptr;
    p = put_static(p, ", TIM3 ");
    if ((p = put_whole_megahertz(p, r, 4, "tim3_hz")) == nullptr) return nullptr;
    p = put_static(p, ", SysTick ");
    return put_whole_megahertz(p, r, 5, "systick_hz");
}

// At least two digits, in upper case: 10 gives "0A". A value above 0xFF keeps all its digits.
// to_chars writes lower-case letters, hence the conversion in the loop.
void put_hex2(std::string& out, uint64_t value) {
    char text[24];
    auto* const end = std::to_chars(text, text + sizeof text, value, 16).ptr;
    std::string_view digits(text, static_cast<size_t>(end - text));
    if (digits.size() < 2) out += '0';
    for (const char c : digits) out += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
}

void put_quoted(std::string& out, std::string_view bytes) {
    out += '"';
    // The bytes are taken as unsigned: where char is signed, a byte such as 0xE9 would otherwise
    // be negative, and %02X would print it as FFFFFFE9.
    for (const unsigned char c : bytes) {
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            // Backslash and quote are escaped too, so that a received backslash followed by n can
            // be told from a real LF, and the closing quote from one in the text.
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\x%02X", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// The receive state of an incomplete line.
void put_console_state(std::string& out, int64_t status) {
    // The low six bits hold the byte count and bit 0x40 says that a CR has come: 0x45 reads "5
    // bytes received, CR seen". With 0x40 alone the line is not called empty, but "0 bytes
    // received, CR seen".
    const int64_t n = status & 0x3F;
    if (n == 0 && !(status & 0x40)) {
        out += "empty";
        return;
    }
    put_integer(out, n);
    out += n == 1 ? " byte received" : " bytes received";
    if (status & 0x40) out += ", CR seen";
}

}  // namespace

std::string quoted(const std::string& bytes) {
    std::string out;
    put_quoted(out, bytes);
    return out;
}

std::string describe_unfinished_line(const sim::TimelineRecord& last) {
    std::string out;
    put_stamp(out, last);
    out += "serial  sent ";
    put_quoted(out, last.text_view("text"));
    out += " (no LF yet)";
    return out;
}

std::string describe(const sim::TimelineRecord& r) {
    std::string line;
    // The result can be ignored, because the buffer stays empty when it is false.
    describe(r, line);
    return line;
}

bool describe(const sim::TimelineRecord& r, std::string& out) {
    out.clear();
    return describe_into(r, out);
}

char* put_frequent_line(const sim::TimelineRecord& r, char* p, StampColumn* last) {
    const std::string_view kind = r.kind;
    if (sim::is_named(kind, "servo")) return put_servo_line(p, r);
    if (sim::is_named(kind, "led")) return put_led_line(p, r, last);
    if (sim::is_named(kind, "reset")) return put_reset_line(p, r, last);
    if (sim::is_named(kind, "clocks")) return put_clock_line(p, r);
    return nullptr;
}

namespace {
bool same_value(const sim::TimelineField::Value& a, const sim::TimelineField::Value& b) {
    if (a.index() != b.index()) return false;
    // The clocks' integers first, each a compare, not a visit of the variant.
    if (const auto* x = std::get_if<int64_t>(&a)) return *x == *std::get_if<int64_t>(&b);
    return a == b;
}

bool same_fields(const sim::TimelineFields& a, const sim::TimelineFields& b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const sim::TimelineField* x = a.begin();
    const sim::TimelineField* y = b.begin();
    for (size_t i = 0; i < n; ++i) {
        // The keys are literals: the same text is usually the same pointer.
        const bool same_key =
            (x[i].key.data() == y[i].key.data() && x[i].key.size() == y[i].key.size()) || x[i].key == y[i].key;
        if (!same_key || !same_value(x[i].value, y[i].value)) return false;
    }
    return true;
}
}  // namespace

char* FrequentLines::put_clock_tree(const sim::TimelineRecord& r, char* p) {
    if (!clock_line_.empty() && same_fields(r.fields, clock_fields_)) {
        std::memcpy(p, clock_line_.data(), clock_line_.size());
        return p + clock_line_.size();
    }
    char* const end = put_frequent_line(r, p);
    if (end == nullptr) return nullptr;
    clock_fields_ = r.fields;
    clock_line_.assign(p, end);
    return end;
}

bool describe_into(const sim::TimelineRecord& r, std::string& out) {
    const size_t start = out.size();
    out.resize(start + kFrequentLineMost);
    if (const char* const end = put_frequent_line(r, out.data() + start)) {
        out.resize(static_cast<size_t>(end - out.data()));
        return true;
    }
    out.resize(start);
    // The long way, for what put_frequent_line leaves: other kinds, and values too wide for it.
    const std::string_view kind = r.kind;
    if (kind == "clocks") {
        out += "clock tree after start-up: SYSCLK ";
        put_megahertz(out, r.integer("sysclk_hz"));
        out += " (";
        out += r.text_view("source");
        out += "), HCLK ";
        put_megahertz(out, r.integer("hclk_hz"));
        out += ", PCLK1 ";
        put_megahertz(out, r.integer("pclk1_hz"));
        out += ", PCLK2 ";
        put_megahertz(out, r.integer("pclk2_hz"));
        out += ", TIM3 ";
        put_megahertz(out, r.integer("tim3_hz"));
        out += ", SysTick ";
        put_megahertz(out, r.integer("systick_hz"));
    } else if (kind == "servo") {
        put_stamp(out, r);
        out += "servo   compare ";
        put_integer(out, r.integer("compare"), 3);
        out += "  high ";
        put_fixed(out, r.number("high_us"), 1, 8);
        out += " us  period ";
        put_fixed(out, r.number("period_ms"), 3, 8);
        out += " ms  duty ";
        put_fixed(out, r.number("duty"), 2, 6);
        out += " %";
    } else if (kind == "led") {
        put_stamp(out, r);
        out += r.text_view("name");
        const LedState& state = led_state(r);
        out.append(state.text, state.size);
    } else if (kind == "key") {
        put_stamp(out, r);
        out += "key ";
        out += r.text_view("name");
        out += r.integer("pressed") ? " pressed" : " released";
        if (r.integer("bounce") > 0) {
            out += " (bouncing, ";
            put_integer(out, r.integer("bounce"));
            out += " edges)";
        }
    } else if (kind == "serial_tx") {
        if (r.integer("byte") != '\n') return false;
        put_stamp(out, r);
        out += "serial  sent ";
        put_quoted(out, r.text_view("text"));
    } else if (kind == "console") {
        put_stamp(out, r);
        out += "console status 0x";
        put_hex2(out, static_cast<uint64_t>(r.integer("status")));
        out += "  ";
        if (r.integer("complete")) {
            out += "line complete: ";
            put_quoted(out, r.text_view("line"));
        } else {
            put_console_state(out, r.integer("status"));
        }
    } else if (kind == "pty") {
        out += "serial line on ";
        out += r.text_view("path");
        out += " (attach a terminal: picocom -b ";
        put_integer(out, r.integer("baud"));
        out += ' ';
        out += r.text_view("path");
        out += ')';
    } else if (kind == "web") {
        out += "board view on ";
        out += r.text_view("url");
    } else if (kind == "gdb") {
        out += "gdb remote on ";
        out += r.text_view("address");
        out += ':';
        put_integer(out, r.integer("port"));
        out += " (attach: gdb-multiarch IMAGE.elf -ex 'target remote :";
        put_integer(out, r.integer("port"));
        out += "')";
    } else if (kind == "expect") {
        // A failed check is told on stderr, with its reason.
        if (r.integer("passed") == 0) return false;
        put_stamp(out, r);
        if (r.text_view("check") == "until") {
            out += "run ended by until '";
            out += r.text_view("pattern");
            out += '\'';
        } else {
            out += "check passed: ";
            out += r.text_view("check");
            out += " '";
            out += r.text_view("pattern");
            out += "' (";
            out += r.text_view("origin");
            out += ')';
        }
    } else if (kind == "reset") {
        put_stamp(out, r);
        out += "reset by ";
        out += r.text_view("cause");
    } else if (kind == "stuck") {
        put_stamp(out, r);
        out += "core in an endless loop in ";
        out += r.text_view("where");
    } else if (kind == "fault") {
        // The ARM back end: a fault the image does not handle, with the core's registers.
        put_stamp(out, r);
        out += "fault   ";
        out += r.text_view("exception");
        out += ": ";
        out += r.text_view("cause");
        char regs[64];
        for (const char* name : {"pc", "lr", "sp", "xpsr", "r0", "r1", "r2", "r3", "r12", "cfsr", "hfsr", "bfar"}) {
            std::snprintf(regs, sizeof regs, "%s %s 0x%08llX", name == std::string_view("pc") ? "," : "", name,
                          static_cast<unsigned long long>(r.integer(name)));
            out += regs;
        }
        if (r.find("where") != nullptr) {
            out += " in ";
            out += r.text_view("where");
        }
    } else if (kind == "access" || kind == "warning") {
        put_stamp(out, r);
        out += r.text_view("what");
    } else {
        return false;
    }
    return true;
}

}  // namespace servo_sim
