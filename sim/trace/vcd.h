// VCD waveform files of board signals, for PulseView, GTKWave and sigrok-cli.
//
// Times are written in units of 10 ns by default, which those viewers read in about the run's
// own time (sigrok-cli expands a VCD to one sample per unit), or in picoseconds for exactness. A base tick (1/1.152 GHz, 868.06 ps) and a 72 MHz cycle (16 ticks,
// 13888.9 ps) are whole numbers of neither, so each change time is rounded to the nearest unit:
// rounding keeps the order of the edges, and in picoseconds distinct ticks keep distinct stamps.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/signal.h"
#include "core/time.h"

namespace sim {

enum class VcdTimescale { TenNanoseconds, Picosecond };

// Ticks to picoseconds or to tens of nanoseconds, rounded to nearest.
uint64_t ticks_to_ps(Ticks t);
uint64_t ticks_to_10ns(Ticks t);

// A VCD file written as the run goes, in place: through a symbolic link to its target, keeping an
// existing file's inode, links and mode. Changes are buffered briefly so that those of several
// signals come out in time order; the header first declares every wire, and is rewritten at the
// end (within the same bytes) to declare only those worth showing. What is written reaches the
// file in blocks, all of it by `finish`.
class VcdWriter {
public:
    // Null with a message when `path` cannot be written or is not a regular file.
    static std::unique_ptr<VcdWriter> open(const std::string& path, VcdTimescale scale, std::string* error);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // A wire named `name` at level `initial` at time 0; its index. `shown` says at the end whether
    // to declare it even if it never changed. Every wire is added before the first flush.
    size_t add(const std::string& name, Level initial, std::function<bool()> shown);
    // Adds a wire that follows `signal` from its level now, as it changes, and beside it a real
    // variable NAME_clock_hz with the rate of a clock on it (declared only if one ever ran): a
    // clock's level is "x" on the wire, since no time unit here resolves a 72 MHz cycle.
    void follow(Signal& signal, std::function<bool()> shown);
    // A change of wire `index` (in the order added).
    void change(size_t index, Ticks at, Level level);
    // A change of the level of the signal whose clock rate real variable `index` shows.
    void clock_change(size_t index, Ticks at, Level level);
    // Writes out the changes buffered so far, in time order (the header first, the first time).
    void flush();
    // Flushes, writes the closing stamp at `end` and the final header; false with a message if
    // anything could not be written.
    bool finish(Ticks end, std::string* error);
    bool failed() const { return error_ != 0; }

private:
    struct Wire {
        std::string name;
        std::string id;
        Level initial;
        std::function<bool()> shown;
        bool changed = false;
        const Signal* clock_of = nullptr;  // a real variable: the rate of this signal's clock
        double hz = 0;
    };
    struct Change {
        Ticks at;
        size_t index;
        Level level;
        double hz = 0;  // a real variable's value
    };
    VcdWriter(std::FILE* file, VcdTimescale scale);
    std::string header(bool all) const;
    uint64_t stamp(Ticks t) const;
    void check();

    std::FILE* file_;
    VcdTimescale scale_;
    std::string date_;
    std::vector<Wire> wires_;
    std::vector<Change> pending_;
    size_t header_size_ = 0;  // 0 until the header is written
    uint64_t last_stamp_ = 0;
    int error_ = 0;
    std::vector<char> buffer_;
};

// Writes the whole history of each signal up to `end`, one wire each, in one go. On failure,
// returns false with a message.
bool write_vcd(const std::string& path, const std::vector<const Signal*>& signals, Ticks end, std::string* error,
               VcdTimescale scale = VcdTimescale::Picosecond);

}  // namespace sim
