// VCD writer: header, initial values, exact picosecond times, safe replacement of the file, and
// what sigrok-cli's PWM decoder reads from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/signal.h"
#include "trace/vcd.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class VcdTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) / ("vcd_test_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const char* name) const { return (dir / name).string(); }
    fs::path dir;
};

TEST(VcdTime, TicksRoundToTheNearestPicosecond) {
    struct Case {
        Ticks ticks;
        uint64_t ps;
    };
    // One tick is 868.06 ps; a 72 MHz cycle (16 ticks) is 13888.9 ps.
    for (const Case c : {Case{0, 0}, Case{1, 868}, Case{2, 1736}, Case{4, 3472}, Case{16, 13889}, Case{144, 125000},
                         Case{kTicksPerSecond, 1'000'000'000'000ull},
                         Case{501ull * 2501 * 16, 17'402'791'667ull},
                         Case{10'000'000'000'000'000ull, 8'680'555'555'555'555'556ull}}) {
        EXPECT_EQ(ticks_to_ps(c.ticks), c.ps) << c.ticks;
        EXPECT_EQ(ticks_to_10ns(c.ticks), (c.ps + 5000) / 10000) << c.ticks;
    }
}

TEST_F(VcdTest, HeaderInitialValuesAndChangesInTimeOrder) {
    Signal pa7("PA7", Level::Low);
    Signal pd2("PD2");  // undriven from the start
    pa7.set(16, Level::High);
    pd2.set(16, Level::High);  // same tick: both under one stamp, in signal order
    pd2.set(1000, Level::Z);
    pa7.set(144000, Level::Low);
    pa7.set(2000000, Level::High);  // after the end: not written
    std::string error;
    ASSERT_TRUE(write_vcd(path("out.vcd"), {&pa7, &pd2}, 1440000, &error)) << error;

    const std::string text = slurp(path("out.vcd"));
    const std::string date = "$date\n   ";
    ASSERT_EQ(text.compare(0, date.size(), date), 0) << text;
    const size_t body = text.find("$end\n") + 5;
    EXPECT_EQ(text.substr(body),
              "$version\n   servo-sim\n$end\n"
              "$timescale 1 ps $end\n"
              "$scope module board $end\n"
              "$var wire 1 ! PA7 $end\n"
              "$var wire 1 \" PD2 $end\n"
              "$upscope $end\n$enddefinitions $end\n"
              "#0\n$dumpvars\n0!\nz\"\n$end\n"
              "#13889\n1!\n1\"\n"
              "#868056\nz\"\n"
              "#125000000\n0!\n"
              "#1250000000\n");
}

TEST_F(VcdTest, WrittenInPlaceThroughLinksKeepingTheMode) {
    Signal s("PA7", Level::Low);
    s.set(100, Level::High);
    std::string error;

    const std::string target = path("run.vcd");
    { std::ofstream(target) << "old contents, longer than nothing"; }
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    fs::create_symlink(target, path("link.vcd"));
    fs::create_hard_link(target, path("hard.vcd"));
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);

    ASSERT_TRUE(write_vcd(path("link.vcd"), {&s}, 200, &error)) << error;
    EXPECT_TRUE(fs::is_symlink(path("link.vcd")));
    EXPECT_EQ(slurp(path("hard.vcd")), slurp(target));
    EXPECT_EQ(slurp(target).find("old contents"), std::string::npos);
    EXPECT_NE(slurp(target).find("$enddefinitions"), std::string::npos);
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3) << "no file left beside";

    // Any name the file system takes.
    const std::string odd = path("-odd name\n\x01.vcd");
    EXPECT_TRUE(write_vcd(odd, {&s}, 200, &error)) << error;
    EXPECT_NE(slurp(odd).find("$enddefinitions"), std::string::npos);
}

TEST_F(VcdTest, RefusesWhatIsNotARegularFile) {
    struct Case {
        std::string path;
        const char* message;
    };
    Signal s("PA7", Level::Low);
    for (const Case& c : {Case{dir.string(), "directory"}, Case{"/dev/null", "not a regular file"},
                          Case{path("no-such-dir/run.vcd"), "No such file"}, Case{"", "no file name"}}) {
        std::string error;
        EXPECT_FALSE(write_vcd(c.path, {&s}, 200, &error)) << c.path;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.path << ": " << error;
    }
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// The file is a VCD at every flush of a run; at the end, only the wires worth showing remain.
TEST_F(VcdTest, StreamsChangesAndKeepsTheHeaderSize) {
    Signal pa7("PA7", Level::Low);
    Signal pb0("PB0");  // never changes, never shown
    std::string error;
    auto vcd = VcdWriter::open(path("stream.vcd"), VcdTimescale::TenNanoseconds, &error);
    ASSERT_TRUE(vcd) << error;
    vcd->follow(pa7, [] { return true; });
    vcd->follow(pb0, [] { return false; });
    pa7.set(1152 + 6, Level::High);  // 1005.2 ns: rounds to 1010 ns
    vcd->flush();
    pa7.set(Ticks{2} * 1152, Level::Low);  // 2000 ns, in the next flush
    ASSERT_TRUE(vcd->finish(kTicksPerSecond, &error)) << error;

    const std::string done = slurp(path("stream.vcd"));
    EXPECT_NE(done.find("$timescale 10 ns $end"), std::string::npos);
    EXPECT_EQ(done.find(" PB0 "), std::string::npos) << done;
    EXPECT_NE(done.find(" PA7 $end"), std::string::npos) << done;
    const std::string body = "\n#101\n1!\n#200\n0!\n#100000000\n";
    EXPECT_EQ(done.substr(done.size() - body.size()), body);
    // The final header sits in the bytes of the first, which declared PB0 and the two clock rate
    // variables too: blanks fill the rest.
    const std::string freed = "$var real 64 \" PA7_clock_hz $end\nr0 \"\n"
                              "$var wire 1 # PB0 $end\nz#\n"
                              "$var real 64 $ PB0_clock_hz $end\nr0 $\n";
    EXPECT_NE(done.find("$end" + std::string(freed.size(), ' ') + body), std::string::npos) << done;
}

// ---- interoperability with sigrok-cli ----

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::stringstream dirs(path);
    std::string d;
    while (std::getline(dirs, d, ':'))
        if (!d.empty() && access(d.append("/").append(program).c_str(), X_OK) == 0) return true;
    return false;
}

std::string run(const std::string& command) {
    std::string out;
    // NOLINTNEXTLINE(cert-env33-c): runs sigrok-cli, the program under test, on a file the test wrote
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// "pwm-1: 0.998004%" and "pwm-1: 17.4028 ms" lines, values in percent and microseconds.
void parse_pwm(const std::string& text, std::vector<double>* duty, std::vector<double>* period_us) {
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(": ");
        if (line.rfind("pwm-", 0) != 0 || colon == std::string::npos) continue;
        const std::string value = line.substr(colon + 2);
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        std::string unit(end);
        while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
        if (unit == "%") duty->push_back(v);
        else if (unit == "s") period_us->push_back(v * 1e6);
        else if (unit == "ms") period_us->push_back(v * 1e3);
        else if (unit == "\xCE\xBCs" || unit == "us") period_us->push_back(v);
        else if (unit == "ns") period_us->push_back(v * 1e-3);
        else
            ADD_FAILURE() << "unexpected annotation: " << line;
    }
}

TEST_F(VcdTest, SigrokPwmDecoderReadsDutyAndPeriod) {
    if (!on_path("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    // The servo signal: 501 counts of 2501 / 72 MHz, high for 5 counts, then for 20.
    const Ticks count = Ticks{2501} * 16;
    const Ticks period = 501 * count;
    Signal pa7("PA7", Level::Z);
    pa7.set(1000, Level::Low);
    Ticks t = micros(100);
    for (int k = 0; k < 16; ++k, t += period) {
        pa7.set(t, Level::High);
        pa7.set(t + (k < 8 ? 5 : 20) * count, Level::Low);
    }
    pa7.set(t, Level::High);
    std::string error;
    const std::string file = path("pwm.vcd");
    ASSERT_TRUE(write_vcd(file, {&pa7}, t + count, &error)) << error;

    // 1 ps timescale, decoded at 1 us resolution.
    const std::string out =
        run("sigrok-cli -I vcd:downsample=1000000 -i '" + file + "' -P pwm:data=PA7 -A pwm 2>&1");
    std::vector<double> duty;
    std::vector<double> period_us;
    parse_pwm(out, &duty, &period_us);
    ASSERT_GE(duty.size(), 14u) << out;
    ASSERT_GE(period_us.size(), 14u) << out;
    int low_steps = 0;
    int high_steps = 0;
    for (size_t i = 0; i < duty.size(); ++i) {
        // One sample of 1 us either way on a 17403 us period moves the duty by 0.006 points.
        const bool first = std::abs(duty[i] - 100.0 * 5 / 501) < 0.015;
        const bool second = std::abs(duty[i] - 100.0 * 20 / 501) < 0.015;
        EXPECT_TRUE(first || second) << duty[i];
        EXPECT_FALSE(first && high_steps > 0) << "5 after 20 at " << i;
        low_steps += first;
        high_steps += second;
    }
    EXPECT_GE(low_steps, 6);
    EXPECT_GE(high_steps, 6);
    // The decoder prints the period to three significant digits: "17.4 ms".
    for (double p : period_us) EXPECT_NEAR(p, 17402.79, 50.0);
}

}  // namespace
}  // namespace sim
