/*
 * Runs an ARM firmware image on Unicorn's Cortex-M3 and adds what the engine is not asked to do
 * itself: peripheral windows, exception entry and return, cycle costs, simulated time and debugger
 * halts. run_from_reset() boots the core and restarts the engine after each fault, while a code
 * hook calls on_instruction() ahead of each instruction to deal with stops, halts, due events and
 * interrupts before time is charged. Accesses outside flash and SRAM go through the bus hooks,
 * which also force a fresh look at the event queue. The stack of active exceptions decides the
 * mode and priority, so entry and return must keep it in step with the NVIC model.
 */
#include "arm_cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim::arm {

namespace {

// The three EXC_RETURN values a Cortex-M3 accepts: back to an interrupted handler, to thread mode
// on the main stack, and to thread mode on the process stack.
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1u;
constexpr uint32_t kExcReturnThreadMsp = 0xFFFFFFF9u;
constexpr uint32_t kExcReturnThreadPsp = 0xFFFFFFFDu;
constexpr uint32_t kControlSpsel = 1u << 1;
constexpr uint32_t kXpsrThumb = 1u << 24;
// Set in the stacked xPSR when entry skipped a word to align the frame; exception_return() adds
// those four bytes back.
constexpr uint32_t kXpsrStackAligned = 1u << 9;
constexpr int kNmi = 2, kHardFault = 3, kBusFault = 5, kUsageFault = 6, kSvCall = 11;
constexpr uint32_t kShcsrBusFaultEna = 1u << 17, kShcsrUsgFaultEna = 1u << 18;

// CFSR and HFSR bits.
constexpr uint32_t kIbusErr = 1u << 8, kPreciseErr = 1u << 9;
constexpr uint32_t kUndefInstr = 1u << 16, kInvState = 1u << 17, kInvPc = 1u << 18, kUnaligned = 1u << 24;
constexpr uint32_t kHfsrVectTbl = 1u << 1, kHfsrForced = 1u << 30, kHfsrDebugEvt = 1u << 31;

// Exception numbers the engine's interrupt hook reports (its own numbering).
constexpr uint32_t kEngineUndefined = 1, kEngineSvc = 2, kEngineDataAbort = 4, kEngineBkpt = 7;
constexpr uint32_t kEngineNoCoprocessor = 17, kEngineInvalidState = 18, kEngineUnaligned = 22;

// The engine never reaches this address (instructions are halfword aligned): run until stopped.
constexpr uint64_t kNoEnd = 0xFFFFFFFFu;

// Flash is visible at 0 and at kFlashBase. The subtraction is unsigned, so an address below the
// base wraps to a large number and one comparison checks both ends of the range.
bool in_flash(uint32_t address) {
    return address < ArmImage::kFlashSize || address - ArmImage::kFlashBase < ArmImage::kFlashSize;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// r0-r12, sp, lr, pc, xPSR: the registers a poll loop must find unchanged, and a fault shows.
const int kCoreRegisters[17] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                UC_ARM_REG_PC,  UC_ARM_REG_XPSR};
const char* const kCoreRegisterNames[17] = {"r0", "r1", "r2",  "r3", "r4", "r5", "r6", "r7",  "r8",
                                            "r9", "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"};

int debug_register_id(DebugRegister r) {
    switch (r) {
        case DebugRegister::Sp: return UC_ARM_REG_SP;
        case DebugRegister::Lr: return UC_ARM_REG_LR;
        case DebugRegister::Pc: return UC_ARM_REG_PC;
        case DebugRegister::Xpsr: return UC_ARM_REG_XPSR;
        case DebugRegister::Msp: return UC_ARM_REG_MSP;
        case DebugRegister::Psp: return UC_ARM_REG_PSP;
        case DebugRegister::Primask: return UC_ARM_REG_PRIMASK;
        case DebugRegister::Basepri: return UC_ARM_REG_BASEPRI;
        case DebugRegister::Faultmask: return UC_ARM_REG_FAULTMASK;
        case DebugRegister::Control: return UC_ARM_REG_CONTROL;
        // Relies on the general registers' enumerators counting up from r0 and on the engine's ids
        // for them being consecutive.
        default: return UC_ARM_REG_R0 + static_cast<int>(r);
    }
}

// For set-up calls, after which there is nothing to fall back on: a failure ends the process.
// Accesses made while the firmware runs test their own results instead.
void check(uc_err err, const char* what) {
    if (err == UC_ERR_OK) return;
    std::fprintf(stderr, "servo-sim: the ARM engine refused to %s: %s\n", what, uc_strerror(err));
    std::abort();
}

}  // namespace

// User data for the bus window hooks. The engine hands them only an offset into the window, so the
// base is needed to rebuild the address.
struct ArmCpu::Region {
    ArmCpu* cpu;
    uint32_t base;
};

