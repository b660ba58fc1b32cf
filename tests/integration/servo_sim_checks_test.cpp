// servo-sim as a CI step: event checks on the command line and in scenario files, each run's
// exit status and the message that tells why. Messages are matched in pieces (`*` between
// them) where they carry times the models decide.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/servo_sim_run.h"

namespace {

using test_support::Outcome;
using test_support::run_sim;

// ctest runs the cases as parallel processes: each needs its own files.
std::string own_file(const std::string& suffix) {
    // The process id keeps parallel runs apart, while two calls with one suffix in the same
    // process give the same path. A test therefore removes its file before another reuses the
    // name: with process 4242, ".yaml" always means servo_sim_checks_4242.yaml.
    return testing::TempDir() + "/servo_sim_checks_" + std::to_string(getpid()) + suffix;
}

// Whether `text` holds the pieces of `wanted` between its '*'s, in order.
bool holds(const std::string& text, const std::string& wanted) {
    // Everything before this index is already used up by earlier pieces, so pieces can neither
    // overlap nor match out of order.
    size_t from = 0;
    // The bound includes wanted.size() so that an empty `wanted`, or one ending in '*', still gets
    // its last, empty piece. Such a piece is found at `from` at once and the result is true.
    for (size_t start = 0; start <= wanted.size();) {
        // With no '*' left, find returns npos and min turns that into the length, so the last
        // piece runs to the end of `wanted`.
        const size_t star = std::min(wanted.find('*', start), wanted.size());
        // Taking the leftmost match is enough, since it leaves the most text for later pieces. For
        // "reset at 1.0* s (" in "reset at 1.02 s (cause", the first piece matches at 0 and moves
        // `from` to 12, and " s (" is then found at 13. Text before the first piece and after the
        // last is ignored.
        const size_t at = text.find(wanted.substr(start, star - start), from);
        if (at == std::string::npos) return false;
        from = at + (star - start);
        start = star + 1;
    }
    return true;
}

// One run and its expected result. The rows of cases() fill the fields by position, so their order
// matters. The name becomes part of the test's name and must be unique, made of letters, digits
// and underscores. A null scenario means that no file is written; the message must not be null,
// because holds() takes it as a string.
struct CheckCase {
    const char* name;
    std::vector<std::string> args;
    const char* scenario;  // YAML given with --scenario (after the args), or none
    int status;
    const char* message;  // on stderr when the run fails, on stdout when it passes
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages;
// without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class RunChecks : public testing::TestWithParam<CheckCase> {};

// The expected status decides what else is checked: 0 looks for the message on stdout, anything
// else on stderr; 1 also counts the failure lines, and 2 also wants stdout empty.
TEST_P(RunChecks, GiveTheExitStatusAndSayWhy) {
    const CheckCase& c = GetParam();
    std::vector<std::string> args = c.args;
    const std::string scenario = own_file(".yaml");
    if (c.scenario != nullptr) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before servo-sim opens it.
        std::ofstream(scenario) << c.scenario;
        // The option goes after the row's own arguments. In command_line_wins the run gets
        // --duration 0.2 first and then a file saying 3, and must still last 0.2 s, so the order
        // of options does not decide which one counts.
        args.insert(args.end(), {"--scenario", scenario});
    }
    const Outcome o = run_sim(args);
    // Runs before the expectations so that the next case starts without the file. For a row with
    // no scenario there is nothing to remove, which remove reports by returning false and not by
    // throwing.
    std::filesystem::remove(scenario);
    EXPECT_EQ(o.status, c.status) << o.err;
    const std::string& told = c.status == 0 ? o.out : o.err;
    EXPECT_TRUE(holds(told, c.message)) << "wanted: " << c.message << "\ngot: " << told;
    if (c.status == 1) {
        // One line per failure, each naming its check.
        size_t failures = 0;
        // The search restarts one past the last hit, or it would find the same prefix for ever.
        for (size_t at = o.err.find("servo-sim: "); at != std::string::npos; at = o.err.find("servo-sim: ", at + 1))
            ++failures;
        // Equal counts mean that each newline belongs to one prefix. Two failed checks give 2 and
        // 2; a message broken over two lines would give 1 and 2. Two zeros would also be equal,
        // but then the message check above has already failed.
        EXPECT_EQ(failures, static_cast<size_t>(std::count(o.err.begin(), o.err.end(), '\n'))) << o.err;
    }
    // A refused command line or scenario must be refused before the run prints anything, so that
    // partial output is not taken for a result.
    if (c.status == 2) {
        EXPECT_TRUE(o.out.empty()) << o.out;
    }
}

// The sweep's compare values: 5 from 0.018 s, 10 from 0.314 s, 15 from 0.61 s, 20 from 0.906 s,
// 15 from 1.2 s, 10 from 1.5 s.
std::vector<CheckCase> cases() {
    // A single time in a pattern is the latest moment allowed, and `a..b` is a range. In
    // window_range_misses the value 15 comes at 0.61 s and 1.2 s; the window 0.65..1.1 misses them
    // by 0.04 s and 0.1 s, so the first is named as nearest. In until_in_a_window the value 10 at
    // 0.314 s is passed over and the one at 1.5 s ends the run. A tolerance is absolute:
    // 173.68~0.01 takes 173.680556, which 173.6~0.01 refuses by about 0.08.
    return {
        // Expectations, their windows and tolerances.
        {"expect_passes", {"--duration", "1", "--expect", "servo compare=20 @1.0"}, nullptr, 0,
         "check passed: expect 'servo compare=20 @1.0' (--expect)"},
        {"expect_misses_its_window", {"--duration", "1", "--expect", "servo compare=20 @0.5"}, nullptr, 1,
         "servo-sim: expect 'servo compare=20 @0.5' (--expect) failed: no matching event by 0.500000 s; "
         "nearest: servo at 0.9* s, after the window\n"},
        {"expect_wrong_value", {"--duration", "0.5", "--expect", "servo compare=20"}, nullptr, 1,
         "failed: no matching event in the run; nearest: servo at 0.3* s (compare=10 where 20 is wanted)"},
        {"expect_no_such_event", {"--duration", "0.1", "--expect", "reset"}, nullptr, 1,
         "expect 'reset' (--expect) failed: no matching event in the run; no 'reset' event at all"},
        {"window_range_passes", {"--duration", "1.4", "--expect", "servo compare=15 @1.1..1.3"}, nullptr, 0,
         "check passed: expect 'servo compare=15 @1.1..1.3'"},
        {"window_range_misses", {"--duration", "1.4", "--expect", "servo compare=15 @0.65..1.1"}, nullptr, 1,
         "no matching event from 0.650000 s to 1.100000 s; nearest: servo at 0.6* s, before the window"},
        {"tolerance_passes", {"--duration", "0.1", "--expect", "servo high_us=173.68~0.01 compare=5.0"}, nullptr, 0,
         "check passed"},
        {"number_as_printed", {"--duration", "0.1", "--expect", "servo high_us=173.680556 period_ms=17.4027917"},
         nullptr, 0, "check passed"},
        {"tolerance_too_tight", {"--duration", "0.1", "--expect", "servo high_us=173.6~0.01"}, nullptr, 1,
         "(high_us=173.680556 where 173.6~0.01 is wanted)"},
        {"serial_line_text", {"--app", "serial-hello", "--duration", "0.1", "--expect", "serial_line text=\"ready\""},
         nullptr, 0, "check passed: expect 'serial_line text=\"ready\"'"},
        {"serial_line_is_a_string", {"--app", "serial-hello", "--duration", "0.1", "--expect", "serial_line text=5"},
         nullptr, 1, "nearest: serial_line at * (text=\"serial-hello: BRR 0x1D4C\" where 5 is wanted)"},
        {"json_outcome_passed", {"--json", "--duration", "0.1", "--expect", "servo compare=5"}, nullptr, 0,
         "\"event\":\"expect\",\"check\":\"expect\",\"pattern\":\"servo compare=5\",\"origin\":\"--expect\","
         "\"passed\":true}"},
        // Forbidden events.
        {"forbid_fails", {"--app", "iwdg", "--duration", "1.5", "--forbid", "reset cause=IWDG"}, nullptr, 1,
         "forbid 'reset cause=IWDG' (--forbid) failed: reset at 1.0* s (cause=\"IWDG\")"},
        {"forbid_outside_its_window", {"--app", "iwdg", "--duration", "1.5", "--forbid", "reset @0..0.9"}, nullptr, 0,
         "check passed: forbid 'reset @0..0.9'"},
        {"forbid_and_expect_fail_apart",
         {"--app", "iwdg", "--duration", "1.5", "--forbid", "reset", "--expect", "key name=PA0"}, nullptr, 1,
         "forbid 'reset' (--forbid) failed*expect 'key name=PA0' (--expect) failed"},
        // The run ended early.
        {"until_ends_the_run", {"--duration", "2", "--until", "servo compare=10", "--show", "expect"}, nullptr, 0,
         "run ended by until 'servo compare=10'\nsummary: 0.3"},
        {"until_before_the_expected", {"--duration", "2", "--until", "servo compare=10", "--expect", "servo compare=20"},
         nullptr, 1, "nearest: servo at 0.3* s (compare=10 where 20 is wanted)"},
        {"until_in_a_window", {"--duration", "2", "--until", "servo compare=10 @1..2", "--show", "expect"}, nullptr, 0,
         "run ended by until 'servo compare=10 @1..2'\nsummary: 1.5"},
        {"until_never_reached", {"--duration", "0.2", "--until", "reset"}, nullptr, 0, "summary: 0.200000 s simulated"},
        // Patterns the parser refuses.
        {"pattern_no_value", {"--expect", "servo compare"}, nullptr, 2, "--expect: 'compare' is not FIELD=VALUE"},
        {"pattern_empty_value", {"--expect", "servo compare="}, nullptr, 2, "compare= needs a value"},
        {"pattern_window_order", {"--expect", "servo compare=20 @2..1"}, nullptr, 2, "the window ends before it starts"},
        {"pattern_window_not_last", {"--forbid", "servo @1 compare=5"}, nullptr, 2, "the time window comes last"},
        {"pattern_negative_time", {"--forbid", "reset @-1"}, nullptr, 2, "before the start of the run"},
        {"pattern_bad_tolerance", {"--expect", "servo high_us=1~-1"}, nullptr, 2, "is not a tolerance"},
        {"pattern_tolerance_on_text", {"--expect", "serial_line text=\"a\"~1"}, nullptr, 2, "a string takes no tolerance"},
        {"pattern_open_string", {"--expect", "serial_line text=\"abc"}, nullptr, 2, "no closing quote"},
        {"pattern_not_json", {"--expect", "servo compare=0x10"}, nullptr, 2, "'0x10' is not a JSON number"},
        {"pattern_field_twice", {"--until", "servo compare=1 compare=2"}, nullptr, 2, "field compare is given twice"},
        // Scenarios that pass and fail.
        {"scenario_serial", {}, R"(app: serial-hello
duration: 0.1
steps:
  - wait-for: serial_line text="ready"
    timeout: 0.1
  - type: 'OK\r\n'
  - expect: console complete=true line="OK"
    within: 0.01
)", 0, "check passed: expect 'console complete=true line=\"OK\"' (*.yaml:7)"},
        {"scenario_keys_and_bounce", {}, R"(app: keys
duration: 0.5
bounce: 3
steps:
  - at: 0.1
    press: PA13
  - expect: led name=LED_PA8
    within: 0.05
  - after: 0.1
    release: PA13
  - forbid: led name=LED_PA8
    within: 0.2
)", 0, "key PA13 pressed (bouncing, 6 edges)*check passed: expect 'led name=LED_PA8'"},
        {"scenario_no_crystal", {}, R"(duration: 0.1
steps:
  - crystal: off
  - expect: clocks source=HSI sysclk_hz=8000000
)", 0, "crystal absent"},
        {"scenario_wait_for_times_out", {}, R"(duration: 0.5
steps:
  - wait-for: serial_line
    timeout: 0.2
  - expect: servo compare=99
)", 1, "wait-for 'serial_line' (*.yaml:3) timed out at 0.200000 s; no 'serial_line' event at all\n"},
        {"scenario_window_after_a_step", {}, R"(duration: 1
steps:
  - at: 0.5
    expect: servo compare=15
    within: 0.05
)", 1, "expect 'servo compare=15' (*.yaml:3) failed: no matching event from 0.500000 s to 0.550000 s; "
           "nearest: servo at 0.6* s, after the window"},
        {"command_line_wins", {"--duration", "0.2"}, "duration: 3\n", 0, "summary: 0.200000 s simulated"},
        // Scenario files that are wrong: where, and what.
        {"scenario_unknown_key", {}, "app: servo\nspeed: 3\n", 2, ".yaml:2:1: unknown key 'speed'"},
        {"scenario_no_such_app", {}, "app: servo2\n", 2, ".yaml:1:6: app: no application 'servo2' (there are: servo, "},
        {"scenario_no_such_image", {}, "image: nosuch.elf\n", 2, ".yaml:1:8: image: there is no image file "},
        {"scenario_bad_cpu", {}, "cpu: x86\n", 2, ".yaml:1:6: cpu: 'x86' is not a back end (host or arm)"},
        {"scenario_unknown_step_key", {}, "steps:\n  - at: 1\n    pres: PA0\n", 2, ".yaml:3:5: unknown key 'pres'"},
        {"scenario_bad_time", {}, "steps:\n  - at: soon\n    press: PA0\n", 2,
         ".yaml:2:9: at: 'soon' is not a number of seconds"},
        {"scenario_time_order", {}, "steps:\n  - at: 2\n    press: PA0\n  - at: 1\n    release: PA0\n", 2,
         ".yaml:4:9: at: 1.000000 s is before the step before it (2.000000 s)"},
        {"scenario_window_before_its_step", {}, "steps:\n  - at: 1\n    expect: servo @0.5\n", 2,
         ".yaml:3:13: expect: its window ends at 0.500000 s, before the step's time (1.000000 s)"},
        {"scenario_after_the_end", {}, "duration: 1\nsteps:\n  - at: 2\n    press: PA0\n", 2,
         ".yaml:3:9: the step at 2.000000 s comes after the end of the run"},
        {"scenario_at_after_wait_for", {}, "steps:\n  - wait-for: reset\n  - at: 1\n    press: PA0\n", 2,
         ".yaml:3:9: at: after a wait-for, give the time with after"},
        {"scenario_not_a_key", {}, "steps:\n  - press: PB1\n", 2, ".yaml:2:12: press: 'PB1' is not a key"},
        {"scenario_pressed_twice", {}, "steps:\n  - press: PA0\n  - press: PA0\n", 2, ".yaml:3:12: press: PA0 is already pressed"},
        {"scenario_two_actions", {}, "steps:\n  - press: PA0\n    type: x\n", 2, ".yaml:3:5: a step does one thing"},
        {"scenario_bad_pattern", {}, "steps:\n  - expect: servo compare\n", 2,
         ".yaml:2:13: expect: 'compare' is not FIELD=VALUE"},
        {"scenario_modifier_elsewhere", {}, "steps:\n  - type: x\n    timeout: 1\n", 2,
         ".yaml:3:5: timeout: a type step takes none"},
        {"scenario_late_crystal", {}, "steps:\n  - at: 0.5\n    crystal: off\n", 2,
         ".yaml:3:14: crystal: the crystal is there or not from power-on"},
        {"scenario_bad_escape", {}, "steps:\n  - type: 'A\\q'\n", 2, ".yaml:2:11: type: '\\q' is not an escape"},
        {"scenario_bad_yaml", {}, "steps: [\n  - at: 1\n", 2, ".yaml:2:3: "},
        {"scenario_steps_not_a_list", {}, "steps: 3\n", 2, ".yaml:1:8: steps is a list"},
        {"scenario_missing_file", {"--scenario", "/nonexistent/s.yaml"}, nullptr, 2, "cannot read the scenario file"},
    };
}

