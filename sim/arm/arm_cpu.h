// The ARM back end of the core: the real Thumb-2 image executed instruction by instruction by
// the Unicorn engine (as a Cortex-M3), with its memory on the board: flash (aliased at 0),
// the bus's SRAM, and the peripheral and private peripheral buses and both bit-band regions
// through the same Bus the host back end uses. Unicorn knows nothing of exceptions on this
// profile; this class does the architecture's part: stacking, vectoring through VTOR, return,
// tail-chaining, priorities and masks, faults and lock-up. Time is charged per instruction by
// the cycle model, and interrupts are taken between two instructions.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "arm/cycle_model.h"
#include "arm/debug_target.h"
#include "arm/image.h"
#include "core/cpu.h"

struct uc_struct;

namespace sim::arm {

class ArmCpu final : public Cpu, public DebugTarget {
public:
    ArmCpu(const CpuWiring& wiring, std::shared_ptr<const ArmImage> image);
    ~ArmCpu() override;

    // A factory for Board(make_cpu, config).
    static CpuFactory factory(const std::shared_ptr<const ArmImage>& image);

    CpuStop run_from_reset() override;
    void stop(const CpuStop& why) override;
    void reset() override;
    void set_hclk(const ClockRate& hclk) override { charge_.set_rate(hclk); }
    const ClockRate& hclk() const override { return charge_.rate(); }
    void set_flash_timing(const FlashTiming& timing) override { flash_ = timing; }
    uint64_t exceptions_taken() const override { return exceptions_taken_; }
    int active_exception() const override { return active_.empty() ? 0 : active_.back(); }
    const std::string& stuck_in() const override { return stuck_in_; }
    const unsigned char* console_status() const override { return console_status_; }
    const unsigned char* console_line() const override { return console_line_; }

    uint64_t instructions() const { return instructions_; }
    const ArmImage& image() const { return *image_; }

    // DebugTarget
    void request_halt() override { halt_requested_ = true; }
    void step() override { stepping_ = true; }
    uint32_t read_register(DebugRegister r) override;
    void write_register(DebugRegister r, uint32_t value) override;
    bool read_memory(uint32_t address, uint8_t* out, size_t length) override;
    bool write_memory(uint32_t address, const uint8_t* data, size_t length) override;
    void set_breakpoint(uint32_t address) override;
    void clear_breakpoint(uint32_t address) override;
    void set_watchpoint(uint32_t address, uint32_t length, WatchKind kind) override;
    void clear_watchpoint(uint32_t address, uint32_t length, WatchKind kind) override;

    // Exception entry and return cycles (as the host back end charges them), and a tail-chain.
    static constexpr uint32_t kEntryCycles = 12;
    static constexpr uint32_t kReturnCycles = 10;
    static constexpr uint32_t kTailChainCycles = 6;

private:
    struct Region;
    struct Watchpoint {
        uint32_t address;
        uint32_t length;
        WatchKind kind;
    };
    enum class Fault { Undefined, InvalidState, InvalidReturn, Unaligned, BusData, BusFetch, Svc, Breakpoint };

    // Hooks from the engine.
    static void hook_code(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    static void hook_interrupt(uc_struct* uc, uint32_t number, void* self);
    static bool hook_unmapped(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
    static uint64_t hook_mmio_read(uc_struct* uc, uint64_t offset, unsigned size, void* region);
    static void hook_mmio_write(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value, void* region);
    static void hook_watch(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
    void on_instruction(uint32_t address, uint32_t size);
    void on_interrupt(uint32_t number);
    bool on_unmapped(bool write, bool fetch, uint32_t address);
    uint32_t mmio_read(uint32_t address, uint32_t size);
    void mmio_write(uint32_t address, uint32_t value, uint32_t size);
    void on_watched_access(bool write, uint32_t address, uint32_t size);

    void boot();
    void run_due_events();
    bool take_interrupt(uint32_t return_address);
    int execution_priority(bool ignore_primask = false);
    bool enter(int exception, uint32_t return_address);
    void exception_return(uint32_t exc_return);
    void fault(Fault kind, uint32_t stacked_pc, uint32_t address);
    void lock_up(const std::string& why);
    void idle_until_event(uint32_t address, bool wfi, uint32_t size);
    void halt(HaltReason reason);
    void charge(uint64_t cycles);
    InstructionCost cost_at(uint32_t address);
    void record_fault_event(const std::string& exception, const std::string& cause, uint32_t pc);
    void install_watch_hooks();

    uint32_t reg(int id);
    void set_reg(int id, uint32_t value);
    uint32_t read_word(uint32_t address, bool* ok);

    Scheduler& scheduler_;
    Bus& bus_;
    Nvic& nvic_;
    Scb& scb_;
    Timeline& timeline_;
    std::shared_ptr<const ArmImage> image_;
    uc_struct* uc_ = nullptr;
    std::vector<uint8_t> flash_memory_;
    std::vector<std::unique_ptr<Region>> regions_;

    CycleCharge charge_{ClockRate(8000000)};  // HCLK
    FlashTiming flash_;
    std::vector<InstructionCost> costs_;  // per halfword of flash and SRAM, decoded on first use
    std::vector<bool> cost_known_;

    std::vector<int> active_;
    uint64_t exceptions_taken_ = 0;
    uint64_t instructions_ = 0;
    std::string stuck_in_;
    const unsigned char* console_status_ = nullptr;
    const unsigned char* console_line_ = nullptr;
    uint32_t main_address_ = 0;

    uint32_t current_pc_ = 0;
    uint32_t current_size_ = 2;
    uint32_t expected_pc_ = 0;
    Ticks next_event_ = 0;

    bool stop_requested_ = false;
    CpuStop stop_;
    bool fault_pending_ = false;  // an unmapped access stopped the engine
    Fault pending_fault_ = Fault::BusData;
    uint32_t pending_fault_address_ = 0;
    // Registers at the last fault, for the fault event.
    std::vector<std::pair<std::string_view, uint32_t>> fault_registers_;  // names: static text
    std::string fault_cause_;

    // Poll-loop skipping: the same instruction reading the same register and value, with the
    // same registers and no store and no other access in between.
    uint32_t poll_pc_ = 0;
    uint32_t poll_address_ = 0;
    uint32_t poll_value_ = 0;
    uint64_t stores_ = 0;
    uint64_t poll_stores_ = 0;
    uint64_t accesses_ = 0;
    uint64_t poll_accesses_ = 0;
    std::array<uint32_t, 17> poll_registers_{};
    int poll_repeats_ = 0;

    // Debugging.
    std::atomic<bool> halt_requested_{false};
    bool stepping_ = false;
    bool halted_ = false;
    std::vector<uint32_t> breakpoints_;
    std::vector<Watchpoint> watchpoints_;
    std::vector<size_t> watch_hooks_;
    bool watch_hit_ = false;
    HaltReason watch_reason_;
};

}  // namespace sim::arm
