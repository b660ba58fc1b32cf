// The serial console of the real ARM images under QEMU, whose USART1 is modelled (it ignores BRR).
// QEMU has no RCC model, so the images run on the 8 MHz fallback clock: BRR is 0x0341 there.
//
// - serial-hello prints through newlib-nano's printf, _write and fputc: its text must appear on
//   QEMU's serial port, byte for byte.
// - The servo image receives a line typed on QEMU's serial port (a TCP server): gdb stops it once
//   USART_RX_STA shows the line complete and reads the status and the buffer through the stub.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "target/elf_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process in its own process group; stopping it stops what it started too.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& output) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (pid_ > 0) setpgid(pid_, pid_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    // Until the child ends (true) or `enough` holds, at most `limit`: a safety bound.
    bool wait(const std::function<bool()>& enough, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            if (enough && enough()) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(20ms);
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "servo-usart-qemu-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

std::vector<std::string> qemu_command(const std::string& qemu, const std::string& image, const std::string& serial,
                                      const std::vector<std::string>& extra = {}) {
    std::vector<std::string> cmd = {qemu, "-M", "stm32vldiscovery", "-kernel", target::board_file(image),
                                    "-nographic", "-monitor", "none", "-serial", serial,
                                    "-icount", "shift=10,sleep=off"};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    return cmd;
}

class UsartQemu : public ::testing::Test {
protected:
    void SetUp() override {
        qemu_ = find_program("qemu-system-arm");
        if (!qemu_) GTEST_SKIP() << "qemu-system-arm is not installed";
    }
    void require_image(const std::string& name) {
        ASSERT_TRUE(fs::exists(target::board_file(name))) << target::board_file(name) << " is missing: build the board images first";
    }
    std::optional<std::string> qemu_;
};

TEST_F(UsartQemu, SerialHelloPrintsOnTheSerialPort) {
    require_image("serial-hello.elf");
    const TempDir dir;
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
    bool send(const std::string& bytes) {
        return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST_F(UsartQemu, ServoImageReceivesALineTypedOnTheSerialPort) {
    require_image("servo.elf");
    const auto gdb = find_program("gdb-multiarch");
    ASSERT_TRUE(gdb) << "gdb-multiarch is needed to read USART_RX_STA";
    const int port = free_port();
    ASSERT_GT(port, 0);

    const TempDir dir;
    const fs::path ready = dir / "ready", pidfile = dir / "qemu.pid";
    std::string qemu_line;
    for (const std::string& arg :
         qemu_command(*qemu_, "servo.elf", "tcp:127.0.0.1:" + std::to_string(port) + ",server=on,wait=off",
                      {"-gdb", "stdio", "-S", "-pidfile", pidfile.string()}))
        qemu_line += " " + arg;
    // Run to LED_Init (uart_init has opened the receiver), tell the test, then stop at the store
    // that completes the line.
    std::ofstream script(dir / "rx.gdb");
    script << "set pagination off\nset confirm off\n"
           << "target remote | exec" << qemu_line << "\n"
           << "break LED_Init\ncontinue\ndelete\n"
           << "shell touch " << ready.string() << "\n"
           << "watch USART_RX_STA if (USART_RX_STA & 0x80) != 0\ncontinue\n"
           << "printf \"STA=%x BUF=%x,%x\\n\", USART_RX_STA, USART_RX_BUF[0], USART_RX_BUF[1]\n"
           << "kill\nquit\n";
    script.close();

    Child session({*gdb, "-nx", "-batch", "-x", (dir / "rx.gdb").string(), target::board_file("servo.elf")},
                  dir / "gdb.out");
    session.wait([&] { return fs::exists(ready); }, 60s);
    ASSERT_TRUE(fs::exists(ready)) << "gdb never reached LED_Init:\n" << read_file(dir / "gdb.out");
    SerialClient client(port);
    ASSERT_TRUE(client.connected()) << "no serial server on port " << port;
    ASSERT_TRUE(client.send("AB\r\n"));
    const bool ended = session.wait(nullptr, 60s);
    session.stop();
    // gdb started QEMU outside our process group: make sure it is gone.
    std::ifstream pid_in(pidfile);
    pid_t qemu_pid = 0;
    if (pid_in >> qemu_pid && qemu_pid > 0 &&
        read_file("/proc/" + std::to_string(qemu_pid) + "/cmdline").find(pidfile.string()) != std::string::npos)
        kill(qemu_pid, SIGKILL);

    const std::string out = read_file(dir / "gdb.out");
    ASSERT_TRUE(ended) << "gdb did not finish:\n" << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(STA=([0-9a-f]+) BUF=([0-9a-f]+),([0-9a-f]+))"))) << out;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), 0xC2u);
    EXPECT_EQ(std::stoul(m[2], nullptr, 16), static_cast<unsigned long>('A'));
    EXPECT_EQ(std::stoul(m[3], nullptr, 16), static_cast<unsigned long>('B'));
}

}  // namespace
