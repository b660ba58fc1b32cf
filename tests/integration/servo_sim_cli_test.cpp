// servo-sim as a user runs it: exit status and messages for good and bad command lines, and no
// output file left behind when it cannot be completed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Outcome run_sim(const std::vector<std::string>& args) {
    // ctest runs the cases as parallel processes: each needs its own files.
    const std::string base = testing::TempDir() + "/servo_sim_" + std::to_string(getpid());
    const std::string out = base + ".out", err = base + ".err";
    std::string command = SERVO_SIM_EXE;
    for (const auto& a : args) command += " '" + a + "'";
    command += " >" + out + " 2>" + err;
    Outcome o;
    const int raw = std::system(command.c_str());
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    o.out = slurp(out);
    o.err = slurp(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return o;
}

struct BadCase {
    std::vector<std::string> args;
    int status;
    const char* message;  // part of the first line on stderr
};

class BadCommandLine : public testing::TestWithParam<BadCase> {};

TEST_P(BadCommandLine, GivesOneClearLineAndAnErrorStatus) {
    const BadCase& c = GetParam();
    const Outcome o = run_sim(c.args);
    EXPECT_EQ(o.status, c.status);
    const std::string first = o.err.substr(0, o.err.find('\n'));
    EXPECT_NE(first.find("servo-sim: "), std::string::npos) << o.err;
    EXPECT_NE(first.find(c.message), std::string::npos) << first;
    EXPECT_TRUE(o.out.empty()) << "nothing presented as a result: " << o.out;
}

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
                    BadCase{{"--bounce", "-3"}, 2, "must be positive"},
                    BadCase{{"--bounce", "5000"}, 2, "longer than a second"},
                    BadCase{{"--vcd", "/nonexistent-dir/out.vcd"}, 1, "cannot write the VCD file"}),
    [](const testing::TestParamInfo<BadCase>& info) {
        std::string name;
        for (const auto& a : info.param.args)
            for (char c : a) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name + "_" + std::to_string(info.index);
    });

TEST(ServoSimCli, HelpListsTheOptionsOnStdout) {
    const Outcome o = run_sim({"--help"});
    EXPECT_EQ(o.status, 0);
    for (const char* option : {"--duration", "--vcd", "--no-crystal", "--json", "--app", "--press", "--bounce"})
        EXPECT_NE(o.out.find(option), std::string::npos) << option;
}

TEST(ServoSimCli, ARunShowsTheClockTreeThePulseStepsAndASummary) {
    const std::string vcd = testing::TempDir() + "/cli_run_" + std::to_string(getpid()) + ".vcd";
    std::filesystem::remove(vcd);
    const Outcome o = run_sim({"--duration", "0.7", "--vcd", vcd});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("SYSCLK 72 MHz (PLL)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("compare   5  high    173.7 us  period   17.403 ms  duty   1.00 %"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("compare  10"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("summary: 0.700000 s simulated"), std::string::npos) << o.out;
    const std::string wave = slurp(vcd);
    EXPECT_NE(wave.find("$var wire 1 "), std::string::npos);
    EXPECT_NE(wave.find(" PA7 $end"), std::string::npos);
    EXPECT_NE(wave.find(" PD2 $end"), std::string::npos);
}

TEST(ServoSimCli, JsonModePrintsOnlyJsonObjects) {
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
    EXPECT_GE(lines, 3u);
    EXPECT_NE(o.out.find("\"event\":\"clocks\",\"sysclk_hz\":8000000"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"event\":\"summary\""), std::string::npos) << o.out;
}

}  // namespace