ArmCpu::ArmCpu(const CpuWiring& w, std::shared_ptr<const ArmImage> image)
    : scheduler_(w.scheduler), bus_(w.bus), nvic_(w.nvic), scb_(w.scb), timeline_(w.timeline), image_(std::move(image)) {
    // The SCB model asks for the running exception through this callback, so the number is kept in
    // one place, active_.
    scb_.active_exception = [this] { return active_exception(); };
    // Unicorn takes a CPU model only before the engine initialises itself, so the choice follows
    // the open directly, ahead of the mappings.
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    // UC_MODE_MCLASS would select a Cortex-M33 and accept its instructions.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select a Cortex-M3");

    // Flash at its address and at 0 (booting from flash), read-only; the bus's SRAM itself.
    flash_memory_ = image_->flash;
    // Both flash mappings use the same host buffer, so a byte patched by write_memory() shows at
    // both addresses. The buffer must not move while the engine is open.
    check(uc_mem_map_ptr(uc_, ArmImage::kFlashBase, ArmImage::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                         flash_memory_.data()), "map flash");
    check(uc_mem_map_ptr(uc_, 0, ArmImage::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_memory_.data()),
          "map the flash alias");
    // The engine works on the bus model's own SRAM bytes, so neither side needs copying. It also
    // means that the firmware's SRAM accesses do not pass through mmio_read() or mmio_write().
    check(uc_mem_map_ptr(uc_, Bus::kSramBase, Bus::kSramSize, UC_PROT_ALL, bus_.sram_data()), "map SRAM");
    // Everything else the chip decodes goes through the bus: the SRAM bit-band alias (it reaches
    // the same SRAM), the peripherals and their alias, the private peripheral bus.
    const struct {
        uint32_t base;
        // A bit-band alias gives each bit a word of its own, hence the factor 32: 0x30000 bytes of
        // peripherals take 0x600000 bytes of alias.
        uint32_t size;
    } windows[] = {{Bus::kSramAliasBase, Bus::kSramSize * 32},
                   {Bus::kPeriphBase, 0x30000},
                   {Bus::kPeriphAliasBase, 0x30000 * 32},
                   {0xE0000000u, 0x100000}};
    for (const auto& window : windows) {
        // Each Region is allocated separately because the engine keeps its address: growing the
        // vector moves the pointers but not the objects.
        regions_.push_back(std::make_unique<Region>(Region{this, window.base}));
        check(uc_mmio_map(uc_, window.base, window.size, hook_mmio_read, regions_.back().get(), hook_mmio_write,
                          regions_.back().get()),
              "map a bus window");
    }
    uc_hook hook;
    // A begin above the end (1, 0) makes a hook apply to every address.
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(hook_code), this, 1, 0), "hook code");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(hook_interrupt), this, 1, 0), "hook exceptions");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_unmapped), this, 1, 0),
          "hook bad accesses");

    // One slot per halfword, the flash's first and the SRAM's after them, as cost_at() indexes
    // them.
    costs_.resize((ArmImage::kFlashSize + ArmImage::kSramSize) / 2);
    cost_known_.assign(costs_.size(), false);
    // A symbol below SRAM wraps to a large offset, so this single test rejects it and leaves the
    // pointer as it was.
    if (const uint32_t status = image_->object("USART_RX_STA"); status - Bus::kSramBase < Bus::kSramSize)
        console_status_ = bus_.sram_data() + (status - Bus::kSramBase);
    if (const uint32_t line = image_->object("USART_RX_BUF"); line - Bus::kSramBase + 64 <= Bus::kSramSize)
        console_line_ = bus_.sram_data() + (line - Bus::kSramBase);
    for (const auto& [address, symbol] : image_->functions)
        if (symbol.name == "main") main_address_ = address;
}

ArmCpu::~ArmCpu() { uc_close(uc_); }

// The lambda holds its own reference to the image, so the image lives as long as the factory, and
// the CPUs made from it share it.
CpuFactory ArmCpu::factory(const std::shared_ptr<const ArmImage>& image) {
    return [image](const CpuWiring& w) { return std::make_unique<ArmCpu>(w, image); };
}

uint32_t ArmCpu::reg(int id) {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void ArmCpu::set_reg(int id, uint32_t value) { uc_reg_write(uc_, id, &value); }

// Reads vectors. It is limited to flash and SRAM so that a vector table address elsewhere does not
// reach a peripheral model through the bus windows. Callers must look at ok before using the
// value.
uint32_t ArmCpu::read_word(uint32_t address, bool* ok) {
    uint32_t v = 0;
    *ok = (in_flash(address) || address - Bus::kSramBase + 4 <= Bus::kSramSize) &&
          uc_mem_read(uc_, address, &v, 4) == UC_ERR_OK;
    return v;
}

// Turns core cycles into simulated time. Whatever falls due meanwhile is noticed by
// on_instruction(), which compares the new time with next_event_.
void ArmCpu::charge(uint64_t cycles) { scheduler_.advance_by(charge_.ticks_for(cycles)); }

// Clears only the bookkeeping kept outside the engine; the registers get their reset values in
// boot().
void ArmCpu::reset() {
    active_.clear();
    stuck_in_.clear();
    poll_repeats_ = 0;
}

// Can be called inside a hook or between engine runs. Halting the engine is not enough, since
// run_from_reset() would start it again: the flag is what ends that loop and the idle loop.
void ArmCpu::stop(const CpuStop& why) {
    if (stop_requested_) return;  // the first reason wins (a reset during the end of a run)
    stop_requested_ = true;
    stop_ = why;
    uc_emu_stop(uc_);
}

void ArmCpu::boot() {
    // The image's SRAM content, if it has any (the start-up normally writes SRAM itself).
    if (image_->sram_loaded) std::memcpy(bus_.sram_data(), image_->sram.data(), Bus::kSramSize);
    // SRAM was written through the host pointer, which the engine does not see, so code it
    // translated from the old contents has to be dropped.
    uc_ctl_remove_cache(uc_, Bus::kSramBase, Bus::kSramBase + Bus::kSramSize);
    for (int i = 0; i < 13; ++i) set_reg(kCoreRegisters[i], 0);
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_FAULTMASK, 0);
    set_reg(UC_ARM_REG_BASEPRI, 0);
    set_reg(UC_ARM_REG_XPSR, kXpsrThumb);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
    bool ok_sp = false;
    bool ok_pc = false;
    const uint32_t sp = read_word(0, &ok_sp);
    const uint32_t pc = read_word(4, &ok_pc);
    set_reg(UC_ARM_REG_PSP, 0);
    // A stack pointer is word aligned on this core, so the two low bits are dropped. The PC is
    // written with bit 0 set because the engine takes that bit as Thumb state.
    set_reg(UC_ARM_REG_MSP, sp & ~3u);
    set_reg(UC_ARM_REG_PC, pc | 1u);
    current_pc_ = pc & ~1u;
    expected_pc_ = current_pc_;
    // Zero counts as already due, so the first instruction asks the scheduler for the real time of
    // the next event.
    next_event_ = 0;
    fault_pending_ = false;
    if (!(pc & 1u)) fault(Fault::InvalidState, pc & ~1u, 0);  // the first instruction would fault
}

