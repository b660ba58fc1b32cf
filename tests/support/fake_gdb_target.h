// A stand-in core for the gdb stub's tests: registers, flash and SRAM, break- and watchpoints,
// and a program that is a straight line of 2-byte instructions, one of which stores to a
// scripted address. Runs end after a fixed number of instructions.
#ifndef TESTS_SUPPORT_FAKE_GDB_TARGET_H
#define TESTS_SUPPORT_FAKE_GDB_TARGET_H

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "debug/target.h"

namespace test {

// Execution advances only in step(), which run_slice() repeats, so single steps and continued runs
// stop by the same rules. Tests script the program through the public fields: where it stores,
// where it faults and how many instructions it lasts.
class FakeGdbTarget : public gdb::SteppedTarget {
public:
    static constexpr uint32_t kFlash = 0x08000000, kFlashSize = 0x10000;
    static constexpr uint32_t kSram = 0x20000000, kSramSize = 0x5000;
    static constexpr uint32_t kResetPc = 0x08000100;

    FakeGdbTarget() : flash_(kFlashSize), sram_(kSramSize) { power_on(); }

    uint32_t read_register(gdb::Reg r) override { return regs_[static_cast<size_t>(r)]; }
    bool write_register(gdb::Reg r, uint32_t value) override {
        // CONTROL has two bits on this core.
        if (r == gdb::Reg::Control && value > 3) return false;
        regs_[static_cast<size_t>(r)] = value;
        return true;
    }
    // All or nothing: a range not wholly inside flash or SRAM returns false and leaves `out`
    // untouched.
    bool read_memory(uint32_t address, std::span<uint8_t> out) override {
        uint8_t* p = locate(address, out.size());
        if (p == nullptr) return false;
        std::memcpy(out.data(), p, out.size());
        return true;
    }
    bool write_memory(uint32_t address, std::span<const uint8_t> data) override {
        uint8_t* p = locate(address, data.size());
        if (p == nullptr) return false;
        std::memcpy(p, data.data(), data.size());
        return true;
    }
    // False for an address already in the set, and removal is false for one that is not there.
    bool add_breakpoint(uint32_t address) override { return breakpoints.insert(address).second; }
    bool remove_breakpoint(uint32_t address) override { return breakpoints.erase(address) == 1; }
    // Kind, address and length together form the key, so removal must repeat all three exactly.
    bool add_watchpoint(gdb::WatchKind kind, uint32_t address, uint32_t length) override {
        return watchpoints.insert({kind, address, length}).second;
    }
    bool remove_watchpoint(gdb::WatchKind kind, uint32_t address, uint32_t length) override {
        return watchpoints.erase({kind, address, length}) == 1;
    }

    gdb::StopReason step() override {
        // Checked before anything changes, so a finished run keeps reporting Exited with pc, count
        // and time standing still.
        if (executed >= run_length) return {gdb::StopReason::Kind::Exited, gdb::WatchKind::Write, 0, "run over"};
        uint32_t& next = regs_[static_cast<size_t>(gdb::Reg::Pc)];
        const uint32_t at = next;
        next += 2;
        ++executed;
        ++time_;
        if (at == store_pc) {
            // Stores the low byte of the instruction count: 3 if the store is the third
            // instruction executed. The address becomes an index into sram_, so store_address must
            // lie in SRAM.
            sram_[store_address - kSram] = static_cast<uint8_t>(executed);
            // A store trips write and access watchpoints but not read ones. Four bytes watched
            // from 0x2000000E reach 0x20000011, so a store to 0x20000010 hits, and that stored
            // address is reported rather than the start of the range.
            for (const auto& [kind, address, length] : watchpoints)
                if (kind != gdb::WatchKind::Read && store_address >= address && store_address < address + length)
                    return {gdb::StopReason::Kind::Watchpoint, kind, store_address, {}};
        }
        if (at == fault_pc) return {gdb::StopReason::Kind::Fault, gdb::WatchKind::Write, 0, "HardFault: lock-up"};
        // Compares the next instruction, not the one just executed: a breakpoint at 0x08000104
        // stops the step from 0x08000102 before its own instruction runs. Resuming from there gets
        // past it, since pc has moved on by the time of the check.
        if (breakpoints.contains(next)) return {gdb::StopReason::Kind::Breakpoint, gdb::WatchKind::Write, 0, {}};
        return {gdb::StopReason::Kind::Step, gdb::WatchKind::Write, 0, {}};
    }
    gdb::StopReason run_slice() override {
        ++slices;
        for (int i = 0; i < slice_length; ++i) {
            gdb::StopReason stop = step();
            if (stop.kind != gdb::StopReason::Kind::Step) return stop;
        }
        // Reached when slice_length instructions all ended as plain steps, with nothing to report.
        return {};
    }
    // Only the registers go back to their start values; memory, breakpoints, watchpoints,
    // `executed` and the time carry over.
    void reset() override {
        power_on();
        ++resets;
    }
    std::string describe_time() override { return "virtual time " + std::to_string(time_) + " ticks"; }

    uint32_t pc() const { return regs_[static_cast<size_t>(gdb::Reg::Pc)]; }

    std::set<uint32_t> breakpoints;
    std::set<std::tuple<gdb::WatchKind, uint32_t, uint32_t>> watchpoints;
    // Zero means no store in a normal run, because pc starts at kResetPc and moves upwards.
    uint32_t store_pc = 0;  // the instruction there stores to store_address
    uint32_t store_address = kSram + 0x10;
    uint32_t fault_pc = 0;
    int slice_length = 1000;
    uint64_t run_length = UINT64_MAX;
    uint64_t executed = 0;
    std::atomic<int> slices{0};  // read by tests while the server runs the core
    int resets = 0;

private:
    void power_on() {
        regs_.fill(0);
        regs_[static_cast<size_t>(gdb::Reg::Pc)] = kResetPc;
        regs_[static_cast<size_t>(gdb::Reg::Sp)] = kSram + kSramSize;
        regs_[static_cast<size_t>(gdb::Reg::Msp)] = kSram + kSramSize;
        regs_[static_cast<size_t>(gdb::Reg::Xpsr)] = 0x01000000;
    }
    // Testing the base first keeps the subtraction from wrapping. Four bytes at 0x20004FFC just
    // fit, as 0x4FFC + 4 is 0x5000; at 0x20004FFD they do not.
    uint8_t* locate(uint32_t address, size_t length) {
        if (address >= kFlash && address - kFlash + length <= kFlashSize) return &flash_[address - kFlash];
        if (address >= kSram && address - kSram + length <= kSramSize) return &sram_[address - kSram];
        return nullptr;
    }

    std::array<uint32_t, gdb::kRegisterCount> regs_{};
    std::vector<uint8_t> flash_, sram_;
    uint64_t time_ = 0;
};

}  // namespace test

#endif
