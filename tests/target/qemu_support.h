// What the tests that boot the board images under QEMU share: finding the programs, child
// processes that can be stopped with everything they started, scratch directories, and the QEMU
// command line.
#ifndef TESTS_TARGET_QEMU_SUPPORT_H
#define TESTS_TARGET_QEMU_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "target/elf_file.h"

namespace target {

namespace fs = std::filesystem;

// The first executable `name` on PATH.
inline std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process in its own process group, so that stopping it also stops what it started.
// Its standard input is /dev/null, its output and errors go to `output`.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& output) : pid_(fork()) {
        if (pid_ == 0) {
            setpgid(0, 0);
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> args;
            args.reserve(argv.size() + 1);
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

    bool started() const { return pid_ > 0; }

    // Waits until the child ends or `enough` holds, at most `limit` (a safety bound, not a
    // measurement). Returns true if the child ended by itself.
    bool wait(const std::function<bool()>& enough, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            if (enough && enough()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Interrupts a gdb session: gdb stops the target, prints where it was, and goes on with its
    // script (which then reads what it reads and kills QEMU). Waits up to `grace` for it to end.
    void interrupt(std::chrono::seconds grace = std::chrono::seconds(10)) {
        if (pid_ <= 0) return;
        kill(pid_, SIGINT);
        wait(nullptr, grace);
    }

    // Asks the process group to end, and makes it after two seconds.
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A scratch directory, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& tag) {
        std::string pattern = (fs::temp_directory_path() / ("servo-" + tag + "-XXXXXX")).string();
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

// gdb starts QEMU behind a pipe, outside the session's process group: this stops the QEMU
// recorded in a pid file, if it still runs with that pid file on its command line (so never a
// process that merely reuses the pid). On reap() or at the end of its scope.
class QemuReaper {
public:
    explicit QemuReaper(fs::path pidfile) : pidfile_(std::move(pidfile)) {}
    QemuReaper(const QemuReaper&) = delete;
    QemuReaper& operator=(const QemuReaper&) = delete;
    ~QemuReaper() { reap(); }

    void reap() {
        std::ifstream in(pidfile_);
        pid_t pid = 0;
        if (!(in >> pid) || pid <= 0) return;
        const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.find(pidfile_.string()) != std::string::npos) kill(pid, SIGKILL);
    }

private:
    fs::path pidfile_;
};

// The QEMU command line for a board image, its serial port on `serial` (QEMU's -serial syntax);
// `extra` adds the debug options. With -icount shift=10 each instruction advances virtual time
// by 1.024 us: deterministic, and a 300 ms hold takes a fraction of a second to emulate (at
// shift=0 a single hold takes longer than ten seconds).
inline std::vector<std::string> qemu_command(const std::string& qemu, const std::string& image,
                                             const std::string& serial, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> cmd = {qemu,         "-M",      "stm32vldiscovery", "-kernel", board_file(image),
                                    "-nographic", "-monitor", "none",             "-serial", serial,
                                    "-icount",    "shift=10,sleep=off"};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    return cmd;
}

}  // namespace target

#endif
