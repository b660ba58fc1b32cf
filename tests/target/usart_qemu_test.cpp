// The serial console of the real ARM images under QEMU, whose USART1 is modelled (it ignores BRR).
// QEMU has no RCC model, so the images run on the 8 MHz fallback clock: BRR is 0x0341 there.
//
// - serial-hello prints through newlib-nano's printf, _write and fputc: its text must appear on
//   QEMU's serial port, byte for byte.
// - The servo image receives a line typed on QEMU's serial port (a TCP server): gdb stops it once
//   USART_RX_STA shows the line complete and reads the status and the buffer through the stub.
// - The console image echoes the lines typed there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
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
using target::qemu_command;
using target::QemuReaper;
using target::read_file;
using target::TempDir;

class UsartQemu : public ::testing::Test {
protected:
    void SetUp() override {
        qemu_ = find_program("qemu-system-arm");
        if (!qemu_) GTEST_SKIP() << "qemu-system-arm is not installed";
    }
    static void require_image(const std::string& name) {
        ASSERT_TRUE(fs::exists(target::board_file(name)))
            << target::board_file(name) << " is missing: build the board images first";
    }
    std::optional<std::string> qemu_;
};

TEST_F(UsartQemu, SerialHelloPrintsOnTheSerialPort) {
    require_image("serial-hello.elf");
    const TempDir dir("usart-qemu");
    const fs::path serial = dir / "serial.out";
    const std::string expected = "serial-hello: BRR 0x0341\r\nready\n";
    Child qemu(qemu_command(*qemu_, "serial-hello.elf", "file:" + serial.string()), dir / "qemu.out");
    qemu.wait([&] { return read_file(serial).size() >= expected.size(); }, 60s);
    qemu.stop();
    EXPECT_EQ(read_file(serial), expected) << "QEMU said: " << read_file(dir / "qemu.out");
}

// A free TCP port on the loopback interface (the kernel picks it; QEMU binds it right after).
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    close(s);
    return ntohs(a.sin_port);
}

