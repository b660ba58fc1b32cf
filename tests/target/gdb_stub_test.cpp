// gdb on the real images through servo-sim's remote stub, as a user debugs the board: the
// sweep's compare values at TIM_SetCompare2, a write watchpoint on the console's status as a
// line is typed, peripheral registers read without side effects, a single step into an
// interrupt handler, a system reset from gdb, and virtual time that stands still while halted
// (with --pty too: pacing resumes when the core runs again).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "target/elf_file.h"
#include "target/qemu_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using target::Child;
using target::find_program;
using target::read_file;
using target::TempDir;

// servo-sim with its stub on a port the system picks, and gdb-multiarch driving it in batch
// mode under a time limit (SIGINT first, so that gdb tells where it was).
class GdbStub : public testing::Test {
protected:
    void SetUp() override {
        gdb_ = find_program("gdb-multiarch");
        if (!gdb_) GTEST_SKIP() << "gdb-multiarch is not installed";
        ASSERT_TRUE(fs::exists(target::board_file("servo.elf"))) << "build the board images first";
    }

    // Starts servo-sim on `image` (in the board build) with `args` and waits for the port it prints.
    void start(const std::vector<std::string>& args, const std::string& image = "servo.elf") {
        image_ = target::board_file(image);
        std::vector<std::string> cmd = {SERVO_SIM_EXE, "--elf", image_, "--gdb", "0"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        sim_out_ = dir_ / "sim.out";
        sim_ = std::make_unique<Child>(cmd, sim_out_);
        // The timeline's line, or the JSON event.
        const std::regex announced(
            R"(gdb remote on 127\.0\.0\.1:(\d+)|"event":"gdb","address":"127\.0\.0\.1","port":(\d+))");
        std::smatch m;
        sim_->wait([&] {
            const std::string out = read_file(sim_out_);
            if (!std::regex_search(out, m, announced)) return false;
            port_ = m[1].matched ? m[1].str() : m[2].str();
            return true;
        }, 30s);
        ASSERT_FALSE(port_.empty()) << "servo-sim said: " << read_file(sim_out_);
    }

    // Runs gdb on servo.elf with `commands` after attaching; returns what it printed.
    std::string gdb(const std::vector<std::string>& commands) {
        const fs::path script = dir_ / "commands.gdb";
        std::ofstream s(script);
        s << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" << port_ << "\n";
        for (const auto& c : commands) s << c << "\n";
        s.close();
        const fs::path out = dir_ / "gdb.out";
        Child gdb({"/usr/bin/timeout", "-s", "INT", "-k", "5", "90", *gdb_, "-nx", "-batch", "-x", script.string(),
                   image_},
                  out);
        EXPECT_TRUE(gdb.wait({}, 120s)) << "gdb did not finish";
        return read_file(out);
    }

    std::string sim_output() {
        if (sim_) sim_->wait({}, 10s);
        return read_file(sim_out_);
    }

    // The values gdb printed for `print` commands, in order ($1 = 5 ...).
    static std::vector<std::string> printed(const std::string& out) {
        std::vector<std::string> values;
        const std::regex value(R"(\$\d+ = ([^\n]*))");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), value); it != std::sregex_iterator(); ++it)
            values.push_back((*it)[1].str());
        return values;
    }
    // Every "virtual time ..." line of monitor time.
    static std::vector<std::string> times(const std::string& out) {
        std::vector<std::string> lines;
        const std::regex line(R"(virtual time [^\n]*)");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
            lines.push_back(it->str());
        return lines;
    }

    std::optional<std::string> gdb_;
    TempDir dir_{"gdb-stub"};
    fs::path sim_out_;
    std::unique_ptr<Child> sim_;
    std::string image_;
    std::string port_;
};

TEST_F(GdbStub, BreaksAtEachSweepStepAndResetRestartsTheSweep) {
    start({"--duration", "10"});
    const std::string out = gdb({"break TIM_SetCompare2", "continue", "print Compare2", "continue",
                                 "print Compare2", "continue", "print Compare2", "monitor time", "shell sleep 0.3",
                                 "monitor time", "monitor reset", "continue", "print Compare2", "kill"});
    EXPECT_EQ(printed(out), (std::vector<std::string>{"5", "10", "15", "5"})) << out;
    const auto t = times(out);
    ASSERT_EQ(t.size(), 2u) << out;
    EXPECT_EQ(t[0], t[1]) << "virtual time moved while the core was halted";
    EXPECT_NE(out.find("system reset"), std::string::npos) << out;
    EXPECT_NE(sim_output().find("gdb"), std::string::npos);
}

TEST_F(GdbStub, AWriteWatchpointOnTheConsoleStatusFiresAsALineIsTyped) {
    start({"--duration", "2", "--serial-in", "AB\\r\\n", "--json"});
    const std::string out =
        gdb({"watch USART_RX_STA", "continue", "continue", "continue", "continue", "print/x USART_RX_BUF[0]@2",
             "print/x USART_RX_STA", "kill"});
    // 1 byte, 2 bytes, CR seen (0x42), line complete (0xC2).
    const std::regex change(R"(Old value = (\d+)[^\n]*\nNew value = (\d+))");
    std::vector<std::string> steps;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), change); it != std::sregex_iterator(); ++it)
        steps.push_back((*it)[1].str() + "->" + (*it)[2].str());
    EXPECT_EQ(steps, (std::vector<std::string>{"0->1", "1->2", "2->66", "66->194"})) << out;
    EXPECT_NE(out.find("USART1_IRQHandler"), std::string::npos) << out;
    EXPECT_EQ(printed(out), (std::vector<std::string>{"{0x41, 0x42}", "0xc2"})) << out;
    // The run's own record of the line, as without a debugger.
    EXPECT_NE(sim_output().find(R"("event":"console","status":194,"length":2,"complete":true,"line":"AB")"),
              std::string::npos)
        << read_file(sim_out_);
}