// Each pass runs the engine until a hook or an error stops it. Faults are taken out here, with the
// engine at rest: fault() points the PC at the handler and the next pass continues there. A return
// with neither an error nor a stop just goes round again from the current PC.
CpuStop ArmCpu::run_from_reset() {
    stop_requested_ = false;
    stop_ = CpuStop{};
    boot();
    while (!stop_requested_) {
        const uint32_t pc = reg(UC_ARM_REG_PC);
        const uc_err err = uc_emu_start(uc_, pc | 1u, kNoEnd, 0, 0);
        if (stop_requested_) break;
        if (fault_pending_) {
            fault_pending_ = false;
            // A failed fetch stacks the address that could not be fetched; a failed data access
            // stacks the instruction that made it.
            fault(pending_fault_, pending_fault_ == Fault::BusFetch ? pending_fault_address_ : current_pc_,
                  pending_fault_address_);
        } else if (err == UC_ERR_INSN_INVALID) {
            fault(Fault::Undefined, current_pc_, 0);
        } else if (err != UC_ERR_OK) {
            lock_up(std::string("the engine stopped: ") + uc_strerror(err));
        }
    }
    return stop_;
}

// ---- the instruction loop ------------------------------------------------------------------

void ArmCpu::hook_code(uc_struct*, uint64_t address, uint32_t size, void* self) {
    static_cast<ArmCpu*>(self)->on_instruction(static_cast<uint32_t>(address), size);
}

// Decoding is done once per flash address. Masking with the flash size, which must be a power of
// two, gives both views of flash the same slot: offset 0x100 is index 0x80 through either address.
InstructionCost ArmCpu::cost_at(uint32_t address) {
    size_t index;
    if (in_flash(address))
        index = (address & (ArmImage::kFlashSize - 1)) / 2;
    else if (address - Bus::kSramBase < Bus::kSramSize)
        index = (ArmImage::kFlashSize + address - Bus::kSramBase) / 2;
    else
        index = costs_.size();
    // Code in SRAM may change: decode it each time.
    if (index < costs_.size() && cost_known_[index] && index < ArmImage::kFlashSize / 2) return costs_[index];
    uint16_t hw[2] = {0, 0};
    uc_mem_read(uc_, address, hw, 4);
    const InstructionCost cost = instruction_cost(hw[0], hw[1]);
    if (index < costs_.size()) {
        costs_[index] = cost;
        cost_known_[index] = true;
    }
    return cost;
}

void ArmCpu::run_due_events() {
    scheduler_.run_due();
    // Read again after the events have run, because an event may schedule another.
    next_event_ = scheduler_.next_time();
}

// Runs before the instruction does, and the order matters: a stop comes first, then the debugger,
// then due events, then the interrupts those events may have raised. Only an instruction that gets
// past them is charged, so one displaced by an interrupt is not paid for until it is reached
// again.
void ArmCpu::on_instruction(uint32_t address, uint32_t size) {
    current_pc_ = address;
    current_size_ = size;
    if (stop_requested_) {
        uc_emu_stop(uc_);  // the instruction is not executed
        return;
    }
    if (on_halt) {
        if (halt_requested_.exchange(false)) halt({HaltReason::Kind::Requested, address});
        else if (stepping_) halt({HaltReason::Kind::Step, address});
        else if (watch_hit_) {
            // The watched access belongs to the instruction before, so the reason's PC is moved on
            // to the one about to run, where the core really stands.
            watch_reason_.pc = address;
            halt(watch_reason_);
        }
        else if (std::find(breakpoints_.begin(), breakpoints_.end(), address) != breakpoints_.end())
            halt({HaltReason::Kind::Breakpoint, address});
        // Cleared whichever reason halted the core, so that one access does not cause a second
        // halt later.
        watch_hit_ = false;
        if (reg(UC_ARM_REG_PC) != address) return;  // the debugger moved the PC
    }
    // next_event_ is a cached copy that spares a scheduler call per instruction. Code that may
    // have changed the queue sets it to 0 to force a new look.
    if (scheduler_.now() >= next_event_) {
        run_due_events();
        if (stop_requested_) {
            uc_emu_stop(uc_);
            return;
        }
    }
    // The instruction has not run yet, so its own address is the one to return to.
    if (nvic_.maybe_pending() && take_interrupt(address)) return;
    if (address == main_address_ && on_main_entry) on_main_entry();

    const InstructionCost cost = cost_at(address);
    uint64_t cycles = cost.cycles;
    // An address other than the one after the last instruction counts as a jump and pays for the
    // pipeline refill. Exception entry and return set expected_pc_ to their target, so their fixed
    // cost is not charged on top of a refill. With prefetch off and two wait states, straight code
    // that runs into two new 8-byte lines waits four cycles more.
    if (address != expected_pc_)
        cycles += kPipelineRefill + (in_flash(address) ? flash_.wait_states : 0);
    else if (!flash_.prefetch && in_flash(address) && (address & 7u) == 0)
        cycles += flash_.wait_states;  // each new 64-bit line waits for the flash
    expected_pc_ = address + size;
    // SRAM stores bypass the bus hooks, so they are counted from the decoded instruction.
    // mmio_read() uses the count to tell whether a loop stored something between two reads.
    if (cost.writes_memory) ++stores_;
    ++instructions_;
    switch (cost.kind) {
        case InstructionCost::Kind::Plain: break;
        case InstructionCost::Kind::Divide: {
            uint16_t hw[2];
            uc_mem_read(uc_, address, hw, 4);
            // The operands are read now because the time depends on their values and the quotient
            // may overwrite one of them.
            const uint32_t n = reg(UC_ARM_REG_R0 + (hw[0] & 0xF));
            const uint32_t m = reg(UC_ARM_REG_R0 + (hw[1] & 0xF));
            // SDIV starts with 0xFB9n and UDIV with 0xFBBn, so bits 4 to 6 are 1 for the signed
            // form and 3 for the unsigned one.
            const bool is_signed = ((hw[0] >> 4) & 7) == 1;
            auto magnitude = [is_signed](uint32_t v) {
                // Negating as unsigned keeps 0x80000000 defined: it stays 0x80000000, which is its
                // magnitude.
                return is_signed && static_cast<int32_t>(v) < 0 ? 0u - v : v;
            };
            cycles = divide_cycles(magnitude(n), magnitude(m));
            break;
        }
        case InstructionCost::Kind::SelfBranch:
            // A branch to itself does nothing until an interrupt comes, so time jumps from event
            // to event instead of running the loop.
            charge(cycles);
            idle_until_event(address, false, size);
            return;
        case InstructionCost::Kind::Wfi:
        case InstructionCost::Kind::Wfe:
            charge(cycles);
            idle_until_event(address, true, size);
            // The engine does not know WFE: step over it here.
            if (cost.kind == InstructionCost::Kind::Wfe && !stop_requested_ && reg(UC_ARM_REG_PC) == address)
                set_reg(UC_ARM_REG_PC, (address + size) | 1u);
            return;
    }
    charge(cycles);
}

