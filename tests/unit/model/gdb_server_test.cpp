// The gdb stub over TCP against a stand-in core: one debugger at a time, a second one turned away
// with a message, the state kept across a dropped connection, a detached core running on until
// the next debugger halts it, Ctrl-C, kill, and gdb itself reading the target description.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "debug/packet.h"
#include "debug/server.h"
#include "support/fake_gdb_target.h"

namespace {

using test::FakeGdbTarget;

// A debugger's end of the connection, with bounded waits.
class Client {
public:
    explicit Client(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void send_raw(const std::string& bytes) const { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // The next packet from the stub (acks and console output skipped), or "<timeout>" / "<closed>".
    std::string next_packet(int timeout_ms = 5000) {
        for (;;) {
            while (auto item = framer_.next())
                if (item->kind == gdb::Incoming::Kind::Packet && (item->payload[0] != 'O' || item->payload == "OK"))
                    return item->payload;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return "<timeout>";
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return "<closed>";
            framer_.feed(std::string_view(buffer, static_cast<size_t>(n)));
        }
    }
    std::string ask(const std::string& payload) {
        send_raw(gdb::frame(payload));
        return next_packet();
    }

private:
    int fd_;
    bool connected_ = false;
    gdb::Framer framer_{1 << 20};
};

class GdbServer : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        listener = gdb::Listener::open(0, &error);
        ASSERT_NE(listener, nullptr) << error;
        server = std::make_unique<gdb::Server>(
            target, *listener, [this](const std::string& m) { log_line(m); }, [this] { return stop.load(); });
        thread = std::thread([this] { outcome = server->serve(target); });
    }
    void TearDown() override {
        finish();
        server.reset();  // it logs its farewell to a debugger still attached
    }
    // Ends the server (if a kill or the end of the run has not) and waits for it.
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    void log_line(const std::string& m) {
        const std::lock_guard<std::mutex> lock(log_mutex);
        log += m + "\n";
    }
    std::string log_text() {
        const std::lock_guard<std::mutex> lock(log_mutex);
        return log;
    }
    uint16_t port() const { return listener->port(); }

    FakeGdbTarget target;
    std::unique_ptr<gdb::Listener> listener;
    std::unique_ptr<gdb::Server> server;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::optional<gdb::Server::Outcome> outcome;
    std::mutex log_mutex;
    std::string log;
};

TEST_F(GdbServer, TurnsAwayASecondDebuggerAndKeepsServingTheFirst) {
    Client first(port());
    ASSERT_TRUE(first.connected());
    EXPECT_EQ(first.ask("P0=78563412"), "OK");

    Client second(port());
    ASSERT_TRUE(second.connected());
    const std::string refusal = second.ask("qSupported:multiprocess+");
    EXPECT_EQ(refusal.rfind("E.another debugger is attached", 0), 0u) << refusal;
    EXPECT_EQ(second.next_packet(), "<closed>");

    EXPECT_EQ(first.ask("p0"), "78563412");
    EXPECT_NE(log_text().find("a second debugger"), std::string::npos) << log_text();
}

TEST_F(GdbServer, ADroppedConnectionLeavesTheCoreHaltedWithItsStateAndNoBreakpoints) {
    {
        Client first(port());
        EXPECT_EQ(first.ask("P0=78563412"), "OK");
        EXPECT_EQ(first.ask("Z0,8000200,2"), "OK");
        first.send_raw(gdb::frame("c"));  // dropped while the core runs
    }
    Client next(port());
    EXPECT_EQ(next.ask("?"), "T05");
    EXPECT_EQ(next.ask("p0"), "78563412");
    const std::string pc = next.ask("pf");
    const std::string again = next.ask("pf");
    EXPECT_EQ(pc, again) << "halted while no debugger is attached";
    next.ask("qRcmd," + gdb::to_hex(std::string_view("time")));
    finish();
    EXPECT_TRUE(target.breakpoints.empty());
    // Whether the stub saw the close on a read or on a write (a stop reply or an ack it sent
    // after the debugger had gone), it is a close.
    EXPECT_NE(log_text().find("debugger gone (the debugger's connection closed)"), std::string::npos) << log_text();
}

TEST_F(GdbServer, ADetachedCoreRunsOnUntilTheNextDebuggerHaltsIt) {
    {
        Client first(port());
        EXPECT_EQ(first.ask("D"), "OK");
        EXPECT_EQ(first.next_packet(), "<closed>");
    }
    // Wait until the core has visibly run on its own.
    const std::string reset_pc = gdb::word_hex(FakeGdbTarget::kResetPc);
    std::string pc = reset_pc;
    for (int i = 0; i < 100 && pc == reset_pc; ++i) {
        Client probe(port());
        pc = probe.ask("pf");
        probe.ask("D");
        probe.next_packet();
    }
    EXPECT_NE(pc, reset_pc);
    Client next(port());
    const std::string halted = next.ask("pf");
    EXPECT_EQ(next.ask("pf"), halted);
}

TEST_F(GdbServer, CtrlCStopsAContinueAndKillEndsTheServer) {
    Client client(port());
    client.send_raw(gdb::frame("c"));
    EXPECT_EQ(client.next_packet(200), "<timeout>");  // running: no reply yet
    client.send_raw("\x03");
    EXPECT_EQ(client.next_packet(), "T02");
    client.send_raw(gdb::frame("k"));
    EXPECT_EQ(client.next_packet(), "<closed>");
    thread.join();
    EXPECT_EQ(outcome, gdb::Server::Outcome::Killed);
}

TEST_F(GdbServer, TheEndOfTheRunReachesTheDebuggerAndEndsTheServer) {
    Client client(port());
    EXPECT_EQ(client.ask("?"), "T05");
    // The fake reads run_length between slices on the server's thread; the server is waiting
    // for a packet now, so the write cannot race with a slice.
    target.run_length = 5000;
    EXPECT_EQ(client.ask("c"), "W00");
    thread.join();
    EXPECT_EQ(outcome, gdb::Server::Outcome::Exited);
}

TEST(GdbListener, ListensOnLoopbackOnlyAndReportsTheClashOfABusyPort) {
    std::string error;
    const auto first = gdb::Listener::open(0, &error);
    ASSERT_NE(first, nullptr) << error;
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ASSERT_EQ(getsockname(first->fd(), reinterpret_cast<sockaddr*>(&a), &length), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(a.sin_port), first->port());
    EXPECT_EQ(gdb::Listener::open(first->port(), &error), nullptr);
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(first->port())), std::string::npos) << error;
}

