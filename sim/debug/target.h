// What the remote stub needs of the core it debugs: registers, memory without side effects,
// break- and watchpoints. The stub never runs (or resets) the core itself: the back end does
// when the stub says so and reports each stop (see Server). While the core is halted, in
// a simulation, time stands still.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace gdb {

// Register numbers as the target description gives them to the debugger.
enum class Reg : int {
    R0 = 0,
    Sp = 13,
    Lr = 14,
    Pc = 15,
    Xpsr = 16,
    Msp = 17,
    Psp = 18,
    Primask = 19,
    Basepri = 20,
    Faultmask = 21,
    Control = 22,
};
inline constexpr int kRegisterCount = 23;

enum class WatchKind { Write, Read, Access };

struct StopReason {
    enum class Kind {
        None,         // nothing stopped the core (a slice of a run ran out)
        Step,         // one instruction done, or the core is halted where it was (a reset, an attach)
        Interrupted,  // halted on the debugger's request (Ctrl-C)
        Breakpoint,  // the next instruction is at a breakpoint
        Watchpoint,  // the last instruction touched a watched address
        Fault,       // the core cannot go on (lock-up, an unhandled fault)
        Exited,      // the run is over (its end in virtual time); nothing more will run
        Terminated,  // the run is over because the core faulted
    };
    Kind kind = Kind::None;
    WatchKind watch = WatchKind::Write;  // for Watchpoint
    uint32_t address = 0;                // for Watchpoint: the data address that matched
    std::string message;                 // for Fault and Exited, for the person at the debugger
};

class Target {
public:
    virtual ~Target() = default;

    virtual uint32_t read_register(Reg r) = 0;
    // False when the register cannot take that value.
    virtual bool write_register(Reg r, uint32_t value) = 0;

    // Debugger accesses: device registers through their side-effect-free view, no time passes.
    // False (nothing transferred) when part of the range is not mapped.
    virtual bool read_memory(uint32_t address, std::span<uint8_t> out) = 0;
    virtual bool write_memory(uint32_t address, std::span<const uint8_t> data) = 0;

    // Software and hardware breakpoints both stop before the instruction at `address` runs.
    virtual bool add_breakpoint(uint32_t address) = 0;
    virtual bool remove_breakpoint(uint32_t address) = 0;
    virtual bool add_watchpoint(WatchKind kind, uint32_t address, uint32_t length) = 0;
    virtual bool remove_watchpoint(WatchKind kind, uint32_t address, uint32_t length) = 0;

    // Virtual time, for `monitor time`.
    virtual std::string describe_time() = 0;
};

// A core that runs in bounded slices on the caller's request, for Server::serve().
class SteppedTarget : public Target {
public:
    // Executes one instruction (an interrupt that becomes due is entered as on the chip, so the
    // core may stop at the handler's first instruction).
    virtual StopReason step() = 0;
    // Runs until something stops the core or a bounded slice (a few milliseconds of wall time)
    // has passed, then returns Kind::None.
    virtual StopReason run_slice() = 0;
    // A system reset of the whole device; the core halts at the reset vector.
    virtual void reset() = 0;
};

}  // namespace gdb
