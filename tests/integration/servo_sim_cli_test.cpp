// servo-sim as a user runs it: exit status and messages for good and bad command lines, no
// output file left behind when it cannot be completed, serial input and output, and a terminal
// program on the pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "support/servo_sim_run.h"

namespace {

using test_support::Outcome;
using test_support::run_sim;
using test_support::slurp;

// One rejected command line. In the table below status 2 goes with arguments that are wrong in
// themselves and status 1 with a file that cannot be read or written, so a new row has to pick the
// matching one.
struct BadCase {
    std::vector<std::string> args;
    int status;
    const char* message;  // part of the first line on stderr
};

class BadCommandLine : public testing::TestWithParam<BadCase> {};

// Runs one row and holds the reply to a fixed shape: the expected status, a first stderr line that
// carries the program's prefix and the expected words, and an empty stdout, so that a script
// reading stdout never takes a failed run for a result.
TEST_P(BadCommandLine, GivesOneClearLineAndAnErrorStatus) {
    const BadCase& c = GetParam();
    const Outcome o = run_sim(c.args);
    EXPECT_EQ(o.status, c.status);
    const std::string first = o.err.substr(0, o.err.find('\n'));
    EXPECT_NE(first.find("servo-sim: "), std::string::npos) << o.err;
    EXPECT_NE(first.find(c.message), std::string::npos) << first;
    EXPECT_LT(first.size(), 200u) << "an argument quoted in full: " << first;
    // Rows pass ESC and BEL inside an argument, and a raw control byte would act on the user's
    // terminal, so only newline may appear below 0x20. The cast matters where char is signed: a
    // UTF-8 byte would be negative and fail the comparison.
    for (const char ch : o.err) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << o.err;
    EXPECT_TRUE(o.out.empty()) << "nothing presented as a result: " << o.out;
}

// Some rows sit on edges worth keeping. 1e-400 underflows to zero in a double, yet must read as
// too short, not as the zero of "0.00". PA0@1+2 holds the key from 1 s to 3 s, so a press at 2.5 s
// collides. PA0@1+1 ends at 2 s, exactly where PA0@2+1 starts, and that also counts as a
// collision; the message names the later press as the offender, whatever the order on the command
// line.
INSTANTIATE_TEST_SUITE_P(
    Options, BadCommandLine,
    testing::Values(BadCase{{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
                    BadCase{{"4"}, 2, "unknown option '4'"},
                    BadCase{{"--duration"}, 2, "--duration needs"},
                    BadCase{{"--duration", "abc"}, 2, "not a number"},
                    BadCase{{"--duration", "2s"}, 2, "not a number"},
                    BadCase{{"--duration", "-1"}, 2, "must be positive"},
                    BadCase{{"--duration", "0"}, 2, "must be positive"},
                    BadCase{{"--duration", "nan"}, 2, "not a number"},
                    BadCase{{"--duration", "inf"}, 2, "more than the simulator can represent"},
                    BadCase{{"--duration", "1e300"}, 2, "more than the simulator can represent"},
                    BadCase{{"--duration", "1e-12"}, 2, "shorter than one tick"},
                    BadCase{{"--vcd"}, 2, "--vcd needs a file name"},
                    BadCase{{"--app", "nosuch"}, 2, "no application 'nosuch'"},
                    BadCase{{"--app"}, 2, "--app needs"},
                    BadCase{{"--press", "PB1@1"}, 2, "not a key"},
                    BadCase{{"--press", "PA0"}, 2, "not KEY@SECONDS"},
                    BadCase{{"--press", "PA0@soon"}, 2, "not a number"},
                    BadCase{{"--press", "PA0@1+0"}, 2, "must be positive"},
                    BadCase{{"--bounce", "-3"}, 2, "cannot be negative"},
                    BadCase{{"--bounce", "5000"}, 2, "longer than a second"},
                    BadCase{{"--serial-in"}, 2, "--serial-in needs"},
                    BadCase{{"--serial-in", ""}, 2, "--serial-in needs"},
                    BadCase{{"--serial-in", "A\\q"}, 2, "is not an escape"},
                    BadCase{{"--serial-in", "A\\x4"}, 2, "two hex digits"},
                    BadCase{{"--serial-in", "\\xZZ"}, 2, "two hex digits"},
                    BadCase{{"--serial-in", "A\\"}, 2, "lone backslash"},
                    BadCase{{"--serial-at", "1"}, 2, "no --serial-in"},
                    BadCase{{"--serial-in", "A", "--serial-at"}, 2, "--serial-at needs"},
                    BadCase{{"--serial-in", "A", "--serial-at", "soon"}, 2, "not a number"},
                    BadCase{{"--serial-in", "A", "--serial-at", "-1"}, 2, "cannot be negative"},
                    BadCase{{"--duration", "-inf"}, 2, "must be positive"},
                    BadCase{{"--duration", "1e-400"}, 2, "shorter than one tick"},
                    BadCase{{"--duration", "-1e-400"}, 2, "must be positive"},
                    BadCase{{"--duration", "0.00"}, 2, "must be positive"},
                    BadCase{{"--bounce", "-3"}, 2, "'-3' milliseconds"},
                    BadCase{{"--bounce", "inf"}, 2, "milliseconds is more than"},
                    BadCase{{"--duration", "1", "--duration", "2"}, 2, "--duration is given twice"},
                    BadCase{{"--app", "servo", "--app", "keys"}, 2, "--app is given twice"},
                    BadCase{{"--vcd", "a.vcd", "--vcd", "b.vcd"}, 2, "--vcd is given twice"},
                    BadCase{{"--baud", "9600", "--baud", "4800"}, 2, "--baud is given twice"},
                    BadCase{{"--press", "PA0@1", "--press", "PA0@2"}, 2, "presses PA0 while 'PA0@1' holds it"},
                    BadCase{{"--press", "PA0@1+2", "--press", "PA0@2.5+1"}, 2, "while 'PA0@1+2' holds it"},
                    BadCase{{"--press", "PA0@2+1", "--press", "PA0@1+1"}, 2, "'PA0@2+1' presses PA0 while 'PA0@1+1' holds it"},
                    BadCase{{"--press", "PA0@0+1", "--press", "PA0@0.00+1"}, 2, "holds it"},
                    BadCase{{"--duration", "\x1b[2J" + std::string(100, 'x')}, 2, "'\\x1B[2Jxxx"},
                    BadCase{{"--\x07" + std::string(100, 'y')}, 2, "'--\\x07yyy"},
                    BadCase{{"--show", "servo,bogus"}, 2, "'bogus' is not a kind of event"},
                    BadCase{{"--show", ""}, 2, "--show needs"},
                    BadCase{{"--quiet", "--show", "servo"}, 2, "contradict"},
                    BadCase{{"--serial-file", "/nonexistent-dir/in.txt"}, 1, "cannot read /nonexistent-dir/in.txt"},
                    BadCase{{"--web", "99999"}, 2, "'99999' is not a port"},
                    BadCase{{"--web", "http"}, 2, "'http' is not a port"},
                    BadCase{{"--web", "--pty"}, 2, "use one of them"},
                    BadCase{{"--web", "0", "--web", "0"}, 2, "--web is given twice"},
                    BadCase{{"--plot"}, 2, "--plot needs"},
                    BadCase{{"--plot", "/nonexistent-dir/run.svg", "--duration", "0.01"}, 1, "cannot write the plot"},
                    BadCase{{"--baud"}, 2, "--baud needs"},
                    BadCase{{"--baud", "0"}, 2, "out of range"},
                    BadCase{{"--baud", "99999999999999999999"}, 2, "out of range"},
                    BadCase{{"--baud", "4500001"}, 2, "out of range"},
                    BadCase{{"--baud", "fast"}, 2, "not a baud rate"},
                    BadCase{{"--baud", "9600.5"}, 2, "not a baud rate"},
                    BadCase{{"--baud", "-9600"}, 2, "not a baud rate"},
                    BadCase{{"--vcd", "/nonexistent-dir/out.vcd"}, 1, "cannot write the VCD file"},
                    BadCase{{"--vcd", "/dev/null"}, 1, "'/dev/null': it is not a regular file"},
                    BadCase{{"--vcd", "/"}, 1, "'/': it is a directory"},
                    BadCase{{"--vcd-exact"}, 2, "no --vcd"},
                    BadCase{{"--gdb", "3333"}, 2, "--gdb: the debugger needs the ARM back end"},
                    BadCase{{"--cpu", "arm", "--gdb", "65536"}, 2, "'65536' is not a TCP port"},
                    BadCase{{"--cpu", "arm", "--gdb", "-1"}, 2, "'-1' is not a TCP port"}),
    [](const testing::TestParamInfo<BadCase>& info) {
        // Test names may hold only letters, digits and underscores, so --baud 0 becomes __baud0_
        // plus its index. The index is needed because names can coincide: the arguments --bounce
        // -3 occur in two rows that check different parts of the message.
        std::string name;
        for (const auto& a : info.param.args)
            for (char c : a) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name + "_" + std::to_string(info.index);
    });

TEST(ServoSimCli, HelpListsTheOptionsOnStdout) {
    const Outcome o = run_sim({"--help"});
    EXPECT_EQ(o.status, 0);
    for (const char* option : {"--duration", "--vcd", "--no-crystal", "--json", "--app", "--press", "--bounce",
                               "--serial-in", "--serial-at", "--baud", "--pty"})
        EXPECT_NE(o.out.find(option), std::string::npos) << option;
    // The trailing comma and space pin servo as the first of several applications, not merely as a
    // word somewhere in the help.
    EXPECT_NE(o.out.find("Applications: servo, "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("key-irq"), std::string::npos) << o.out;
    const Outcome v = run_sim({"--version"});
    EXPECT_EQ(v.status, 0);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the
    // version text after it is left open.
    EXPECT_EQ(v.out.rfind("servo-sim ", 0), 0u) << v.out;
}

// --show and --quiet pick what a run shows, in the timeline and in JSON; the summary stays.
TEST(ServoSimCli, ShowAndQuietPickTheEventsShown) {
    // The arguments are appended to the common run below; each string in present must occur in
    // stdout and each in absent must not.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> present, absent;
    };
    // The press lasts from 0.1 s to 0.2 s, well inside the 0.4 s run, so the unfiltered run has
    // key, LED and clock events to show. Without them the absent checks would prove nothing about
    // the filter.
    const std::vector<std::string> run{"--app", "keys", "--press", "PA0@0.1+0.1", "--duration", "0.4"};
    for (const Case& c : {
             Case{{"--show", "key"}, {"key PA0 pressed", "summary:"}, {"LED_", "clock tree"}},
             Case{{"--show", "led,clocks"}, {"LED_", "clock tree", "summary:"}, {"key PA0"}},
             Case{{"--quiet"}, {"summary:"}, {"key PA0", "LED_", "clock tree", "servo-sim: application"}},
             Case{{"--json", "--show", "key"}, {R"("event":"key")", R"("event":"summary")"}, {R"("event":"led")"}},
             Case{{"--json", "--quiet"}, {R"("event":"summary")"}, {R"("event":"key")", R"("event":"clocks")"}},
         }) {
        std::vector<std::string> args = run;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = run_sim(args);
        ASSERT_EQ(o.status, 0) << o.err;
        for (const auto& part : c.present) EXPECT_NE(o.out.find(part), std::string::npos) << c.args[0] << ": " << o.out;
        for (const auto& part : c.absent) EXPECT_EQ(o.out.find(part), std::string::npos) << c.args[0] << ": " << o.out;
    }
    // In the timeline a line the firmware sends is shown under either of its kinds.
    for (const std::string kind : {"serial_line", "serial_tx"}) {
        // The same line must appear whether the user names the kind for whole lines or the one for
        // single bytes, hence one expectation for both.
        const Outcome o = run_sim({"--app", "serial-hello", "--duration", "0.2", "--show", kind});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find("serial  sent \"ready"), std::string::npos) << kind << ": " << o.out;
    }
}

TEST(ServoSimCli, ARunShowsTheClockTreeThePulseStepsAndASummary) {
    // The process id keeps test processes running at the same time from writing to one another's
    // file.
    const std::string vcd = testing::TempDir() + "/cli_run_" + std::to_string(getpid()) + ".vcd";
    // A file left by an earlier run with the same process id must not satisfy the checks on the
    // waveform.
    std::filesystem::remove(vcd);
    // The sweep holds each compare value for about 300 ms, so 0.7 s reaches past the first change,
    // from compare 5 to compare 10, and both can be expected below.
    const Outcome o = run_sim({"--duration", "0.7", "--vcd", vcd});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("SYSCLK 72 MHz (PLL)"), std::string::npos) << o.out;
    // A count lasts 2501 cycles at 72 MHz. Five counts make 12505 cycles or 173.7 us, the 501
    // counts of a period make 17.403 ms, and 5 / 501 is 0.998 %, shown as 1.00 %. The column
    // spacing is part of the expected text.
    EXPECT_NE(o.out.find("compare   5  high    173.7 us  period   17.403 ms  duty   1.00 %"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("compare  10"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("summary: 0.700000 s simulated"), std::string::npos) << o.out;
    const std::string wave = slurp(vcd);
    EXPECT_NE(wave.find("$var wire 1 "), std::string::npos);
    EXPECT_NE(wave.find(" PA7 $end"), std::string::npos);
    EXPECT_NE(wave.find(" PD2 $end"), std::string::npos);
}

// The VCD of a run opens in sigrok-cli without options: its PWM decoder reads the servo pulses
// (1 % duty, then 2 %; period 17.4 ms). --vcd-exact gives picoseconds instead.
TEST(ServoSimCli, TheVcdDecodesInSigrokWithoutOptions) {
    // NOLINTNEXTLINE(cert-env33-c): a fixed command line, the shell's lookup of the program under test
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli is not installed";
    const std::string vcd = testing::TempDir() + "/cli_sigrok_" + std::to_string(getpid()) + ".vcd";
    ASSERT_EQ(run_sim({"--duration", "0.7", "--vcd", vcd}).status, 0);
    EXPECT_NE(slurp(vcd).find("$timescale 10 ns $end"), std::string::npos);
    const std::string decoded = testing::TempDir() + "/cli_sigrok_" + std::to_string(getpid()) + ".txt";
    // The decoder finds its input by the signal name in the VCD, so PA7 must keep that name there.
    // Stderr joins the decoded text so that a failing sigrok-cli explains itself in the
    // assertion's message.
    const std::string command = "sigrok-cli -i " + vcd + " -P pwm:data=PA7 -A pwm >" + decoded + " 2>&1";
    // NOLINTNEXTLINE(cert-env33-c): runs sigrok-cli on the file servo-sim wrote
    ASSERT_EQ(std::system(command.c_str()), 0) << slurp(decoded);
    const std::string out = slurp(decoded);
    // The exact duties are 5 / 501 = 0.998 % and 10 / 501 = 1.996 %. Matching only the leading
    // digits keeps the test independent of how many decimals the decoder prints.
    EXPECT_NE(out.find("pwm-1: 0.99"), std::string::npos) << out;
    EXPECT_NE(out.find("pwm-1: 1.99"), std::string::npos) << out;
    EXPECT_NE(out.find("pwm-1: 17.4 ms"), std::string::npos) << out;

    // This run writes over the same file, so everything wanted from the default-timescale waveform
    // has to be read before it.
    ASSERT_EQ(run_sim({"--duration", "0.1", "--vcd", vcd, "--vcd-exact"}).status, 0);
    EXPECT_NE(slurp(vcd).find("$timescale 1 ps $end"), std::string::npos);
    std::filesystem::remove(vcd);
    std::filesystem::remove(decoded);
}

TEST(ServoSimCli, JsonModePrintsOnlyJsonObjects) {
    // Without the crystal the clocks come from the internal 8 MHz oscillator, which is why SYSCLK
    // is expected below as 8000000 Hz instead of 72 MHz, and SysTick, running at an eighth of it,
    // as 1000000 Hz.
    const Outcome o = run_sim({"--duration", "0.4", "--json", "--no-crystal"});
    ASSERT_EQ(o.status, 0) << o.err;
    size_t lines = 0;
    for (size_t start = 0; start < o.out.size();) {
        const size_t end = o.out.find('\n', start);
        const std::string line = o.out.substr(start, end - start);
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        EXPECT_NE(line.find("\"event\":"), std::string::npos) << line;
        ++lines;
        start = end + 1;
    }
    // An empty output would pass the loop without a single check; the minimum rules that out.
    EXPECT_GE(lines, 3u);
    EXPECT_NE(o.out.find("\"event\":\"clocks\",\"sysclk_hz\":8000000"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"systick_hz\":1000000,\"source\":\"HSI\"}"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"event\":\"summary\""), std::string::npos) << o.out;
}

// Splits at newlines and drops them. A final newline adds no empty entry, an unfinished last line
// still counts as one, and blank lines in between are kept as empty strings.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The JSON events of one kind, as lines.
std::vector<std::string> events(const std::string& out, const std::string& kind) {
    std::vector<std::string> found;
    // The closing quote is part of the match, so a kind that is only the beginning of another is
    // not mixed up with it. The match also relies on the JSON having no space after the colon.
    for (const std::string& line : lines_of(out))
        if (line.find("\"event\":\"" + kind + "\"") != std::string::npos) found.push_back(line);
    return found;
}

// The offset 4 skips the key, its quotes and the colon; stod then reads up to the first character
// that is not part of a number. The line must carry a "t" key.
double event_time(const std::string& json_line) { return std::stod(json_line.substr(json_line.find("\"t\":") + 4)); }

TEST(ServoSimCli, SerialInIsTypedOntoTheConsoleLine) {
    // The status packs flags over a count: 0x80 for a complete line, 0x40 for a CR seen and the
    // number of characters below. "AB" with CR and LF therefore ends at 0x80 + 0x40 + 2 = 0xC2,
    // which is the 194 of the JSON form.
    const std::string complete_text = "console status 0xC2  line complete: \"AB\"";
    const std::string complete_json = R"("event":"console","status":194,"length":2,"complete":true,"line":"AB"})";
    {
        SCOPED_TRACE("timeline");
        // The doubled backslashes hand the program the characters \r\n as a shell user would type
        // them; turning them into CR and LF is the program's own work and part of what is tested.
        const Outcome o = run_sim({"--serial-in", "AB\\r\\n", "--duration", "0.1"});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find(complete_text), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("console status 0x42  2 bytes received, CR seen"), std::string::npos) << o.out;
    }
    {
        SCOPED_TRACE("JSON, hex escapes");
        const Outcome o = run_sim({"--serial-in", "\\x41\\x42\\r\\n", "--duration", "0.1", "--json"});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find(complete_json), std::string::npos) << o.out;
        // Four bytes travel on the line, A, B, CR and LF, though the console's finished line
        // counts only two.
        EXPECT_EQ(events(o.out, "serial_rx").size(), 4u);
        // Only the complete state carries the line.
        const auto console = events(o.out, "console");
        // The console state is reported once per byte, so the fourth event, at the LF, is the
        // complete one.
        ASSERT_EQ(console.size(), 4u) << o.out;
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(console[i].find("\"line\""), std::string::npos) << console[i];
    }
    {
        SCOPED_TRACE("backslash and tab escapes");
        const Outcome o = run_sim({"--serial-in", "A\\\\\\tB\\r\\n", "--duration", "0.1", "--json"});
        ASSERT_EQ(o.status, 0) << o.err;
        // Four characters are stored, A, a backslash, a tab and B, which gives 0xC0 + 4 = 196. In
        // the raw string the backslash appears doubled and the tab as \t because the JSON output
        // escapes them again.
        EXPECT_NE(o.out.find(R"("status":196,"length":4,"complete":true,"line":"A\\\tB")"), std::string::npos) << o.out;
    }
    {
        SCOPED_TRACE("pieces typed in order: text, a file, standard input");
        const std::string base = testing::TempDir() + "/cli_serial_" + std::to_string(getpid());
        std::ofstream(base + ".1") << "B";
        std::ofstream(base + ".2") << "\r\n";
        // The three sources supply A, B and CR LF in the order of their options, the last through
        // "-" for standard input, which is fed from the second file. Typed in another order they
        // would not make the line "AB".
        const Outcome o = run_sim({"--serial-in", "A", "--serial-file", base + ".1", "--serial-file", "-",
                                   "--duration", "0.1", "--json"},
                                  base + ".2");
        std::filesystem::remove(base + ".1");
        std::filesystem::remove(base + ".2");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find(complete_json), std::string::npos) << o.out;
    }
    {
        SCOPED_TRACE("typed later");
        const Outcome o = run_sim({"--serial-in", "AB\\r\\n", "--serial-at", "0.05", "--duration", "0.1", "--json"});
        ASSERT_EQ(o.status, 0) << o.err;
        const auto rx = events(o.out, "serial_rx");
        ASSERT_EQ(rx.size(), 4u) << o.out;
        // Exact equality is fair here: the event carries the moment at which typing starts, and
        // 0.05 printed in decimal and parsed again gives the same double.
        EXPECT_EQ(event_time(rx[0]), 0.05);
        EXPECT_NE(o.out.find(complete_json), std::string::npos) << o.out;
    }
    {
        SCOPED_TRACE("the terminal at another rate than the console");
        // Frames sent at a rate the receiver does not share are sampled at the wrong moments, so
        // the CR and LF are not recognised and no line completes. The run itself is still a
        // success with status 0.
        const Outcome o = run_sim({"--serial-in", "AB\\r\\n", "--baud", "4800", "--duration", "0.1"});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.find("line complete"), std::string::npos) << o.out;
    }
}