// Moves time from one event to the next until an interrupt is taken, a wake-up or halt request
// ends the wait, or the run stops.
void ArmCpu::idle_until_event(uint32_t address, bool wfi, uint32_t size) {
    // A WFI is finished once the core wakes, so a handler returns to the instruction after it; a
    // handler that interrupts a self-branch returns to the branch.
    const uint32_t return_address = wfi ? address + size : address;
    if (!wfi) {
        const std::string name = image_->function_at(address);
        stuck_in_ = name.empty() ? hex(address) : name;
        // A fault handler that parks the core: the image does not handle the fault.
        const int active = active_exception();
        // Captured registers that are still there mean that the fault has not been reported yet,
        // as record_fault_event() clears them.
        if (active >= kHardFault && active <= kUsageFault && !fault_registers_.empty()) {
            const char* exception = active == kHardFault ? "HardFault" : active == kBusFault ? "BusFault"
                                    : active == kUsageFault ? "UsageFault" : "MemManage";
            // A debugger sees the core where a probe would find it: parked in the handler.
            if (on_halt) halt({HaltReason::Kind::Fault, address});
            record_fault_event(exception, fault_cause_, fault_registers_[15].second);
            stop(CpuStop{CpuStop::Kind::Fault, 0});
            return;
        }
    }
    for (;;) {
        if (nvic_.maybe_pending()) {
            if (take_interrupt(return_address)) return;
            // WFI wakes on a request PRIMASK keeps from being taken.
            if (wfi && nvic_.next_to_take(execution_priority(true)) != 0) return;
        }
        if (halt_requested_ && on_halt) return;  // halts at the next instruction
        const Ticks next = scheduler_.next_time();
        // With no event left nothing can wake the core any more, so the run ends instead of
        // looping here for good.
        if (next == kNever) {
            stop(CpuStop{});
            return;
        }
        scheduler_.advance_to(next);
        run_due_events();
        if (stop_requested_) {
            uc_emu_stop(uc_);
            return;
        }
    }
}

// ---- exceptions ----------------------------------------------------------------------------

int ArmCpu::execution_priority(bool ignore_primask) {
    // A lower number is more urgent, so each mask can only pull the result down. PRIMASK gives 0,
    // which still lets HardFault (-1) and NMI (-2) through; FAULTMASK gives -1, which leaves only
    // NMI.
    int running = Nvic::kThreadPriority;
    for (int e : active_) running = std::min(running, nvic_.group_priority(e));
    if (reg(UC_ARM_REG_FAULTMASK) & 1u) return std::min(running, -1);
    if (!ignore_primask && (reg(UC_ARM_REG_PRIMASK) & 1u)) running = std::min(running, 0);
    const uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & 0xF0u;
    if (basepri != 0) {
        // Only the group part of BASEPRI counts for preemption. With PRIGROUP 5 the mask is 0xC0,
        // so a BASEPRI of 0x50 blocks from 0x40 on. A BASEPRI of 0 masks nothing.
        const int group_mask = (0xFF << (scb_.prigroup() + 1)) & 0xFF;
        running = std::min(running, static_cast<int>(basepri) & group_mask);
    }
    return running;
}

// True means that the context has been replaced or the core has locked up; either way the caller
// must not go on with its instruction.
bool ArmCpu::take_interrupt(uint32_t return_address) {
    const int e = nvic_.next_to_take(execution_priority());
    if (e == 0) return false;
    return enter(e, return_address);
}

