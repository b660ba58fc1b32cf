// The checks of a run on hand-made records: how a pattern's values compare with a record's
// fields, which event a failure names as the nearest, the order and fields of the outcomes, and
// the exit status a fault gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect.h"

namespace {

using servo_sim::CheckKind;
using servo_sim::Checks;
using servo_sim::parse_pattern;
using servo_sim::Pattern;
using sim::TimelineRecord;

// EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
// void. A text that does not parse therefore marks the test failed, with the parser's error, and
// the caller goes on with a default Pattern.
Pattern pattern(const std::string& text) {
    std::string error;
    auto p = parse_pattern(text, &error);
    EXPECT_TRUE(p.has_value()) << text << ": " << error;
    return p.value_or(Pattern{});
}

// `held` is stored as an empty string, not left out, so a pattern can ask for held="" and failure
// messages list the field.
TimelineRecord servo(double t, int64_t compare, double high_us) {
    return {sim::seconds(t), "servo", {{"compare", compare}, {"high_us", high_us}, {"held", std::string()}}};
}

struct MatchCase {
    const char* pattern;
    TimelineRecord record;
    bool matches;
};

class PatternMatch : public testing::TestWithParam<MatchCase> {};

// A pattern matches when its mismatch count is zero. The pattern text is streamed so that a
// failing case can be told from the others.
TEST_P(PatternMatch, ComparesFieldsAsTheirJsonValues) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(servo_sim::mismatches(pattern(c.pattern), c.record) == 0, c.matches) << c.pattern;
}

std::vector<MatchCase> match_cases() {
    // The digits of high_us matter: at six decimals the value is 173.680556, which matches, while
    // the full 173.68055555555554 does not. It lies about 0.00056 from 173.68, so a tolerance of
    // 0.001 takes it in and 0.0005 does not. Likewise compare=5 is exactly 10 away from -5, just
    // beyond 9.999.
    const TimelineRecord kServo = servo(0.5, 5, 173.68055555555554);
    const TimelineRecord kLine{0, "serial_line", {{"text", std::string("ready\xE9")}}};
    const TimelineRecord kLed{0, "led", {{"name", std::string("LED_PD2")}, {"lit", true}}};
    return {MatchCase{"servo compare=5", kServo, true},
            MatchCase{"servo compare=5.0", kServo, true},  // one JSON number
            MatchCase{"servo compare=5e0", kServo, true},
            MatchCase{"servo compare=\"5\"", kServo, false},  // a string is not a number
            MatchCase{"servo compare=true", kServo, false},
            MatchCase{"servo high_us=173.680556", kServo, true},  // as the JSON event prints it
            MatchCase{"servo high_us=173.68055555555554", kServo, false},
            MatchCase{"servo high_us=173.68~0.001", kServo, true},
            MatchCase{"servo high_us=173.68~0.0005", kServo, false},
            MatchCase{"servo compare=4~1", kServo, true},  // the tolerance is inclusive
            MatchCase{"servo compare=-5~9.999", kServo, false},
            MatchCase{"servo held=\"\"", kServo, true},
            MatchCase{"servo angle=0", kServo, false},  // no such field
            MatchCase{"servo", kServo, true},
            MatchCase{"serial_line text=\"ready\\u00e9\"", kLine, true},  // a byte, as the events escape it
            MatchCase{"serial_line text=\"ready\"", kLine, false},
            MatchCase{"led name=LED_PD2 lit=true", kLed, true},  // a bare word is a string
            MatchCase{"led name=\"LED_PD2\" lit=false", kLed, false},
            MatchCase{"led lit=1", kLed, false}};
}

INSTANTIATE_TEST_SUITE_P(Values, PatternMatch, testing::ValuesIn(match_cases()));

TEST(Checks, AFailureNamesTheNearestEventByFieldsThenTimeThenValue) {
    Checks checks;
    // The window closes at 1.0 s, so the only record with compare=20, at 1.2 s, comes too late and
    // the check fails.
    checks.add(CheckKind::expect, pattern("servo compare=20 @1.0"), "--expect");
    // With no window all four records are candidates, and compare differs from 12 by 7, 2, 3 and 8
    // in turn, which makes the record at 0.4 s the nearest.
    checks.add(CheckKind::expect, pattern("servo compare=12"), "--expect");
    for (const auto& r : {servo(0.1, 5, 0), servo(0.4, 10, 0), servo(0.7, 15, 0), servo(1.2, 20, 0)}) checks.observe(r);
    checks.finish(sim::seconds(1.5));
    const auto messages = checks.failure_messages();
    ASSERT_EQ(messages.size(), 2u);
    // Right fields after the window beat wrong ones inside it.
    EXPECT_NE(messages[0].find("expect 'servo compare=20 @1.0' (--expect) failed: no matching event by 1.000000 s; "
                               "nearest: servo at 1.200000 s, after the window"),
              std::string::npos)
        << messages[0];
    // All miss one field, inside the window: the closest value.
    EXPECT_NE(messages[1].find("nearest: servo at 0.400000 s (compare=10 where 12 is wanted)"), std::string::npos)
        << messages[1];
}