// The run sees no reset, so the wait-for gives up at 0.1 s with 0.2 s of the run left. The steps
// after it must neither act nor be judged, which the two last expectations check separately.
TEST(ScenarioSteps, AfterAWaitForThatTimedOutNoStepRuns) {
    const std::string scenario = own_file(".yaml");
    // The wait-for stands on the third line of this text, which is the `:3` expected in the
    // message below. Adding a line before it changes that number.
    std::ofstream(scenario) << "duration: 0.3\nsteps:\n  - wait-for: reset\n    timeout: 0.1\n"
                               "  - type: 'A'\n  - expect: console\n";
    const Outcome o = run_sim({"--json", "--scenario", scenario});
    std::filesystem::remove(scenario);
    EXPECT_EQ(o.status, 1);
    // A typed byte shows up as a serial_rx event, so its absence proves that the type step was not
    // carried out.
    EXPECT_EQ(o.out.find("\"serial_rx\""), std::string::npos) << "typed after all";
    // The whole of stderr is compared, not a part: a second line saying that `expect: console`
    // failed would break the equality.
    EXPECT_EQ(o.err, "servo-sim: wait-for 'reset' (" + scenario + ":3) timed out at 0.100000 s; no 'reset' event at all\n");
}

// A raw image whose reset handler executes UDF with no fault handler in its vector table: the
// core locks up, which the ARM back end reports as a fault event.
void write_faulting_image(const std::string& path) {
    // Sixteen words are 64 bytes, so the table fills offsets 0x00 to 0x3F and the code pushed
    // after it begins at 0x40. The zeros matter: the hard fault entry is 0, an address without the
    // Thumb bit, so taking that fault raises another one and the core locks up.
    std::vector<uint32_t> words(16, 0);
    words[0] = 0x20005000;  // initial stack pointer
    // The code is at 0x08000000 + 0x40; bit 0 is set because the core runs only Thumb code and
    // takes the state from that bit. If the table grows, this address must move with it.
    words[1] = 0x08000041;  // reset handler, just after the table (Thumb)
    // In little-endian order the low half-word comes first: DE00, the undefined instruction, at
    // 0x08000040, then E7FE, a branch to itself, at 0x08000042.
    words.push_back(0xE7FEDE00);  // udf #0; b .
    // The words are written in the host's byte order, which has to be little-endian to match the
    // target. The file is 17 words, or 68 bytes.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()),
                                                 static_cast<std::streamsize>(words.size() * sizeof(uint32_t)));
}