// Does in software what the core does on entry: stacks r0-r3, r12, lr, the return address and
// xPSR, eight words in all, then fetches the vector and switches to handler mode. Registers are
// read before anything is changed, so the frame holds the interrupted context.
bool ArmCpu::enter(int exception, uint32_t return_address) {
    uint32_t frame_regs[8];
    const int stacked[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i) frame_regs[i] = reg(stacked[i]);
    frame_regs[6] = return_address & ~1u;
    uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    const uint32_t control = reg(UC_ARM_REG_CONTROL);
    // Thread mode is simply the absence of active exceptions, and only thread mode can be on the
    // process stack.
    const bool thread = active_.empty();
    const bool on_psp = thread && (control & kControlSpsel) != 0;
    uint32_t msp = reg(UC_ARM_REG_MSP);
    uint32_t psp = reg(UC_ARM_REG_PSP);
    // A reference, so that the frame's address ends up in whichever stack pointer was in use; both
    // are written back below.
    uint32_t& sp = on_psp ? psp : msp;
    const bool realign = (scb_.ccr() & Scb::kCcrStkAlign) != 0 && (sp & 4u) != 0;
    // With alignment on, an SP of 0x20001004 gives 0x20000FE4 and then 0x20000FE0, and bit 9 is
    // set in the stacked xPSR. The return adds 32 + 4 and is back at 0x20001004.
    const uint32_t frame = (sp - 32u) & ~(realign ? 4u : 0u);
    frame_regs[7] = (xpsr & ~kXpsrStackAligned) | (realign ? kXpsrStackAligned : 0u);
    const bool frame_ok = frame - Bus::kSramBase + 32u <= Bus::kSramSize &&
                          uc_mem_write(uc_, frame, frame_regs, sizeof frame_regs) == UC_ERR_OK;
    if (!frame_ok) {
        lock_up("stacking for exception " + std::to_string(exception) + " at " + hex(frame) + " outside SRAM");
        return true;
    }
    sp = frame;
    bool vector_ok = false;
    // The table holds one word per exception number: SVCall, number 11, has its vector at offset
    // 0x2C.
    const uint32_t vector = read_word(scb_.vtor() + 4u * static_cast<uint32_t>(exception), &vector_ok);
    if (!vector_ok || !(vector & 1u)) {
        // A vector the core cannot fetch or that is not Thumb code: a HardFault, or lock-up
        // when that is what was being entered.
        if (exception == kHardFault || exception == kNmi) {
            lock_up("exception " + std::to_string(exception) + " has no usable vector at " +
                    hex(scb_.vtor() + 4u * static_cast<uint32_t>(exception)));
            return true;
        }
        scb_.record_fault(vector_ok ? kInvState : 0, vector_ok ? kHfsrForced : kHfsrVectTbl, 0);
    }
    // Handler mode on the main stack.
    if (on_psp) set_reg(UC_ARM_REG_CONTROL, control & ~kControlSpsel);
    // The condition flags carry over, the IT state is cleared so that the handler's first
    // instructions are not conditional, and the low bits take the exception number.
    set_reg(UC_ARM_REG_XPSR, (xpsr & 0xF8000000u) | kXpsrThumb | static_cast<uint32_t>(exception));
    set_reg(UC_ARM_REG_MSP, msp);
    set_reg(UC_ARM_REG_PSP, psp);
    set_reg(UC_ARM_REG_LR, !thread ? kExcReturnHandler : on_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp);
    nvic_.activate(exception);
    active_.push_back(exception);
    ++exceptions_taken_;
    charge(kEntryCycles);
    stuck_in_.clear();
    poll_repeats_ = 0;
    // The exception that could not start is taken off again before HardFault is entered. The
    // recursion goes one level deep at most, because a HardFault without a usable vector locks up
    // above.
    if (!vector_ok || !(vector & 1u)) {
        active_.pop_back();
        nvic_.deactivate(exception);
        return enter(kHardFault, return_address);  // the frame is already on the stack: re-stacks, good enough
    }
    expected_pc_ = vector & ~1u;
    set_reg(UC_ARM_REG_PC, vector);
    return true;
}

void ArmCpu::exception_return(uint32_t exc_return) {
    const int returning = active_exception();
    // A return to a handler needs another exception below this one, and a return to thread mode
    // needs this to be the last. Anything else is a usage fault.
    const bool valid = (exc_return == kExcReturnHandler && active_.size() > 1) ||
                       ((exc_return == kExcReturnThreadMsp || exc_return == kExcReturnThreadPsp) && active_.size() == 1);
    if (!valid) {
        fault(Fault::InvalidReturn, current_pc_, exc_return);
        return;
    }
    // Deactivated before the next candidate is looked for, as the finished handler's priority
    // would otherwise still hold back its equals.
    nvic_.deactivate(returning);
    active_.pop_back();
    // Exception return clears FAULTMASK, except on the way out of NMI.
    if (returning != kNmi) set_reg(UC_ARM_REG_FAULTMASK, 0);
    stuck_in_.clear();
    poll_repeats_ = 0;
    if (on_exception_return) on_exception_return();
    // Tail-chaining: what preempts the context being returned to is taken without unstacking.
    const int next = nvic_.next_to_take(execution_priority());
    if (next != 0) {
        bool ok = false;
        const uint32_t vector = read_word(scb_.vtor() + 4u * static_cast<uint32_t>(next), &ok);
        // An unusable vector is not handled here: the context is unstacked as usual and the
        // request stays pending for enter() to deal with.
        if (ok && (vector & 1u)) {
            set_reg(UC_ARM_REG_XPSR, (reg(UC_ARM_REG_XPSR) & 0xF8000000u) | kXpsrThumb | static_cast<uint32_t>(next));
            // The old frame stays on the stack, so the next handler gets the same EXC_RETURN and
            // will unstack that frame when it returns.
            set_reg(UC_ARM_REG_LR, exc_return);
            nvic_.activate(next);
            active_.push_back(next);
            ++exceptions_taken_;
            charge(kTailChainCycles);
            expected_pc_ = vector & ~1u;
            set_reg(UC_ARM_REG_PC, vector);
            return;
        }
    }
    charge(kReturnCycles);
    const bool to_psp = exc_return == kExcReturnThreadPsp;
    uint32_t msp = reg(UC_ARM_REG_MSP);
    uint32_t psp = reg(UC_ARM_REG_PSP);
    uint32_t& sp = to_psp ? psp : msp;
    uint32_t frame[8];
    if (sp - Bus::kSramBase + 32u > Bus::kSramSize || uc_mem_read(uc_, sp, frame, sizeof frame) != UC_ERR_OK) {
        lock_up("unstacking at " + hex(sp) + " outside SRAM");
        return;
    }
    sp += 32u + ((frame[7] & kXpsrStackAligned) ? 4u : 0u);
    const int restored[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i) set_reg(restored[i], frame[i]);
    // active_ has been popped by now, so its top is the handler being resumed; in thread mode the
    // number is 0.
    const uint32_t ipsr = exc_return == kExcReturnHandler ? static_cast<uint32_t>(active_exception()) : 0u;
    set_reg(UC_ARM_REG_XPSR, (frame[7] & ~(kXpsrStackAligned | 0x1FFu)) | kXpsrThumb | ipsr);
    const uint32_t control = reg(UC_ARM_REG_CONTROL);
    // Entry cleared SPSEL, so it needs setting only for a return to the process stack.
    if (to_psp) set_reg(UC_ARM_REG_CONTROL, control | kControlSpsel);
    set_reg(UC_ARM_REG_MSP, msp);
    set_reg(UC_ARM_REG_PSP, psp);
    expected_pc_ = frame[6] & ~1u;
    set_reg(UC_ARM_REG_PC, frame[6] | 1u);
}