TEST_F(GdbStub, ReadingUsartRegistersLeavesTheReceivedByteForTheFirmware) {
    start({"--duration", "2", "--serial-in", "A"});
    const std::string out = gdb({"break USART1_IRQHandler", "continue", "print/x *(unsigned*)0x40013800 & 0x20",
                                 "print/x *(unsigned*)0x40013804", "x/wx 0x40013804",
                                 "print/x *(unsigned*)0x40013800 & 0x20", "delete", "watch USART_RX_BUF[0]",
                                 "continue", "print/x USART_RX_BUF[0]", "kill"});
    // RXNE, the byte (twice), RXNE still set, and the firmware's own read got the byte.
    EXPECT_EQ(printed(out), (std::vector<std::string>{"0x20", "0x41", "0x20", "0x41"})) << out;
    EXPECT_NE(out.find("0x40013804:\t0x00000041"), std::string::npos) << out;
}

TEST_F(GdbStub, AStepWithAnInterruptPendingEntersTheHandler) {
    start({"--duration", "2"});
    // USART1 is IRQ 37, enabled by the console's set-up: set it pending in NVIC ISPR1.
    const std::string out = gdb({"break TIM_SetCompare2", "continue", "delete", "print/x $pc",
                                 "set var *(unsigned*)0xE000E204 = 0x20", "stepi", "print $pc == &USART1_IRQHandler",
                                 "print/x *(unsigned*)($sp + 24)", "print/x $lr", "kill"});
    const auto values = printed(out);
    ASSERT_EQ(values.size(), 4u) << out;
    EXPECT_EQ(values[1], "true") << out;
    EXPECT_EQ(values[2], values[0]) << "the stacked return address is where the step started\n" << out;
    EXPECT_EQ(values[3], "0xfffffff9") << out;
}

TEST_F(GdbStub, PacingWithAPtyResumesFromWhenTheCoreRunsAgain) {
    start({"--pty", "--duration", "5"});
    // Halted for a second at the first step; the next step is 300 ms of virtual time later and,
    // paced, takes at least most of that in wall time instead of catching up the second.
    const std::string out = gdb({"break TIM_SetCompare2", "continue", "shell sleep 1", "shell date +%s.%N",
                                 "continue", "shell date +%s.%N", "print Compare2", "kill"});
    const std::regex stamp(R"((\d+\.\d+)\n)");
    std::vector<double> stamps;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), stamp); it != std::sregex_iterator(); ++it)
        stamps.push_back(std::stod((*it)[1].str()));
    ASSERT_EQ(stamps.size(), 2u) << out;
    EXPECT_GE(stamps[1] - stamps[0], 0.2) << out;
    EXPECT_EQ(printed(out), (std::vector<std::string>{"10"})) << out;
}

// gdb's Ctrl-C (SIGINT to gdb while it waits in `continue`, sent here by gdb's own Python half a
// second in) halts the running image, and the session goes on.
TEST_F(GdbStub, CtrlCInGdbHaltsTheRunningImage) {
    start({});  // no --duration: until gdb kills it (the image runs far faster than real time)
    const std::string interrupt_soon =
        "python import os, signal, threading; "
        "threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()";
    const std::string out = gdb({interrupt_soon, "continue", "monitor time", "print $pc != 0", "kill"});
    EXPECT_NE(out.find("Program received signal SIGINT"), std::string::npos) << out;
    const auto t = times(out);
    ASSERT_EQ(t.size(), 1u) << out;
    EXPECT_NE(t[0], "virtual time 0.000000000 s") << out;
    EXPECT_EQ(printed(out), (std::vector<std::string>{"true"})) << out;
}

// As a probe finds it: halted in the handler that parks the core, the faulting load's address
// stacked; going on ends the run with the fault, as without a debugger.
TEST_F(GdbStub, AnUnhandledFaultHaltsInItsHandlerAndGoingOnEndsTheRun) {
    ASSERT_TRUE(fs::exists(target::board_file("arm-tests/unhandled.elf")));
    start({"--duration", "1"}, "arm-tests/unhandled.elf");
    const std::string out = gdb({"continue", "print/x *(unsigned*)($sp + 24) == (unsigned)&unhandled_site",
                                 "print/x *(unsigned*)0xE000ED28", "continue"});
    EXPECT_NE(out.find("Program received signal SIGSEGV"), std::string::npos) << out;
    EXPECT_NE(out.find("unhandled fault: the core is parked in its fault handler"), std::string::npos) << out;
    EXPECT_EQ(printed(out), (std::vector<std::string>{"0x1", "0x8200"})) << "stacked PC, CFSR PRECISERR|BFARVALID\n"
                                                                          << out;
    EXPECT_NE(out.find("Program terminated with signal SIGSEGV"), std::string::npos) << out;
    EXPECT_NE(sim_output().find("HardFault: PRECISERR at 0x60000000"), std::string::npos) << read_file(sim_out_);
}

TEST_F(GdbStub, APortInUseIsAClearErrorAndNothingRuns) {
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    const fs::path out = dir_ / "busy.out";
    Child sim({SERVO_SIM_EXE, "--elf", target::board_file("servo.elf"), "--gdb", port}, out);
    EXPECT_TRUE(sim.wait({}, 30s)) << "servo-sim did not give up: " << read_file(out);
    close(busy);
    EXPECT_EQ(read_file(out), "servo-sim: --gdb: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
}

}  // namespace
