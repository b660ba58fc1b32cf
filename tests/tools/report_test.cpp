// The timeline's lines of the frequent records, each written straight into a buffer, against the
// printf formats they stand for: the usual values, and values too large for the short path.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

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

TEST(TimelineLine, LedTellsItsState) {
    struct Case {
        bool lit, driven;
        const char* state;
    };
    for (const Case& c : {Case{true, true, "lit"}, Case{false, true, "dark"}, Case{false, false, "dark (pin undriven)"},
                          Case{true, false, "dark (pin undriven)"}}) {
        const TimelineRecord r{sim::seconds(0.057979), "led", {{"name", std::string("LED_PD2")}, {"lit", c.lit},
                                                               {"driven", c.driven}}};
        EXPECT_EQ(servo_sim::describe(r), std::string("    0.057979 s  LED_PD2 ") + c.state);
    }
}

}  // namespace
