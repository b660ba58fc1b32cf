// A pseudo-terminal for the board's serial line: a terminal program (picocom, screen) opens its
// slave side; what it writes is read here and typed by the simulated terminal, what the firmware
// sends is written here for it to read.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

namespace servo_sim {

class Pty {
public:
    // A new pseudo-terminal in raw mode (no echo, no line editing, bytes as they are). Null, with
    // `error` set, when the system has none to give.
    static std::unique_ptr<Pty> open(std::string* error);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // The slave side's path, for the terminal program (/dev/pts/N).
    const std::string& path() const { return path_; }
    // Up to `limit` bytes of what the terminal program has written; never waits. What is left
    // stays in the pty's buffer, and a writer blocks once that is full, as on a serial line.
    std::string read_available(size_t limit) const;
    // Waits `timeout`, or less if a signal arrives or, when `for_input`, the terminal program
    // writes something.
    void wait(std::chrono::nanoseconds timeout, bool for_input);
    // Waits until a program opens the slave side; false if a signal came first.
    bool wait_for_terminal(const volatile std::sig_atomic_t& interrupted) const;
    // One byte for the terminal program; dropped while nothing reads and the buffer is full.
    void write(unsigned char byte) const;

private:
    Pty() = default;
    int master_ = -1;
    // Held open so that the line keeps its settings and its buffered output while no terminal
    // program is attached, and the master side does not report a hang-up between two of them.
    int slave_ = -1;
    std::string path_;
};

}  // namespace servo_sim
