// The timeline's formatting, four ways: the simulator's own integer paths (time, the timeline's
// fixed-point numbers, the JSON numbers), std::to_chars, the fmt library, and the C library's
// printf they replaced. Each is checked to give the same text first, then timed on the values a
// long sweep prints.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/time.h"
#include "trace/timeline.h"

namespace {

// Record times of an hour-long sweep: the servo's steps 0.3 s apart, at odd tick offsets.
std::vector<sim::Ticks> stamps() {
    std::vector<sim::Ticks> out;
    // The 4007 extra ticks keep the stamps from repeating the same fraction at every step, so the
    // microsecond digits vary and rounding is exercised. At just over 0.3 s a step, the hour gives
    // fewer than 12000 values.
    for (sim::Ticks t = 257986 * 1152; t < sim::seconds(3600.0); t += sim::millis(300) + 4007) out.push_back(t);
    return out;
}

// Works from the tick count itself, while the printf and fmt versions first convert to seconds in
// a double; the texts must still agree to the last digit.
std::string ours_stamp(sim::Ticks t) {
    char text[sim::kSecondsTextMax];
    return {text, sim::put_seconds_6(text, t)};
}
std::string printf_stamp(sim::Ticks t) {
    char text[64];
    // snprintf returns the length without the terminator, which is exactly the count the string
    // constructor needs.
    return {text, static_cast<size_t>(std::snprintf(text, sizeof text, "%.6f", sim::to_seconds(t)))};
}
std::string fmt_stamp(sim::Ticks t) {
    char text[64];
    return {text, fmt::format_to(text, "{:.6f}", sim::to_seconds(t))};
}

// The JSON numbers: "%.9g".
std::string ours_number(double v) {
    char text[sim::kFixedTextMax];
    return {text, sim::put_general_9(text, v)};
}
std::string to_chars_number(double v) {
    char text[64];
    // to_chars writes no terminator, so the string is built from the start of the buffer and the
    // returned end pointer.
    return {text, std::to_chars(text, text + sizeof text, v, std::chars_format::general, 9).ptr};
}
std::string printf_number(double v) {
    char text[64];
    return {text, static_cast<size_t>(std::snprintf(text, sizeof text, "%.9g", v))};
}
std::string fmt_number(double v) {
    char text[64];
    return {text, fmt::format_to(text, "{:.9g}", v)};
}

// The timeline's numbers: "%.2f" (the servo's duty).
std::string ours_fixed(double v) {
    char text[sim::kFixedTextMax];
    return {text, sim::put_fixed(text, v, 2)};
}
std::string to_chars_fixed(double v) {
    // Fixed notation spells out every integer digit: the largest double takes 309, plus sign,
    // point and two decimals, so 400 characters hold any finite value.
    char text[400];
    return {text, std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 2).ptr};
}
std::string printf_fixed(double v) {
    char text[400];
    return {text, static_cast<size_t>(std::snprintf(text, sizeof text, "%.2f", v))};
}
std::string fmt_fixed(double v) {
    char text[400];
    return {text, fmt::format_to(text, "{:.2f}", v)};
}

// A servo record's numbers: high time in microseconds, period in milliseconds, duty in percent.
std::vector<double> numbers() {
    std::vector<double> out;
    // One compare count lasts 2501 cycles of 72 MHz, so compare 1 is high for about 34.736 us. The
    // period is 501 counts, about 17.4028 ms, the same in each round. Duty runs from about 0.20 %
    // to 7.98 %, and the 40 rounds give 120 values.
    for (int compare = 1; compare <= 40; ++compare) {
        const sim::Ticks high = sim::cycles_to_ticks(static_cast<uint64_t>(compare) * 2501, 72000000);
        const sim::Ticks period = sim::cycles_to_ticks(501ull * 2501, 72000000);
        out.push_back(sim::to_micros(high));
        out.push_back(sim::to_micros(period) / 1000.0);
        out.push_back(100.0 * static_cast<double>(high) / static_cast<double>(period));
    }
    return out;
}

// Compares whole strings, so a differing digit, exponent form or trailing zero counts as a
// mismatch. Both formatters must have the same function type, since F is deduced from each.
template <class Value, class F>
void check_same(const std::vector<Value>& values, F reference, F candidate, const char* what) {
    for (const Value& v : values)
        if (reference(v) != candidate(v)) {
            std::fprintf(stderr, "format_bench: %s gives '%s' where printf gives '%s'\n", what, candidate(v).c_str(),
                         reference(v).c_str());
            // The first mismatch ends the whole benchmark process, so no timings are reported for
            // formatters that disagree.
            std::exit(1);
        }
}

// Calls the formatter through a pointer, so each way pays the same call and the same std::string
// construction on top of its formatting.
template <class Value>
void run(benchmark::State& state, const std::vector<Value>& values, std::string (*format)(Value)) {
    // The summed lengths give each result a use, so the formatting cannot be dropped as dead code.
    size_t bytes = 0;
    for (auto _ : state)
        for (const Value& v : values) bytes += format(v).size();
    benchmark::DoNotOptimize(bytes);
    // One iteration formats the whole vector, so the item rate is per number, not per pass.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

void BM_TimeStamp(benchmark::State& state) {
    static const auto values = stamps();
    // The library may enter this function several times; the static makes the comparison run once,
    // before the first timed loop, and covers every way whichever argument was chosen. It must
    // follow values, which it reads.
    static const bool checked = [] {
        check_same<sim::Ticks>(values, printf_stamp, ours_stamp, "the integer time");
        check_same<sim::Ticks>(values, printf_stamp, fmt_stamp, "fmt");
        return true;
    }();
    (void)checked;
    // The benchmark argument indexes this table, so its order must match the argument's name and
    // its size the inclusive DenseRange below.
    std::string (*const ways[])(sim::Ticks) = {ours_stamp, fmt_stamp, printf_stamp};
    run(state, values, ways[state.range(0)]);
}
BENCHMARK(BM_TimeStamp)->ArgName("ours0_fmt1_printf2")->DenseRange(0, 2);

void BM_Number(benchmark::State& state) {
    static const auto values = numbers();
    static const bool checked = [] {
        check_same<double>(values, printf_number, ours_number, "the integer path");
        check_same<double>(values, printf_number, to_chars_number, "std::to_chars");
        check_same<double>(values, printf_number, fmt_number, "fmt");
        return true;
    }();
    (void)checked;
    std::string (*const ways[])(double) = {ours_number, to_chars_number, fmt_number, printf_number};
    run(state, values, ways[state.range(0)]);
}
BENCHMARK(BM_Number)->ArgName("ours0_tochars1_fmt2_printf3")->DenseRange(0, 3);

// Formats the same 120 values as BM_Number, but with two decimals, where the digits after the
// point are fixed and trailing zeros stay.
void BM_Fixed(benchmark::State& state) {
    static const auto values = numbers();
    static const bool checked = [] {
        check_same<double>(values, printf_fixed, ours_fixed, "the integer path");
        check_same<double>(values, printf_fixed, to_chars_fixed, "std::to_chars");
        check_same<double>(values, printf_fixed, fmt_fixed, "fmt");
        return true;
    }();
    (void)checked;
    std::string (*const ways[])(double) = {ours_fixed, to_chars_fixed, fmt_fixed, printf_fixed};
    run(state, values, ways[state.range(0)]);
}
BENCHMARK(BM_Fixed)->ArgName("ours0_tochars1_fmt2_printf3")->DenseRange(0, 3);

}  // namespace