// A file of many kilobytes is typed chunk by chunk with the bytes back to back, in order, as if
// queued at once: one frame (10 bits at 115200 baud) from start bit to start bit.
TEST(ServoSimCli, ALongSerialFileIsTypedBackToBack) {
    const std::string file = testing::TempDir() + "/cli_long_" + std::to_string(getpid()) + ".txt";
    std::string bytes;
    // A repeating alphabet makes a lost, doubled or swapped byte show up as a mismatch at its
    // index, which a file of equal bytes would hide.
    for (int i = 0; i < 10000; ++i) bytes += static_cast<char>('A' + i % 26);
    std::ofstream(file) << bytes;
    // 10000 frames of 10 bits take 0.868 s at 115200 baud, so the duration of 1 s leaves room for
    // the whole file. A longer file or a lower rate needs a longer run.
    const Outcome o =
        run_sim({"--serial-file", file, "--baud", "115200", "--duration", "1", "--json", "--show", "serial_rx"});
    std::filesystem::remove(file);
    ASSERT_EQ(o.status, 0) << o.err;
    const auto rx = events(o.out, "serial_rx");
    ASSERT_EQ(rx.size(), bytes.size());
    for (size_t i = 0; i < rx.size(); ++i) {
        // The closing brace ends the number, so that 65 cannot match the start of a longer value.
        // to_string sees the char promoted to int and gives its code, not the letter.
        ASSERT_NE(rx[i].find("\"byte\":" + std::to_string(bytes[i]) + "}"), std::string::npos) << i << rx[i];
        if (i > 0) {
            // One frame is 86.8055... us, which has no exact decimal form; 2 ns covers the
            // rounding while a gap of a single bit, 8.7 us, still fails. ASSERT stops at the first
            // bad gap instead of reporting thousands.
            ASSERT_NEAR(event_time(rx[i]) - event_time(rx[i - 1]), 10.0 / 115200, 2e-9) << i;
        }
    }
}