// gdb's own Ctrl-C (SIGINT while it waits in `continue`) reaches the running core as 0x03, and
// the session goes on from where the core halted.
TEST_F(GdbServer, CtrlCInGdbHaltsTheRunningCore) {
    if (system("command -v gdb-multiarch >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb-multiarch is not installed";  // NOLINT(cert-env33-c)
    const std::string out_path = testing::TempDir() + "/gdb_ctrl_c_" + std::to_string(getpid()) + ".out";
    const std::string remote = "target remote 127.0.0.1:" + std::to_string(port());
    const std::vector<std::string> args = {"gdb-multiarch", "-nx",          "-batch",   "-ex", remote,     "-ex",
                                           "continue",      "-ex",          "p/x $pc", "-ex", "monitor time", "-ex",
                                           "kill"};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Once the core runs for gdb, interrupt gdb as a person at the terminal would.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (target.slices < 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGINT);
    int status = 0;
    for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::ifstream in(out_path);
    const std::string out((std::istreambuf_iterator<char>(in)), {});
    std::remove(out_path.c_str());
    EXPECT_NE(out.find("Program received signal SIGINT"), std::string::npos) << out;
    EXPECT_NE(out.find("$1 = 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("virtual time"), std::string::npos) << out;
    thread.join();
    EXPECT_EQ(outcome, gdb::Server::Outcome::Killed);
}

// gdb itself on the stub: it takes the architecture and the registers from the target
// description, and registers, memory, stepping and monitor commands reach the core.
TEST_F(GdbServer, GdbReadsTheTargetDescriptionAndDrivesTheCore) {
    // NOLINTNEXTLINE(cert-env33-c): asks the shell whether the debugger is installed
    if (system("command -v gdb-multiarch >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb-multiarch is not installed";
    target.write_memory(FakeGdbTarget::kSram, std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE});
    const std::string command =
        "timeout -s INT -k 5 60 gdb-multiarch -nx -batch -ex 'target remote 127.0.0.1:" + std::to_string(port()) +
        "' -ex 'info registers pc xpsr msp psp primask basepri faultmask control' -ex 'set $r3 = 0x1234'"
        " -ex 'p/x $r3' -ex 'x/wx 0x20000000' -ex 'stepi' -ex 'p/x $pc' -ex 'monitor time'"
        " -ex 'watch *(int*)0x20000010' -ex 'detach' 2>&1";
    // NOLINTNEXTLINE(cert-env33-c): runs gdb, the debugger the stub is for, bounded by timeout
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    EXPECT_EQ(pclose(pipe), 0) << out;
    for (const char* expected : {"pc             0x8000100", "msp            0x20005000", "control        0x0",
                                 "$1 = 0x1234", "0x20000000:\t0xdeadbeef", "$2 = 0x8000102",
                                 "virtual time 1 ticks", "Hardware watchpoint 1", "(Remote target) detached"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    for (const char* complaint : {"Remote failure", "Protocol error", "tdesc", "Truncated"})
        EXPECT_EQ(out.find(complaint), std::string::npos) << complaint << "\n" << out;
}

}  // namespace
