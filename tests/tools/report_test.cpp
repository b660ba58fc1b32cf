// The timeline's lines of the frequent records, each written straight into a buffer, against the
// printf formats they stand for: the usual values, and values too large for the short path.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "report.h"

namespace {

using sim::TimelineRecord;

struct ServoCase {
    sim::Ticks at;
    int64_t compare;
    double high_us, period_ms, duty;
};

// The record the servo model makes of a case, and the line printf makes of it.
TimelineRecord servo_record(const ServoCase& c) {
    return {c.at, "servo", {{"compare", c.compare}, {"high_us", c.high_us}, {"period_ms", c.period_ms},
                            {"duty", c.duty}, {"held", std::string()}}};
}
std::string printf_servo_line(const ServoCase& c) {
    char line[2048];
    std::snprintf(line, sizeof line, "%12.6f s  servo   compare %3lld  high %8.1f us  period %8.3f ms  duty %6.2f %%",
                  sim::to_seconds(c.at), static_cast<long long>(c.compare), c.high_us, c.period_ms, c.duty);
    return line;
}

TEST(TimelineLine, ServoIsItsPrintfFormat) {
    constexpr double kHuge = 1e300;
    const ServoCase cases[] = {
        {sim::seconds(0.018038), 5, 173.68055555555554, 17.403, 0.9998},
        {sim::seconds(3599.9), 20, 694.7222222222222, 17.4034722, 3.99},
        {0, 0, 0.0, 0.0, 0.0},
        {sim::seconds(1.0e7), 12345, 0.25, 0.0005, 0.125},             // ties, a wide compare and stamp
        {sim::seconds(2.5), -3, 99999999.96, 999999999.9, 100.0},       // widths overflowed
        {sim::seconds(2.5), 7, kHuge, 17.4, 1.0},                       // the long way
        {sim::seconds(2.5), 7, -0.04, -kHuge, std::numeric_limits<double>::infinity()},
    };
    for (const ServoCase& c : cases) {
        const TimelineRecord r = servo_record(c);
        const std::string want = printf_servo_line(c);
        EXPECT_EQ(servo_sim::describe(r), want) << c.high_us << " " << c.period_ms << " " << c.duty;
        // Appended after what is there, as the output's block has it.
        std::string line = "before\n";
        ASSERT_TRUE(servo_sim::describe_into(r, line));
        EXPECT_EQ(line, "before\n" + want);
    }
}

// The columns the servo's line is written into, at the edges of each: a number that just fits,
// one that rounds up out of it, and the half microsecond of a stamp.
TEST(TimelineLine, ServoColumnsAtTheirEdges) {
    const ServoCase cases[] = {
        {sim::seconds(99999.999999), 999, 999999.94, 9999.9994, 999.994},
        {sim::seconds(99999.9999996), 1000, 999999.96, 9999.9996, 999.996},
        {sim::micros(1234567) + sim::kTicksPerSecond / 2000000, 0, 0.04, 0.0004, 0.004},
        {sim::micros(7) + sim::kTicksPerSecond / 2000000 + 1, 100, 10.0, 100.0, 10.0},
        {sim::micros(7) + sim::kTicksPerSecond / 2000000 - 1, 99, 9.95, 9.9995, 9.995},
    };
    for (const ServoCase& c : cases) EXPECT_EQ(servo_sim::describe(servo_record(c)), printf_servo_line(c));
    // Exact half microseconds, which printf rounds as the double of the time lies, up or down.
    std::string line;
    for (sim::Ticks micros = 0; micros < 4'000'000'000; micros = micros * 3 + 7919) {
        const sim::Ticks at = micros * (sim::kTicksPerSecond / 1000000) + sim::kTicksPerSecond / 2000000;
        const ServoCase c{at, 5, 1.0, 20.0, 5.0};
        ASSERT_TRUE(servo_sim::describe(servo_record(c), line));
        EXPECT_EQ(line, printf_servo_line(c)) << at;
    }
}

// The servo's records as the model makes them from tick counts, over the range of compares and
// stamps of a long sweep, against printf.
TEST(TimelineLine, ServoSweepIsItsPrintfFormat) {
    std::string line;
    for (int64_t compare = 0; compare < 1000; compare += 7) {
        const sim::Ticks length = sim::millis(20) + static_cast<sim::Ticks>(compare) * 13;
        const sim::Ticks high = sim::micros(500) + static_cast<sim::Ticks>(compare) * 1151;
        const sim::Ticks at = static_cast<sim::Ticks>(compare) * 4'147'200'577;  // up to an hour, odd offsets
        const ServoCase c{at, compare, sim::to_micros(high), sim::to_micros(length) / 1000.0,
                          100.0 * static_cast<double>(high) / static_cast<double>(length)};
        ASSERT_TRUE(servo_sim::describe(servo_record(c), line));
        EXPECT_EQ(line, printf_servo_line(c)) << compare;
    }
}

std::string printf_stamped(sim::Ticks at, const std::string& text) {
    char line[4096];
    std::snprintf(line, sizeof line, "%12.6f s  %s", sim::to_seconds(at), text.c_str());
    return line;
}

// An LED's line from the record the model makes, and from records laid out otherwise (fields in
// another order, integers for the states, a name too long for the short path, a time too wide
// for the column), against printf.
TEST(TimelineLine, LedTellsItsState) {
    struct Case {
        bool lit, driven;
        const char* state;
    };
    const std::string long_name(500, 'L');
    for (const Case& c : {Case{true, true, "lit"}, Case{false, true, "dark"}, Case{false, false, "dark (pin undriven)"},
                          Case{true, false, "dark (pin undriven)"}}) {
        for (const sim::Ticks at : {sim::seconds(0.057979), sim::seconds(3599.9999996), sim::seconds(1.0e7)}) {
            const std::string want = printf_stamped(at, std::string("LED_PD2 ") + c.state);
            const TimelineRecord r{at, "led", {{"name", std::string("LED_PD2")}, {"lit", c.lit}, {"driven", c.driven}}};
            EXPECT_EQ(servo_sim::describe(r), want);
            const TimelineRecord reordered{
                at, "led", {{"driven", int64_t{c.driven}}, {"name", std::string("LED_PD2")}, {"lit", int64_t{c.lit}}}};
            EXPECT_EQ(servo_sim::describe(reordered), want);
            const TimelineRecord named{at, "led", {{"name", long_name}, {"lit", c.lit}, {"driven", c.driven}}};
            EXPECT_EQ(servo_sim::describe(named), printf_stamped(at, long_name + " " + c.state));
        }
    }
}

TEST(TimelineLine, ResetTellsItsCause) {
    const std::string long_cause(500, 'C');
    const sim::Ticks half_micro = sim::micros(7) + sim::kTicksPerSecond / 2000000;
    for (const sim::Ticks at : {sim::seconds(1.000719), half_micro, sim::seconds(2e5)})
        for (const std::string& cause : {std::string("IWDG"), std::string("software"), std::string(), long_cause})
            EXPECT_EQ(servo_sim::describe({at, "reset", {{"cause", cause}}}), printf_stamped(at, "reset by " + cause));
}

// A run's LED and reset lines one after the other, the time column kept from line to line: the
// same microsecond from another tick, the next one, an earlier one, a half microsecond either
// way, a time too wide for the column, and the same seconds with other microseconds.
TEST(TimelineLine, AKeptTimeColumnIsTheLinesOwn) {
    constexpr sim::Ticks kMicro = sim::kTicksPerSecond / 1000000;
    const sim::Ticks t = sim::seconds(1.000719);
    const sim::Ticks times[] = {t,         t,          t + 1,      t + kMicro, t,          t + kMicro / 2,
                                t + kMicro / 2 - 1,     sim::seconds(2e5),      sim::seconds(2e5), t,
                                t + 1000 * kMicro,      sim::seconds(2.000719), 0,          0};
    servo_sim::FrequentLines lines;
    for (size_t i = 0; i < std::size(times); ++i) {
        const TimelineRecord r = i % 3 == 2 ? TimelineRecord{times[i], "reset", {{"cause", std::string("IWDG")}}}
                                            : TimelineRecord{times[i], "led", {{"name", std::string("LED_PA8")},
                                                                               {"lit", i % 2 == 0}, {"driven", true}}};
        char text[servo_sim::kFrequentLineMost];
        char* const end = lines.put(r, text);
        if (end == nullptr) {
            EXPECT_GE(times[i], sim::seconds(1e5)) << i;  // only the time too wide goes the long way
            continue;
        }
        EXPECT_EQ(std::string(text + 0, end), servo_sim::describe(r)) << i;
        EXPECT_EQ(std::string(text + 0, end).substr(0, 16), printf_stamped(times[i], "")) << i;
    }
}

struct ClockCase {
    sim::TimelineField::Value sysclk, hclk, pclk1, pclk2, tim3, systick;
    std::string source;
};

TimelineRecord clock_record(const ClockCase& c) {
    return {sim::seconds(0.0006), "clocks", {{"sysclk_hz", c.sysclk}, {"hclk_hz", c.hclk}, {"pclk1_hz", c.pclk1},
                                             {"pclk2_hz", c.pclk2}, {"tim3_hz", c.tim3}, {"systick_hz", c.systick},
                                             {"source", c.source}}};
}

std::string printf_megahertz(const sim::TimelineField::Value& v) {
    char text[64];
    if (const auto* hz = std::get_if<int64_t>(&v); hz != nullptr && *hz % 1000000 == 0)
        std::snprintf(text, sizeof text, "%lld MHz", static_cast<long long>(*hz / 1000000));
    else
        std::snprintf(text, sizeof text, "%.3f MHz",
                      (std::holds_alternative<double>(v) ? std::get<double>(v)
                                                        : static_cast<double>(std::get<int64_t>(v))) / 1e6);
    return text;
}

std::string printf_clock_line(const ClockCase& c) {
    return "clock tree after start-up: SYSCLK " + printf_megahertz(c.sysclk) + " (" + c.source + "), HCLK " +
           printf_megahertz(c.hclk) + ", PCLK1 " + printf_megahertz(c.pclk1) + ", PCLK2 " + printf_megahertz(c.pclk2) +
           ", TIM3 " + printf_megahertz(c.tim3) + ", SysTick " + printf_megahertz(c.systick);
}

// Made when a test asks: the values hold strings, whose construction may throw.
std::vector<ClockCase> clock_cases() {
    constexpr int64_t kMhz = 1000000;  // int64_t fields: the variant's integer
    return {
        {72 * kMhz, 72 * kMhz, 36 * kMhz, 72 * kMhz, 72 * kMhz, 9 * kMhz, "PLL"},
        {8 * kMhz, 8 * kMhz, 8 * kMhz, 8 * kMhz, 8 * kMhz, 1 * kMhz, "HSI"},
        {8 * kMhz, 8 * kMhz, 8 * kMhz, 8 * kMhz, 8 * kMhz, 1 * kMhz, "HSE"},
        {8 * kMhz, 8 * kMhz, 8 * kMhz, 8 * kMhz, 8 * kMhz, kMhz / 2, "HSE"},
        {128 * kMhz, 999 * kMhz, 1000 * kMhz, int64_t{0}, 4 * kMhz, 1125000.5, "PLL"},
        {72 * kMhz, 72 * kMhz, 36 * kMhz, 72 * kMhz, 72 * kMhz, 9 * kMhz, std::string(100, 'S')},
    };
}

TEST(TimelineLine, ClockTreeIsItsPrintfFormat) {
    for (const ClockCase& c : clock_cases()) EXPECT_EQ(servo_sim::describe(clock_record(c)), printf_clock_line(c));
}

// A run's lines one after the other: the clock tree's kept line is the one of the record at
// hand, through a change of any clock or of the source, and back; the other kinds pass through.
TEST(TimelineLine, AKeptClockLineFollowsItsRecord) {
    const std::vector<ClockCase> cases = clock_cases();
    servo_sim::FrequentLines lines;
    const size_t order[] = {0, 0, 1, 2, 3, 3, 0, 4, 4, 5, 0, 0};
    for (const size_t i : order) {
        const TimelineRecord r = clock_record(cases[i]);
        char text[servo_sim::kFrequentLineMost];
        char* const end = lines.put(r, text);
        const std::string want = printf_clock_line(cases[i]);
        if (end == nullptr) {
            // Not one for the short path: described the long way, and the kept line stays.
            EXPECT_EQ(servo_sim::describe(r), want) << i;
            continue;
        }
        EXPECT_EQ(std::string(text + 0, end), want) << i;
        const TimelineRecord led{sim::seconds(1.5), "led", {{"name", std::string("LED_PA8")}, {"lit", true},
                                                            {"driven", true}}};
        char* const led_end = lines.put(led, text);
        ASSERT_NE(led_end, nullptr);
        EXPECT_EQ(std::string(text + 0, led_end), servo_sim::describe(led));
    }
}

}  // namespace