void ArmCpu::hook_interrupt(uc_struct*, uint32_t number, void* self) {
    static_cast<ArmCpu*>(self)->on_interrupt(number);
}

void ArmCpu::on_interrupt(uint32_t number) {
    const uint32_t pc = reg(UC_ARM_REG_PC);
    // This test comes before the switch because the engine's number does not tell a return from a
    // genuine error; the PC does. The engine drops bit 0, which is put back to give the full
    // EXC_RETURN value.
    if (pc >= 0xFFFFFFF0u && !active_.empty()) {
        exception_return(pc | 1u);  // a branch to EXC_RETURN in handler mode
        return;
    }
    switch (number) {
        case kEngineSvc:
            if (nvic_.group_priority(kSvCall) < execution_priority()) {
                // The address after the SVC is stacked, so that the return does not execute it
                // again.
                enter(kSvCall, current_pc_ + current_size_);
                nvic_.set_pending(kSvCall, false);
            } else {
                fault(Fault::Svc, current_pc_ + current_size_, 0);  // SVC where it cannot be taken
            }
            return;
        case kEngineBkpt:
            if (on_halt) {
                halt({HaltReason::Kind::Breakpoint, current_pc_});
                set_reg(UC_ARM_REG_PC, current_pc_ + current_size_);
                return;
            }
            fault(Fault::Breakpoint, current_pc_, 0);
            return;
        case kEngineUndefined:
        case kEngineNoCoprocessor: fault(Fault::Undefined, current_pc_, 0); return;
        case kEngineInvalidState: fault(Fault::InvalidState, current_pc_, 0); return;
        case kEngineUnaligned: fault(Fault::Unaligned, current_pc_, 0); return;
        case kEngineDataAbort: fault(Fault::BusData, current_pc_, 0); return;
        default:
            lock_up("the engine raised its exception " + std::to_string(number) + " at " + hex(current_pc_));
            return;
    }
}

bool ArmCpu::hook_unmapped(uc_struct*, int type, uint64_t address, int, int64_t, void* self) {
    auto* cpu = static_cast<ArmCpu*>(self);
    // Protection errors arrive here as well as unmapped addresses: a store to flash, which is
    // mapped without write permission, becomes a data bus fault.
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    cpu->fault_pending_ = true;
    cpu->pending_fault_ = fetch ? Fault::BusFetch : Fault::BusData;
    cpu->pending_fault_address_ = static_cast<uint32_t>(address);
    return false;  // the engine stops; run_from_reset() takes the fault
}

// Translates a fault into status bits and a handler, then enters that handler. What address means
// depends on the kind: the failing address for bus faults, the EXC_RETURN value for an invalid
// return.
void ArmCpu::fault(Fault kind, uint32_t stacked_pc, uint32_t address) {
    uint32_t cfsr = 0;
    uint32_t hfsr = 0;
    int handler = kUsageFault;
    uint32_t enable = kShcsrUsgFaultEna;
    switch (kind) {
        case Fault::Undefined: cfsr = kUndefInstr; fault_cause_ = "UNDEFINSTR"; break;
        case Fault::InvalidState: cfsr = kInvState; fault_cause_ = "INVSTATE"; break;
        case Fault::InvalidReturn: cfsr = kInvPc; fault_cause_ = "INVPC (EXC_RETURN " + hex(address) + ")"; break;
        case Fault::Unaligned: cfsr = kUnaligned; fault_cause_ = "UNALIGNED"; break;
        case Fault::BusData:
            cfsr = kPreciseErr | Scb::kCfsrBfarValid;
            handler = kBusFault;
            enable = kShcsrBusFaultEna;
            fault_cause_ = "PRECISERR at " + hex(address);
            break;
        case Fault::BusFetch:
            cfsr = kIbusErr;
            handler = kBusFault;
            enable = kShcsrBusFaultEna;
            fault_cause_ = "IBUSERR at " + hex(address);
            break;
        case Fault::Svc: hfsr = kHfsrForced; handler = kHardFault; fault_cause_ = "SVC that cannot be taken"; break;
        case Fault::Breakpoint: hfsr = kHfsrDebugEvt; handler = kHardFault; fault_cause_ = "BKPT without a debugger"; break;
    }
    // The registers as the fault found them, for the event if the image does not handle it.
    fault_registers_.clear();
    for (int i = 0; i < 17; ++i) fault_registers_.emplace_back(kCoreRegisterNames[i], reg(kCoreRegisters[i]));
    // The engine's own PC may not be at the faulting instruction, so the slot takes the address
    // that goes on the stack.
    fault_registers_[15].second = stacked_pc;
    const int priority = execution_priority();
    // A configurable fault handler runs when it is enabled and can preempt; otherwise the fault
    // escalates to HardFault, and a fault where even that cannot run locks the core up.
    if (handler != kHardFault && !((scb_.shcsr() & enable) && nvic_.group_priority(handler) < priority)) {
        // With the enable bits in SHCSR clear, an undefined instruction ends up here: HardFault,
        // with FORCED set beside UNDEFINSTR.
        handler = kHardFault;
        hfsr |= kHfsrForced;
    }
    // Recorded before entry so that the handler finds its status bits in place.
    scb_.record_fault(cfsr, hfsr, address);
    // A priority of -1 or lower means that HardFault, NMI or FAULTMASK is already in force, and
    // HardFault cannot preempt those.
    if (handler == kHardFault && priority <= -1) {
        lock_up(fault_cause_ + " at " + hex(stacked_pc) + " with the core at priority " + std::to_string(priority));
        return;
    }
    enter(handler, stacked_pc);
}

