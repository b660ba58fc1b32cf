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
        const TimelineRecord r{c.at, "servo", {{"compare", c.compare}, {"high_us", c.high_us},
                                               {"period_ms", c.period_ms}, {"duty", c.duty}, {"held", std::string()}}};
        char want[2048];
        std::snprintf(want, sizeof want, "%12.6f s  servo   compare %3lld  high %8.1f us  period %8.3f ms  duty %6.2f %%",
                      sim::to_seconds(c.at), static_cast<long long>(c.compare), c.high_us, c.period_ms, c.duty);
        EXPECT_EQ(servo_sim::describe(r), want) << c.high_us << " " << c.period_ms << " " << c.duty;
        // Appended after what is there, as the output's block has it.
        std::string line = "before\n";
        ASSERT_TRUE(servo_sim::describe_into(r, line));
        EXPECT_EQ(line, "before\n" + std::string(want));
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
