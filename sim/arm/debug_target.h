// What a debugger (the gdb remote stub) needs of the ARM back end: halt, resume and single-step
// the core, its registers, memory, breakpoints and watchpoints.
//
// The core halts inside its instruction loop: when a breakpoint, a watchpoint, a single step or
// a halt request stops it, the back end calls `on_halt` and the core stays halted until that
// call returns. While it runs, virtual time stands still (no event fires, nothing is charged),
// and the debugger may read and write registers and memory and change breakpoints. On return
// the core resumes, or executes one instruction and halts again when `step()` was called. An
// interrupt that became due is taken before the next instruction, as on the chip, so a step
// may stop at the first instruction of its handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sim::arm {

enum class DebugRegister {
    R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
    Sp, Lr, Pc,  // r13 (the stack pointer in use), r14, r15
    Xpsr, Msp, Psp, Primask, Basepri, Faultmask, Control,
};

enum class WatchKind { Read, Write, Access };

struct HaltReason {
    // Fault: a fault handler parks the core, so the image does not handle the fault; once on_halt
    // returns, the run ends with the fault as it does without a debugger.
    enum class Kind { Requested, Breakpoint, Step, Watchpoint, Fault };
    Kind kind = Kind::Requested;
    uint32_t pc = 0;
    uint32_t address = 0;  // of the access, for a watchpoint
    WatchKind access = WatchKind::Access;
};

class DebugTarget {
public:
    virtual ~DebugTarget() = default;

    // Called with the core halted; the core resumes when it returns.
    std::function<void(const HaltReason&)> on_halt;

    // Halts before the next instruction (may be called from another thread, and while the core
    // idles waiting for an event).
    virtual void request_halt() = 0;
    // From on_halt: execute one instruction, then halt again with Kind::Step.
    virtual void step() = 0;

    virtual uint32_t read_register(DebugRegister r) = 0;
    virtual void write_register(DebugRegister r, uint32_t value) = 0;

    // Memory as the core sees it; peripheral registers through the models' side-effect-free
    // peek (reads) and as bus writes (writes). False when any byte is unmapped.
    virtual bool read_memory(uint32_t address, uint8_t* out, size_t length) = 0;
    virtual bool write_memory(uint32_t address, const uint8_t* data, size_t length) = 0;

    virtual void set_breakpoint(uint32_t address) = 0;
    virtual void clear_breakpoint(uint32_t address) = 0;
    // A watchpoint over [address, address + length): SRAM or peripheral registers. It halts
    // after the instruction that made the access.
    virtual void set_watchpoint(uint32_t address, uint32_t length, WatchKind kind) = 0;
    virtual void clear_watchpoint(uint32_t address, uint32_t length, WatchKind kind) = 0;
};

}  // namespace sim::arm