// Status 3 has to win over both other outcomes of a run: over 0 in the first part, where the
// expected fault makes the check pass, and over 1 in the second, where the same fault breaks a
// forbid.
TEST(FaultedImage, ExitsWithThreeWhateverTheChecksSay) {
    const std::string image = own_file(".bin");
    write_faulting_image(image);
    const Outcome direct = run_sim({"--elf", image, "--duration", "0.01", "--expect", "fault exception=lockup"});
    EXPECT_EQ(direct.status, 3) << direct.err;
    EXPECT_NE(direct.out.find("check passed: expect 'fault exception=lockup'"), std::string::npos) << direct.out;

    // The scenario names the image relative to itself.
    const std::string scenario = own_file(".yaml");
    std::ofstream(scenario) << "image: " << std::filesystem::path(image).filename().string()
                            << "\nduration: 0.01\nsteps:\n  - forbid: fault\n";
    const Outcome played = run_sim({"--scenario", scenario, "--json"});
    EXPECT_EQ(played.status, 3) << played.err;
    EXPECT_NE(played.out.find("\"event\":\"fault\",\"exception\":\"lockup\""), std::string::npos) << played.out;
    // The very first instruction faults, so the time shows as zero at six decimals. The failure is
    // plain text on stderr even though --json is given.
    EXPECT_NE(played.err.find("forbid 'fault' (" + scenario + ":4) failed: fault at 0.000000 s"), std::string::npos)
        << played.err;
    std::filesystem::remove(scenario);
    std::filesystem::remove(image);
}

// ValuesIn copies the vector, so the temporary from cases() may go away; the char pointers in the
// rows point to string literals and stay valid. GoogleTest refuses to run when two rows share a
// name.
INSTANTIATE_TEST_SUITE_P(ServoSim, RunChecks, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

}  // namespace