TEST(ServoSimCli, SerialOutputShowsALineAtATimeAndAnEventPerByte) {
    // 0x1D4C is 7500, the divider that makes 9600 baud from 72 MHz. The 32 bytes then need about
    // 33 ms on the line, which fits into the 0.1 s of both runs.
    const std::string sent = "serial-hello: BRR 0x1D4C\r\nready\n";
    const Outcome text = run_sim({"--app", "serial-hello", "--duration", "0.1"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The timeline closes an entry at the LF and prints CR and LF as escapes, so the text sent
    // comes out as two entries.
    EXPECT_NE(text.out.find("serial  sent \"serial-hello: BRR 0x1D4C\\r\\n\"\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("serial  sent \"ready\\n\"\n"), std::string::npos) << text.out;

    const Outcome json = run_sim({"--app", "serial-hello", "--duration", "0.1", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto tx = events(json.out, "serial_tx");
    ASSERT_EQ(tx.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_NE(tx[i].find("\"byte\":" + std::to_string(static_cast<int>(sent[i])) + ","), std::string::npos)
            << tx[i];
}

// servo-sim started with its stdout on a pipe; killed if the test ends before it does.
class SimProcess {
public:
    // Leaves pid() at -1 when the pipe or the fork fails, so a test has to check it before using
    // the process. Stderr is not redirected and goes wherever the test's own goes.
    explicit SimProcess(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            // The pointers borrow from args and from the path, which both outlive the execv call.
            // The casts only satisfy its signature, as execv does not write to the strings.
            std::vector<char*> argv{const_cast<char*>(SERVO_SIM_EXE)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process, which would otherwise run or be flushed a second
            // time; 127 is what a shell reports for a command it cannot start.
            _exit(127);
        }
        // The parent must give up its copy of the write end: read reports the end of the output
        // only when no writer is left, and finish() would otherwise wait for ever.
        close(fds[1]);
        out_ = fds[0];
    }
    // A copy would kill and reap the same process and close the same descriptor a second time.
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() {
        // finish() sets pid_ to -1, and the test matters because kill with -1 signals every
        // process the user may signal. The waitpid after the kill removes the zombie.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    pid_t pid() const { return pid_; }
    // Whether it has not exited yet.
    bool running() {
        int raw = 0;
        // With WNOHANG a result of 0 means that the child is still alive. Any other result has
        // already reaped it, so its status is kept in exited_ for finish(), which could not
        // collect it again.
        if (waitpid(pid_, &raw, WNOHANG) == 0) return true;
        exited_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return false;
    }

    // The next line of output that contains `part`, or empty at the end of the output.
    std::string line_with(const std::string& part) {
        // Blocks until a matching line arrives or the output ends. Lines passed over move to seen_
        // and are not searched again, so successive calls must ask for events in the order in
        // which they are printed; earlier ones remain available through output().
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                seen_ += line + "\n";
                if (line.find(part) != std::string::npos) return line;
                continue;
            }
            if (!fill()) return {};
        }
    }
    // The exit status, once the output has ended.
    int finish() {
        // The pipe is drained before waiting for the child. A child blocked on a full pipe could
        // not exit, and a wait placed first would never return.
        while (fill()) {
        }
        // What fill() collected here, and any last line without a newline, has not passed through
        // line_with() and would otherwise be missing from output().
        seen_ += pending_;
        int raw = 0;
        // Uses the status that running() may already have collected and waits only if there is
        // none. Death by a signal becomes 128 plus its number, so it cannot be mistaken for a
        // clean exit with 0.
        const int status = exited_ >= 0 ? exited_ : (waitpid(pid_, &raw, 0), WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
        pid_ = -1;
        return status;
    }
    // Everything read so far.
    const std::string& output() const { return seen_; }

private:
    bool fill() {
        char chunk[4096];
        // Waits while the pipe is empty and returns whatever is there, which may be part of a line
        // or several lines. End of output and a read error both count as the end.
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) return false;
        pending_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int exited_ = -1;
    int out_ = -1;
    std::string pending_, seen_;
};

// A terminal program on the pseudo-terminal reads what the firmware printed and types a line
// that the console receives; Ctrl-C then ends the run with its summary. The virtual duration
// bounds the run, paced to wall time, should the bridge fail.
TEST(ServoSimCli, PtyBridgesATerminalProgramToTheSerialLine) {
    SimProcess sim({"--pty", "--app", "serial-hello", "--json", "--duration", "30"});
    ASSERT_GT(sim.pid(), 0);
    const std::string announced = sim.line_with("\"event\":\"pty\"");
    const size_t at = announced.find("\"path\":\"");
    ASSERT_NE(at, std::string::npos) << sim.output();
    // The 8 is the length of the key with its quotes, its colon and the opening quote of the
    // value, and the path runs up to the next quote.
    const std::string path = announced.substr(at + 8, announced.find('"', at + 8) - (at + 8));
    EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, where
    // terminal signals could reach the test itself.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    const std::string printed = "serial-hello: BRR 0x1D4C\r\nready\n";
    std::string got;
    // One read may return only a part of the text, so reading goes on until the expected length is
    // there.
    while (got.size() < printed.size()) {
        char chunk[256];
        const ssize_t n = read(fd, chunk, sizeof chunk);  // ends with the run at the latest
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    // The exact comparison also shows that the terminal layer changes nothing: ordinary terminal
    // processing would rewrite the CR or the LF.
    EXPECT_EQ(got, printed);
    ASSERT_EQ(write(fd, "AB\r\n", 4), 4);
    // Waiting for the complete line here makes sure the console has received it before the
    // interrupt below ends the run.
    const std::string complete = sim.line_with("\"complete\":true");
    EXPECT_NE(complete.find(R"("status":194,"length":2,"complete":true,"line":"AB")"), std::string::npos)
        << sim.output();
    close(fd);

    kill(sim.pid(), SIGINT);
    EXPECT_EQ(sim.finish(), 0);
    const auto summary = events(sim.output(), "summary");
    ASSERT_EQ(summary.size(), 1u) << sim.output();
    EXPECT_NE(summary[0].find("\"interrupted\":true"), std::string::npos) << summary[0];
    // A time under the requested 30 s shows that the signal ended the run and not its duration.
    EXPECT_LT(event_time(summary[0]), 30.0);
    EXPECT_EQ(events(sim.output(), "serial_tx").size(), printed.size());
}

// The path a --pty run announces.
std::string pty_path(SimProcess& sim) {
    // Consumes the output up to the announcement, so it is called once, before any later event is
    // looked for. It returns an empty string if the run ends without announcing a path.
    const std::string announced = sim.line_with("\"event\":\"pty\"");
    const size_t at = announced.find("\"path\":\"");
    if (at == std::string::npos) return {};
    return announced.substr(at + 8, announced.find('"', at + 8) - (at + 8));
}

// A program flooding the pseudo-terminal is held back as by a serial line: the simulator takes
// bytes only as fast as the line carries them, with a bounded queue, so the writer blocks.
TEST(ServoSimCli, PtyTakesInputOnlyAsFastAsTheLineCarriesIt) {
    // The path is still announced under --quiet, which this test depends on, and the duration
    // bounds the run if the signal below is never sent.
    SimProcess sim({"--pty", "--json", "--quiet", "--baud", "115200", "--duration", "30"});
    ASSERT_GT(sim.pid(), 0);
    const std::string path = pty_path(sim);
    ASSERT_FALSE(path.empty()) << sim.output();
    // Without O_NONBLOCK a write to a full terminal buffer would hang the test, which has to go on
    // measuring for its full second.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << path;
    const std::string block(4096, 'x');
    size_t accepted = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        // A write may take a part of the block, so the bytes actually accepted are added up. When
        // nothing fits, a pause of 1 ms avoids spinning.
        const ssize_t n = write(fd, block.data(), block.size());
        if (n > 0)
            accepted += static_cast<size_t>(n);
        else
            usleep(1000);
    }
    close(fd);
    // In a second the line carries 11,520 bytes; the queue and the pty's own buffer hold some more.
    EXPECT_LT(accepted, 256u * 1024) << "taken faster than the line carries it";
    // More than one block must get through, so a bridge that takes no input at all does not pass
    // as a slow one.
    EXPECT_GT(accepted, 4096u);
    kill(sim.pid(), SIGINT);
    EXPECT_EQ(sim.finish(), 0);
}

// --pty-wait holds the run until a terminal program opens the pty, so it sees the boot output.
TEST(ServoSimCli, PtyWaitHoldsTheRunUntilATerminalOpens) {
    SimProcess sim({"--pty", "--pty-wait", "--app", "serial-hello", "--json", "--duration", "0.1"});
    ASSERT_GT(sim.pid(), 0);
    const std::string path = pty_path(sim);
    ASSERT_FALSE(path.empty()) << sim.output();
    // Four times the length of the run: had it started without a terminal, it would have ended by
    // now.
    usleep(400 * 1000);
    EXPECT_TRUE(sim.running()) << "a 0.1 s run did not wait: " << sim.output();
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    std::string got;
    char chunk[256];
    // The text is checked before the next read, so the loop does not block once "ready" has
    // arrived; the end of the run ends it as well.
    for (ssize_t n = 0; got.find("ready\n") == std::string::npos && (n = read(fd, chunk, sizeof chunk)) > 0;)
        got.append(chunk, static_cast<size_t>(n));
    EXPECT_EQ(got, "serial-hello: BRR 0x1D4C\r\nready\n");
    close(fd);
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_EQ(events(sim.output(), "summary").size(), 1u) << sim.output();
}

// Every way a run can be asked to stop ends it the same way: the event in progress finished, the
// summary marked interrupted, each JSON line whole, the VCD valid to that moment, status 0.
class Interrupted : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(Interrupted, EndsWithTheSummaryAndACompleteVcd) {
    const auto [signal, with_pty] = GetParam();
    const std::string vcd = testing::TempDir() + "/cli_signal_" + std::to_string(getpid()) + ".vcd";
    // 100000 simulated seconds are far more than the test waits for, so that the signal and not
    // the duration ends the run.
    std::vector<std::string> args{"--json", "--duration", "100000", "--vcd", vcd};
    if (with_pty) args.push_back("--pty");
    SimProcess sim(args);
    ASSERT_GT(sim.pid(), 0);
    // Seeing the first servo event means that the simulation is under way, so the signal does not
    // land in start-up, before there is a run to summarise.
    ASSERT_FALSE(sim.line_with("\"event\":\"servo\"").empty()) << sim.output();
    kill(sim.pid(), signal);
    // Had the signal's default action killed the process, finish() would give 128 plus the signal
    // number, for example 130 for SIGINT.
    EXPECT_EQ(sim.finish(), 0);
    const auto lines = lines_of(sim.output());
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
    EXPECT_NE(lines.back().find("\"event\":\"summary\""), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("\"interrupted\":true"), std::string::npos) << lines.back();

    const std::string wave = slurp(vcd);
    std::filesystem::remove(vcd);
    EXPECT_NE(wave.find(" PA7 $end"), std::string::npos);
    EXPECT_NE(wave.find("$enddefinitions $end"), std::string::npos);
    const auto wave_lines = lines_of(wave);
    ASSERT_FALSE(wave_lines.empty());
    EXPECT_EQ(wave_lines.back().front(), '#') << "the closing stamp last";
    // The default VCD timescale is 10 ns, so a stamp of #70000000 means 0.7 s. It has to agree
    // with the summary's time to within 1 us.
    const double end_s = std::stod(wave_lines.back().substr(1)) * 1e-8;
    EXPECT_NEAR(end_s, event_time(lines.back()), 1e-6);
}

// Three signals, each with and without the pseudo-terminal, give six tests.
INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         testing::Combine(testing::Values(SIGINT, SIGTERM, SIGHUP), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             // sigabbrev_np, a glibc function, returns the name without its SIG
                             // prefix, so the tests are called INT, INT_pty and so on.
                             return std::string(sigabbrev_np(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "_pty" : "");
                         });

// The ARM back end, the scenario reader and the board view's server are modules in lib/servo-sim
// beside bin/, loaded only by the runs that need them: servo-sim copied alone runs the host back end and refuses the
// others with a clear message; with the modules laid out beside it as installed, they all run.
TEST(ServoSimCli, ModulesLoadFromBesideTheProgramOnlyWhenARunNeedsThem) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(testing::TempDir()) / ("cli_modules_" + std::to_string(getpid()));
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib" / "servo-sim");
    const fs::path exe = root / "bin" / "servo-sim";
    // lib/servo-sim beside the copy is still empty at this point, so the first pass below sees a
    // program without its modules.
    fs::copy_file(SERVO_SIM_EXE, exe);
    const std::string scenario = (root / "steps.yaml").string();
    std::ofstream(scenario) << "app: keys\nduration: 0.05\n";

    struct Case {
        std::vector<std::string> args;
        const char* module;  // the module the run needs, or none
    };
    const std::string elf = std::string(SERVO_BOARD_DIR) + "/servo.elf";
    // The same list is run twice, first without the modules and then with them, so a failure in
    // the first pass can only be put down to the missing module.
    const std::vector<Case> cases{
        {{"--help"}, nullptr},
        {{"--duration", "0.01", "--quiet"}, nullptr},
        {{"--app", "keys", "--duration", "0.01", "--json", "--quiet"}, nullptr},
        {{"--cpu", "arm", "--duration", "0.01", "--quiet"}, "the ARM back end"},
        {{"--elf", elf, "--duration", "0.01", "--quiet"}, "the ARM back end"},
        {{"--scenario", scenario, "--quiet"}, "the scenario reader"},
        {{"--web", "0", "--duration", "0.01", "--quiet"}, "the board view's server"},
    };
    for (const Case& c : cases) {
        const Outcome o = test_support::run_program(exe.string(), c.args);
        if (c.module == nullptr) {
            EXPECT_EQ(o.status, 0) << c.args[0] << ": " << o.err;
            continue;
        }
        // A refusal must leave stdout empty, so that no half-started run looks like a result.
        EXPECT_EQ(o.status, 2) << c.args[0];
        EXPECT_NE(o.err.find(std::string("cannot load ") + c.module), std::string::npos) << o.err;
        EXPECT_TRUE(o.out.empty()) << o.out;
    }

    // Taking the parent twice strips the program name and its bin directory, which assumes that
    // the build tree has the same bin and lib layout as an installation.
    const fs::path built = fs::path(SERVO_SIM_EXE).parent_path().parent_path() / "lib" / "servo-sim";
    for (const char* module : {"servo-sim-arm.so", "servo-sim-scenario.so", "servo-sim-web.so"})
        fs::copy_file(built / module, root / "lib" / "servo-sim" / module);
    for (const Case& c : cases) {
        const Outcome o = test_support::run_program(exe.string(), c.args);
        EXPECT_EQ(o.status, 0) << c.args[0] << ": " << o.err;
        EXPECT_TRUE(o.err.empty()) << o.err;
    }
    // The checks above are EXPECTs, which do not leave the test, so a failed one still lets the
    // directory be removed.
    fs::remove_all(root);
}

// Output that cannot be written is an error, as for any tool: a full device, a closed descriptor.
TEST(ServoSimCli, OutputThatCannotBeWrittenIsAnError) {
    const std::string err = testing::TempDir() + "/cli_full_" + std::to_string(getpid()) + ".err";
    // /dev/full accepts the open and fails each write with no space left; >&- starts the program
    // with descriptor 1 closed.
    for (const char* redirect : {">/dev/full", ">&-"}) {
        // Output as short as that of --version can sit in a buffer until the program ends, so the
        // failure may show only at the last flush. That is why the short outputs are tried as well
        // as whole runs.
        for (const char* args : {" --duration 1", " --duration 1 --json", " --help", " --version"}) {
            std::string command = SERVO_SIM_EXE;
            // Each command truncates the error file when it opens it, so the message found below
            // belongs to this command and not to an earlier one.
            command.append(args).append(" ").append(redirect).append(" 2>").append(err);
            // NOLINTNEXTLINE(cert-env33-c): runs servo-sim, the program under test, with the shell's redirections
            const int raw = std::system(command.c_str());
            // system returns a wait status and not an exit code, so it has to be decoded; the
            // shell passes on the status of servo-sim, its last command.
            EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << command;
            EXPECT_NE(slurp(err).find("servo-sim: cannot write standard output"), std::string::npos) << command;
        }
    }
    std::filesystem::remove(err);
}

}  // namespace