TEST(Checks, OutcomesComeInTheOrderDecidedWithTheirFields) {
    Checks checks;
    // No reset is ever observed, so this check stays open until finish() and its outcome comes
    // third although it was added first.
    checks.add(CheckKind::forbid, pattern("reset"), "--forbid");
    checks.add(CheckKind::expect, pattern("servo compare=10"), "s.yaml:4");
    checks.add(CheckKind::forbid, pattern("servo compare=5 @0.2..0.3"), "--forbid");
    checks.add(CheckKind::until, pattern("servo compare=15"), "--until");
    // observe() returns true only for the record that meets the until pattern: neither the forbid
    // that fails here nor the expect that passes next ends the run.
    EXPECT_FALSE(checks.observe(servo(0.25, 5, 0)));
    EXPECT_FALSE(checks.observe(servo(0.4, 10, 0)));
    EXPECT_TRUE(checks.observe(servo(0.7, 15, 0)));
    EXPECT_EQ(checks.ended_by_until(), sim::seconds(0.7));
    checks.finish(sim::seconds(0.7));

    const auto records = checks.outcome_records();
    ASSERT_EQ(records.size(), 4u);
    // The whole line is compared, so key order and number formats count: nine decimals in `t`, six
    // in the message. The quotes of the empty `held` are escaped because the message is itself a
    // JSON string.
    EXPECT_EQ(sim::to_json(records[0]),
              "{\"t\":0.250000000,\"event\":\"expect\",\"check\":\"forbid\",\"pattern\":\"servo compare=5 @0.2..0.3\","
              "\"origin\":\"--forbid\",\"passed\":false,\"message\":\"forbid 'servo compare=5 @0.2..0.3' (--forbid) "
              "failed: servo at 0.250000 s (compare=5 high_us=0 held=\\\"\\\")\"}");
    EXPECT_EQ(records[1].text("origin"), "s.yaml:4");
    EXPECT_EQ(records[1].at, sim::seconds(0.4));
    EXPECT_EQ(records[2].text("check"), "forbid");  // passed at the end of the run
    EXPECT_EQ(records[2].integer("passed"), 1);
    EXPECT_EQ(records[3].text("check"), "until");
    // One failed forbid is enough for status 1, though the other three checks passed.
    EXPECT_EQ(checks.exit_status(), 1);
}

// Runs all four combinations: a fault gives 3 even when a check failed too, and without one a
// failed check gives 1 and a clean run 0.
TEST(Checks, AFaultGivesExitStatusThreeWhateverTheChecks) {
    for (const bool check_fails : {false, true}) {
        for (const bool faulted : {false, true}) {
            Checks checks;
            checks.add(CheckKind::expect, pattern(check_fails ? "servo compare=99" : "servo"), "--expect");
            checks.observe(servo(0.1, 5, 0));
            // As the ARM back end reports a fault the image does not handle.
            if (faulted) checks.observe({sim::seconds(0.2), "fault", {{"pc", int64_t{0x08000100}}}});
            checks.finish(sim::seconds(0.3));
            EXPECT_EQ(checks.fault_seen(), faulted);
            EXPECT_EQ(checks.exit_status(), faulted ? 3 : check_fails ? 1 : 0);
        }
    }
}

TEST(Checks, AWaitForFailsWhenItTimesOutAndNotAfterItMatched) {
    Checks checks;
    // add() returns the check's index, which time_out() and operator[] take.
    const size_t late = checks.add(CheckKind::wait_for, pattern("serial_line text=\"ready\""), "s.yaml:2");
    const size_t early = checks.add(CheckKind::wait_for, pattern("key"), "s.yaml:5");
    checks.observe({sim::seconds(0.1), "key", {{"name", std::string("PA0")}, {"pressed", true}}});
    // This check already matched at 0.1 s, so its timeout at 0.2 s must leave it passed.
    checks.time_out(early, sim::seconds(0.2));
    checks.time_out(late, sim::seconds(0.2));
    checks.finish(sim::seconds(1));
    EXPECT_EQ(checks[early].state, servo_sim::Check::State::passed);
    // finish() must not report the timed-out check a second time.
    ASSERT_EQ(checks.failure_messages().size(), 1u);
    EXPECT_EQ(
        checks.failure_messages()[0],
        "wait-for 'serial_line text=\"ready\"' (s.yaml:2) timed out at 0.200000 s; no 'serial_line' event at all");
}

}  // namespace