// Sends `bytes` to QEMU's serial server on the loopback port and keeps the connection open until
// destroyed (QEMU drops input on a closed connection).
class SerialClient {
public:
    explicit SerialClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    SerialClient(const SerialClient&) = delete;
    SerialClient& operator=(const SerialClient&) = delete;
    ~SerialClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) const {
        return connected_ &&
               ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // What the board sends, until `count` bytes have come or `limit` has passed.
    std::string receive(size_t count, std::chrono::seconds limit) const {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (connected_ && got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int fd_;
    bool connected_ = false;
};

// A board image under gdb, with QEMU's serial port on a loopback TCP server: the session runs
// the image until USART1 CR1 has UE and RE (QEMU drops what arrives before), then touches a file,
// then goes on with `script`. The first stop cannot be a breakpoint in the code: link-time
// optimisation moves uart_init's writes past its neighbours' entries.
class ReceiverSession {
public:
    // What each step may take on a loaded machine; the steps themselves take well under a second.
    static constexpr std::chrono::seconds kLimit{30};

    ReceiverSession(const std::string& qemu, const std::string& gdb, const std::string& image, const std::string& script)
        : dir_("usart-qemu"), port_(free_port()), reaper_(dir_ / "qemu.pid") {
        std::string qemu_line;
        for (const std::string& arg :
             qemu_command(qemu, image, "tcp:127.0.0.1:" + std::to_string(port_) + ",server=on,wait=off",
                          {"-gdb", "stdio", "-S", "-pidfile", (dir_ / "qemu.pid").string()}))
            qemu_line += " " + arg;
        std::ofstream out(dir_ / "rx.gdb");
        out << "set pagination off\nset confirm off\n"
            << "target remote | exec" << qemu_line << "\n"
            << "watch *(volatile unsigned short *)0x4001380C if (*(volatile unsigned short *)0x4001380C & 0x2004) == "
               "0x2004\n"
            << "continue\ndelete\n"
            << "shell touch " << (dir_ / "ready").string() << "\n"
            << script << "kill\nquit\n";
        out.close();
        session_.emplace(std::vector<std::string>{gdb, "-nx", "-batch", "-x", (dir_ / "rx.gdb").string(),
                                                  target::board_file(image)},
                         dir_ / "gdb.out");
    }
    // Whether the receiver was enabled within the limit; if not, gdb is interrupted and says where
    // the image was.
    bool wait_for_receiver() {
        const fs::path ready = dir_ / "ready";
        session_->wait([&] { return fs::exists(ready); }, kLimit);
        const bool enabled = fs::exists(ready);
        if (!enabled) session_->interrupt();
        return enabled;
    }
    // Whether gdb finished its script within the limit; if not, it is interrupted.
    bool wait_for_end() {
        const bool ended = session_->wait(nullptr, kLimit);
        if (!ended) session_->interrupt();
        return ended;
    }
    int port() const { return port_; }
    std::string output() const { return read_file(dir_ / "gdb.out"); }
    ~ReceiverSession() {
        session_.reset();
        reaper_.reap();
    }
    ReceiverSession(const ReceiverSession&) = delete;
    ReceiverSession& operator=(const ReceiverSession&) = delete;

private:
    TempDir dir_;
    int port_;
    QemuReaper reaper_;
    std::optional<Child> session_;
};

TEST_F(UsartQemu, ServoImageReceivesALineTypedOnTheSerialPort) {
    require_image("servo.elf");
    const auto gdb = find_program("gdb-multiarch");
    ASSERT_TRUE(gdb) << "gdb-multiarch is needed to read USART_RX_STA";
    // Stop at the store that completes the line.
    ReceiverSession session(*qemu_, *gdb, "servo.elf",
                            "watch USART_RX_STA if (USART_RX_STA & 0x80) != 0\ncontinue\n"
                            "printf \"STA=%x BUF=%x,%x\\n\", USART_RX_STA, USART_RX_BUF[0], USART_RX_BUF[1]\n");
    ASSERT_GT(session.port(), 0);
    ASSERT_TRUE(session.wait_for_receiver()) << "the receiver was never enabled:\n" << session.output();
    SerialClient client(session.port());
    ASSERT_TRUE(client.connected()) << "no serial server on port " << session.port();
    ASSERT_TRUE(client.send("AB\r\n"));
    const bool ended = session.wait_for_end();

    const std::string out = session.output();
    ASSERT_TRUE(ended) << "gdb did not finish:\n" << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(STA=([0-9a-f]+) BUF=([0-9a-f]+),([0-9a-f]+))"))) << out;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), 0xC2u);
    EXPECT_EQ(std::stoul(m[2], nullptr, 16), static_cast<unsigned long>('A'));
    EXPECT_EQ(std::stoul(m[3], nullptr, 16), static_cast<unsigned long>('B'));
}

// The console image answers each line typed on the serial port; a line broken by a CR without LF
// is discarded whole and gets no answer.
TEST_F(UsartQemu, ConsoleImageEchoesEachLine) {
    require_image("console.elf");
    const auto gdb = find_program("gdb-multiarch");
    ASSERT_TRUE(gdb) << "gdb-multiarch is needed to wait for the receiver";
    ReceiverSession session(*qemu_, *gdb, "console.elf", "continue\n");
    ASSERT_GT(session.port(), 0);
    ASSERT_TRUE(session.wait_for_receiver()) << "the receiver was never enabled:\n" << session.output();
    SerialClient client(session.port());
    ASSERT_TRUE(client.connected()) << "no serial server on port " << session.port();
    // QEMU hands the bytes over as fast as the handler takes them, not at the line's rate: the
    // next line goes only once the answer to the last has come, as a person would type it.
    for (const auto& [typed, answer] : {std::pair<std::string, std::string>{"hello\r\n", "> hello\r\n"},
                                        {"bro\rken\r\nAB\r\n", "> AB\r\n"}}) {
        ASSERT_TRUE(client.send(typed));
        EXPECT_EQ(client.receive(answer.size(), ReceiverSession::kLimit), answer) << session.output();
    }
}

}  // namespace
