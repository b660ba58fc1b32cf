// The interface every register-level model implements, and the diagnostics they report to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "time.h"

namespace sim {

struct BankRegister;

// A bus access that no model implements, that the chip ignores (a register of a peripheral
// whose clock is off, bits under a write protection), or that sets bits the manual reserves.
// Reported, never silently dropped.
struct AccessReport {
    enum class Kind { Unmodelled, ClockOff, Reserved, WriteProtected };
    Kind kind;
    bool write;
    uint32_t address;
    uint32_t size;
    uint32_t value;
    Ticks at;
    std::string detail;
    std::string describe() const;
};

class Diagnostics {
public:
    void report(AccessReport r);
    const std::vector<AccessReport>& reports() const { return reports_; }
    std::vector<AccessReport> unmodelled() const;
    void clear() { reports_.clear(); }
    // Print each report to stderr as it arrives (servo-sim does; tests collect them).
    void set_echo(bool on) { echo_ = on; }
    // Where reports take their time stamp from.
    void set_clock(const Ticks* now) { now_ = now; }

private:
    std::vector<AccessReport> reports_;
    bool echo_ = false;
    const Ticks* now_ = nullptr;
};

// A model's bus clock gate: the enable register and its bit. An ungated model's is a bit that
// is always set, so that testing it takes no branch of its own.
inline constexpr uint32_t kClockAlwaysEnabled = 1;
struct ClockGate {
    const uint32_t* enable = &kClockAlwaysEnabled;
    uint32_t mask = 1;

    bool on() const { return (*enable & mask) != 0; }
};

class Peripheral {
public:
    Peripheral(std::string name, uint32_t base, uint32_t size) : name_(std::move(name)), base_(base), size_(size) {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

    // Register accesses at an offset from base; size is 1, 2 or 4 bytes.
    virtual uint32_t read(uint32_t offset, uint32_t size) = 0;
    virtual void write(uint32_t offset, uint32_t value, uint32_t size) = 0;
    // A read for debuggers and tests: no side effects (no flag clearing), no time.
    virtual uint32_t peek(uint32_t offset) { return read(offset, 4); }
    // Back to the reset values of the reference manual.
    virtual void reset() = 0;

    // Poll-loop skipping: until when the value at `offset` is sure to stay as it is when no
    // event fires and no access is made. kNoSkip: a loop polling it must run every iteration
    // (it may be counted), and the loop is not asked again before the next event or another
    // access; kNever: only events or accesses change it.
    static constexpr Ticks kNoSkip = 0;
    virtual Ticks stable_until(uint32_t offset) { (void)offset; return kNoSkip; }
    // A count the model moves at everything but time that can change a register's value or its
    // stable_until answer (an access, its own event, a reset, a clock switch); nullptr where it
    // keeps none. While the count stays, both answers hold up to that time: a poll skipping
    // through other models' events need not ask again after each.
    virtual const uint64_t* poll_generation() const { return nullptr; }

    // The register at `offset` whose plain accesses the bus may make on its stored word itself,
    // as far as its gates (BankRegister) allow; nullptr where there is none. None at or past
    // direct_span().
    virtual BankRegister* direct_register(uint32_t offset) {
        (void)offset;
        return nullptr;
    }
    virtual uint32_t direct_span() const { return 0; }
    // A model's own handler of the aligned word writes to a register whose writes it hooks, for
    // the bus to call where the direct write fails, with no routing of its own: the whole write
    // (the bank's rules, its reports, the hook) is the handler's. nullptr: write() takes them.
    using WordWrite = void (*)(Peripheral& model, uint32_t value);
    virtual WordWrite word_write(uint32_t offset) {
        (void)offset;
        return nullptr;
    }

    // Bus clock gate (an RCC enable bit); registers of an unclocked peripheral ignore writes
    // and read as zero.
    void set_clock_gate(const uint32_t* enable_register, uint32_t mask) {
        gate_ = enable_register != nullptr ? ClockGate{enable_register, mask} : ClockGate{};
    }
    bool clocked() const { return gate_.on(); }
    // The gate itself, for the bus's direct accesses.
    const ClockGate* clock_gate() const { return &gate_; }
    // That enable bit switched now: a model whose counters run on the bus clock stops with it
    // and goes on from there.
    virtual void set_bus_clock(bool on) { (void)on; }

    void set_diagnostics(Diagnostics* d) { diagnostics_ = d; }

protected:
    // For offsets no register of the model covers, or fields it does not implement (`what`
    // names them): reports and reads as zero.
    uint32_t unmodelled(uint32_t offset, uint32_t size, bool write, uint32_t value = 0, const std::string& what = {});
    // A write that set reserved bits (`what` names the register and the bits).
    void reserved(uint32_t offset, uint32_t size, uint32_t value, const std::string& what);
    // A write the chip ignores, in part or whole, because a protection is in force (`what`).
    void write_protected(uint32_t offset, uint32_t size, uint32_t value, const std::string& what);

private:
    std::string name_;
    uint32_t base_;
    uint32_t size_;
    ClockGate gate_;
    Diagnostics* diagnostics_ = nullptr;
};

// Reads of 1 or 2 bytes of a 32-bit register: the byte lane the offset selects.
inline uint32_t read_lane(uint32_t value, uint32_t offset, uint32_t size) {
    value >>= (offset & 3u) * 8u;
    return size == 4 ? value : value & (size == 2 ? 0xFFFFu : 0xFFu);
}

// Writes of 1 or 2 bytes to a 32-bit register: merge into the old value at the byte lane the
// offset selects, as the AHB-to-APB bridge presents it.
inline uint32_t merge_lane(uint32_t old_value, uint32_t offset, uint32_t value, uint32_t size) {
    if (size == 4) return value;
    const uint32_t shift = (offset & 3u) * 8u;
    const uint32_t mask = (size == 2 ? 0xFFFFu : 0xFFu) << shift;
    return (old_value & ~mask) | ((value << shift) & mask);
}

}  // namespace sim