void ArmCpu::lock_up(const std::string& why) {
    // Registers already captured by fault() are kept, as they show the state at the original
    // fault; otherwise they are taken now.
    if (fault_registers_.empty() || fault_cause_.empty()) {
        fault_registers_.clear();
        for (int i = 0; i < 17; ++i) fault_registers_.emplace_back(kCoreRegisterNames[i], reg(kCoreRegisters[i]));
        fault_registers_[15].second = current_pc_;
    }
    fault_cause_ = why;
    record_fault_event("lockup", why, fault_registers_[15].second);
    stop(CpuStop{CpuStop::Kind::Fault, 0});
}

void ArmCpu::record_fault_event(const std::string& exception, const std::string& cause, uint32_t pc) {
    TimelineRecord r{scheduler_.now(), "fault", {{"exception", exception}, {"cause", cause}}};
    for (const auto& [name, value] : fault_registers_)
        r.fields.push_back({name, name == "pc" ? static_cast<int64_t>(pc) : static_cast<int64_t>(value)});
    r.fields.push_back({"cfsr", static_cast<int64_t>(scb_.cfsr())});
    r.fields.push_back({"hfsr", static_cast<int64_t>(scb_.hfsr())});
    r.fields.push_back({"bfar", static_cast<int64_t>(scb_.peek(0x38))});
    const std::string where = image_->function_at(pc);
    if (!where.empty()) r.fields.push_back({"where", where});
    timeline_.add(std::move(r));
    // Emptied so that the same fault is not reported again when a handler later parks the core.
    fault_registers_.clear();
}

// ---- the bus -------------------------------------------------------------------------------

uint64_t ArmCpu::hook_mmio_read(uc_struct*, uint64_t offset, unsigned size, void* region) {
    auto* r = static_cast<Region*>(region);
    return r->cpu->mmio_read(r->base + static_cast<uint32_t>(offset), size);
}

void ArmCpu::hook_mmio_write(uc_struct*, uint64_t offset, unsigned size, uint64_t value, void* region) {
    auto* r = static_cast<Region*>(region);
    r->cpu->mmio_write(r->base + static_cast<uint32_t>(offset), static_cast<uint32_t>(value), size);
}

uint32_t ArmCpu::mmio_read(uint32_t address, uint32_t size) {
    if (!watchpoints_.empty()) on_watched_access(false, address, size);
    const uint32_t value = bus_.read(address, size);
    next_event_ = 0;  // the model may have scheduled an event
    ++accesses_;
    // r0-r12, sp, lr and xPSR in one call (the PC slot holds the accessing instruction).
    std::array<uint32_t, 17> registers{};
    std::array<void*, 17> slots{};
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = &registers[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kCoreRegisters), slots.data(), 17);
    registers[15] = current_pc_;
    // Everything the loop could depend on must match. A loop that counts down a timeout changes a
    // register on each pass, so it is not skipped, and neither is one that reads a second
    // peripheral register in between.
    const bool same = current_pc_ == poll_pc_ && address == poll_address_ && value == poll_value_ &&
                      stores_ == poll_stores_ && accesses_ == poll_accesses_ + 1 && registers == poll_registers_;
    // Updated on a mismatch too, since the test above looks for exactly one access since the last
    // read.
    poll_accesses_ = accesses_;
    if (same) {
        // The first read sets the pattern, the second makes one repeat and the third makes two:
        // from the third identical read on, time may jump.
        if (++poll_repeats_ >= 2) {
            // A poll loop: the same instruction reads the same value with the same registers,
            // and nothing was stored or accessed since: every iteration until the register or
            // an event changes something is the same. Jump to that moment.
            const Ticks until = bus_.stable_until(address);
            if (until != Peripheral::kNoSkip) {
                // The jump ends at whichever comes first, the register's own change or the next
                // event. This read still returns the old value; the next pass of the loop sees the
                // new one.
                const Ticks target = std::min(until, scheduler_.next_time());
                if (target != kNever && target > scheduler_.now()) scheduler_.advance_to(target);
            }
        }
    } else {
        poll_repeats_ = 0;
        poll_pc_ = current_pc_;
        poll_address_ = address;
        poll_value_ = value;
        poll_stores_ = stores_;
        poll_registers_ = registers;
    }
    return value;
}

void ArmCpu::mmio_write(uint32_t address, uint32_t value, uint32_t size) {
    if (!watchpoints_.empty()) on_watched_access(true, address, size);
    // Writes count as accesses, so a loop that also writes a peripheral does not pass for a pure
    // poll.
    ++accesses_;
    bus_.write(address, value, size);
    next_event_ = 0;
}

// ---- debugging -----------------------------------------------------------------------------

void ArmCpu::halt(HaltReason reason) {
    // Cleared before the callback so that the debugger can ask for another step from inside it.
    stepping_ = false;
    // While the callback runs, read_register() reports current_pc_, because the engine's PC cannot
    // be relied on inside a hook.
    halted_ = true;
    on_halt(reason);
    halted_ = false;
}

uint32_t ArmCpu::read_register(DebugRegister r) {
    if (r == DebugRegister::Pc) return halted_ ? current_pc_ : reg(UC_ARM_REG_PC);
    return reg(debug_register_id(r));
}

void ArmCpu::write_register(DebugRegister r, uint32_t value) {
    // Bit 0 keeps the core in Thumb state, so the debugger may pass a plain even address.
    if (r == DebugRegister::Pc) value |= 1u;
    set_reg(debug_register_id(r), value);
}

// Goes byte by byte and gives up at the first address that nothing answers; the bytes before it
// are already in out.
bool ArmCpu::read_memory(uint32_t address, uint8_t* out, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        if (in_flash(a) || a - Bus::kSramBase < Bus::kSramSize) {
            if (uc_mem_read(uc_, a, out + i, 1) != UC_ERR_OK) return false;
        } else if (uint32_t word = 0, bit = 0; bus_.find(a & ~3u) != nullptr || Bus::alias_target(a & ~3u, &word, &bit)) {
            // Picks one byte out of the little-endian word: for 0x40010802 the word at 0x40010800
            // is shifted right by 16.
            out[i] = static_cast<uint8_t>(bus_.peek(a & ~3u) >> (8 * (a & 3u)));
        } else {
            return false;
        }
    }
    return true;
}

// A failure part of the way through leaves the earlier bytes written. Flash is read-only to the
// firmware, so bytes for it go straight into the host buffer.
bool ArmCpu::write_memory(uint32_t address, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        if (in_flash(a)) {
            // The debugger programs flash: breakpoints in code, a patched constant.
            flash_memory_[a & (ArmImage::kFlashSize - 1)] = data[i];
            // The instruction here may have changed, so its remembered cost is dropped and
            // cost_at() decodes it again.
            cost_known_[(a & (ArmImage::kFlashSize - 1)) / 2] = false;
            uc_ctl_remove_cache(uc_, a & ~1u, (a & ~1u) + 2);
            uc_ctl_remove_cache(uc_, (a & ~1u) + ArmImage::kFlashBase, (a & ~1u) + ArmImage::kFlashBase + 2);
        } else if (a - Bus::kSramBase < Bus::kSramSize) {
            if (uc_mem_write(uc_, a, data + i, 1) != UC_ERR_OK) return false;
        } else if (bus_.find(a & ~3u) != nullptr) {
            bus_.write(a, data[i], 1);
        } else {
            return false;
        }
    }
    return true;
}

// Function addresses carry the Thumb bit, while on_instruction() sees even ones, so 0x08000101 is
// stored as 0x08000100. Setting the same breakpoint twice keeps one entry.
void ArmCpu::set_breakpoint(uint32_t address) {
    if (std::find(breakpoints_.begin(), breakpoints_.end(), address & ~1u) == breakpoints_.end())
        breakpoints_.push_back(address & ~1u);
}

void ArmCpu::clear_breakpoint(uint32_t address) {
    breakpoints_.erase(std::remove(breakpoints_.begin(), breakpoints_.end(), address & ~1u), breakpoints_.end());
}

void ArmCpu::set_watchpoint(uint32_t address, uint32_t length, WatchKind kind) {
    // A length of 0 counts as one byte; clear_watchpoint() applies the same rule, so the two
    // match.
    watchpoints_.push_back({address, std::max<uint32_t>(length, 1), kind});
    install_watch_hooks();
}

void ArmCpu::clear_watchpoint(uint32_t address, uint32_t length, WatchKind kind) {
    const uint32_t len = std::max<uint32_t>(length, 1);
    watchpoints_.erase(std::remove_if(watchpoints_.begin(), watchpoints_.end(),
                                      [&](const Watchpoint& w) {
                                          return w.address == address && w.length == len && w.kind == kind;
                                      }),
                       watchpoints_.end());
    install_watch_hooks();
}

// Removes the engine's hooks and builds them again from watchpoints_, so the list is the single
// record of what is watched.
void ArmCpu::install_watch_hooks() {
    for (size_t h : watch_hooks_) uc_hook_del(uc_, h);
    watch_hooks_.clear();
    // SRAM is plain memory to the engine: a memory hook over each watched range in it. The
    // peripherals' accesses come through the bus windows and are checked there.
    for (const Watchpoint& w : watchpoints_) {
        if (w.address - Bus::kSramBase >= Bus::kSramSize) continue;
        uc_hook hook;
        if (uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hook_watch), this,
                        w.address, w.address + w.length - 1) == UC_ERR_OK)
            watch_hooks_.push_back(hook);
    }
}

void ArmCpu::hook_watch(uc_struct*, int type, uint64_t address, int size, int64_t, void* self) {
    static_cast<ArmCpu*>(self)->on_watched_access(type == UC_MEM_WRITE, static_cast<uint32_t>(address),
                                                 static_cast<uint32_t>(size));
}

void ArmCpu::on_watched_access(bool write, uint32_t address, uint32_t size) {
    for (const Watchpoint& w : watchpoints_) {
        // Overlap is enough: with four bytes watched at 0x20000010, a halfword at 0x20000012 hits
        // and a byte at 0x20000014 does not.
        if (address + size <= w.address || address >= w.address + w.length) continue;
        if ((w.kind == WatchKind::Read && write) || (w.kind == WatchKind::Write && !write)) continue;
        // Only noted here, in the middle of the access; on_instruction() halts once this
        // instruction has finished.
        watch_hit_ = true;
        watch_reason_ = {HaltReason::Kind::Watchpoint, current_pc_, address, write ? WatchKind::Write : WatchKind::Read};
        return;
    }
}

}  // namespace sim::arm
