// The host back end of the core. The firmware runs natively; the simulator sees the core only at
// bus accesses, and each is an access point: charge its time, run due events, take the interrupt
// that would preempt, then perform the access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "cpu.h"

struct firmware_image;

namespace sim {

class Timeline;

class HostCpu final : public Cpu {
public:
    // Warnings (a vector table it cannot use) go to `timeline` when there is one.
    HostCpu(Scheduler& scheduler, Bus& bus, Nvic& nvic, Scb& scb, const firmware_image* image = nullptr,
            Timeline* timeline = nullptr);
    ~HostCpu() override;

    // Runs the image on a stack of its own (the firmware context): a stop leaves that context
    // where it stands, and the next run starts it afresh.
    CpuStop run_from_reset() override;
    // In a run from reset, leaves the firmware context without unwinding it: everything on it
    // between the firmware and the stop (access points, events, models, probes) must hold nothing
    // that needs a destructor. The core's own state on it (the exceptions taken) is dropped as
    // their returns would have dropped it, and the scheduler takes an event whose action never
    // returned off its top at the next pass, as it does for an outer pass's action. In a call(),
    // unwinds back to it with a C++ exception.
    [[noreturn]] void stop(const CpuStop& why) override;
    void reset() override;
    void set_hclk(const ClockRate& hclk) override;
    const ClockRate& hclk() const override { return charge_.rate(); }
    void set_flash_timing(const FlashTiming& timing) override;
    uint64_t exceptions_taken() const override { return exceptions_taken_; }
    int active_exception() const override { return stack_.empty() ? 0 : stack_.back(); }
    const std::string& stuck_in() const override { return stuck_in_; }
    const unsigned char* console_status() const override;
    const unsigned char* console_line() const override;

    // The host runtime start-up (the image's __main): what the board's start-up does, then main.
    [[noreturn]] void start_firmware();
    // Every image variable back at its load-image value, as the start-up leaves them.
    void restore_memory();
    // Runs firmware code on the caller's stack until it returns (true) or the run is stopped
    // (false, with the reason in `why`), unwinding it then.
    bool call(const std::function<void()>& code, CpuStop* why);
    const firmware_image* image() const { return image_; }

    // The access points and the endless-loop primitive of the host build.

    // The common access (time advanced, no event due, no interrupt pending, a direct access of
    // the bus, a read of another address than the last) is a leaf: it makes no call and saves no
    // registers. Everything else leaves it by a tail call.
    // The out-of-line parts take the core last, so that the arguments stay where they came.
    [[gnu::always_inline]] uint32_t read(uint32_t address, uint32_t size) {
        if (!quiet_access()) [[unlikely]] return attended_read(address, size, *this);
        uint32_t value;
        if (!bus_.read_direct(address, size, &value)) [[unlikely]] return routed_read(address, size, *this);
        return noted_read(address, value);
    }
    [[gnu::always_inline]] void write(uint32_t address, uint32_t value, uint32_t size) {
        if (!quiet_access()) [[unlikely]] {
            attended_write(address, value, size, *this);
            return;
        }
        repeats_ = 0;
        bus_.write(address, value, size);  // the routed way ends in tail calls: no saves either
    }
    // The same access points where the caller knows the class of one core model and has it
    // from `model()`: the one the bus routes [Model::kBase, + Model::kSize) to, with no clock
    // gate (the host glue's SysTick, whose CTRL a delay polls). Its accesses call the model's own
    // read and write, which inline, where the bus would look up the page and make a virtual
    // call; its word reads end as read()'s do, and a poll of it asks the model when to skip to.
    template <class Model, Model& (*model)()>
    [[gnu::always_inline]] uint32_t read(uint32_t address, uint32_t size) {
        if (!quiet_access()) [[unlikely]] return attended_read(address, size, *this);
        // The core's registers lie above every register the bus reads directly: one test of the
        // sign keeps the model's reads from the direct attempt.
        if (static_cast<int32_t>(address) < 0) [[unlikely]] {
            if (address - Model::kBase < Model::kSize && size == 4) return model_read<Model, model>(address, *this);
            return routed_read(address, size, *this);
        }
        uint32_t value;
        if (!bus_.read_direct(address, size, &value)) [[unlikely]] return routed_read(address, size, *this);
        return noted_read(address, value);
    }
    template <class Model, Model& (*model)()>
    [[gnu::always_inline]] void write(uint32_t address, uint32_t value, uint32_t size) {
        if (!quiet_access()) [[unlikely]] {
            attended_write(address, value, size, *this);
            return;
        }
        repeats_ = 0;
        // A watched write goes the bus's way, which shows it to the watches.
        if (address - Model::kBase < Model::kSize && !bus_.watched()) [[unlikely]] {
            model().Model::write(address - Model::kBase, value, size);
            return;
        }
        bus_.write(address, value, size);
    }
    [[noreturn]] void endless_loop(const char* where);
    // Cycles the core would spend on code that the host build runs natively (CORE_CYCLES). The
    // events they pass run at the next access point.
    void spend(uint32_t cycles) {
        if (hclk_period_ != 0) [[likely]]
            scheduler_.advance_by(cycles * hclk_period_);
        else
            charge_cycles(cycles);
    }

    // Time of one bus access (its cycles from the flash interface's settings), rounded up where
    // an HCLK cycle is no whole number of ticks.
    Ticks access_time() const { return hclk().to_ticks(cycles_per_access_); }

    const std::vector<int>& exception_stack() const { return stack_; }
    int running_group_priority() const;

    // Takes every pending interrupt that preempts the running context (also used when
    // the firmware is idle in an endless loop).
    void take_interrupts();

    // The only tables the host can vector through: the image's own, at the start of flash or at
    // its alias at 0 (the chip boots from flash). A table elsewhere holds the words of ARM code
    // addresses, which mean nothing to the host.
    static bool usable_vector_table(uint32_t vtor) { return vtor == 0 || vtor == 0x08000000u; }

    static constexpr uint32_t kEntryCycles = 12;
    static constexpr uint32_t kReturnCycles = 10;
    static constexpr int kPollRepeatsBeforeSkip = 3;

private:
    // Thrown from an access point to unwind the firmware's host stack back to call().
    struct Unwinding {
        CpuStop why;
    };
    // The stack a run from reset executes the image on, and the way into it and out of it.
    struct Context {
        unsigned char* map = nullptr;  // guard page, then the stack
        size_t map_size = 0;
        void* host_sp = nullptr;  // where the host left off, while the context runs
        bool running = false;
        // AddressSanitizer's view of the switch: the host's stack and its fake stack.
        const void* host_bottom = nullptr;
        size_t host_size = 0;
        void* host_fake_stack = nullptr;
    };
    static void context_main(void* self);
    [[noreturn]] void leave_context() const;
    // Charges an access's time where it is whole ticks; true when nothing else is to be done
    // before the access: no event due, no interrupt that may preempt.
    // One compare: the scheduler's threshold is 0 while an interrupt may be pending or while
    // access_ticks_ is 0 (nothing charged here then), else the time of the next event.
    bool quiet_access() {
        scheduler_.advance_by(access_ticks_);
        return scheduler_.now() < scheduler_.attend_at();
    }
    // The rest of the access point after quiet_access() said false: the charge it did not make,
    // the due events, the interrupts.
    void attend();
    [[gnu::noinline]] static uint32_t attended_read(uint32_t address, uint32_t size, HostCpu& cpu);
    [[gnu::noinline]] static void attended_write(uint32_t address, uint32_t value, uint32_t size, HostCpu& cpu);
    // The quiet access point's reads that the bus routes through a model.
    [[gnu::noinline]] static uint32_t routed_read(uint32_t address, uint32_t size, HostCpu& cpu);
    // Every read's end: the poll detection told of it, the value returned (by a tail call when
    // the address repeats).
    uint32_t noted_read(uint32_t address, uint32_t value) {
        if (address == last_read_address_) [[unlikely]] return read_again(address, value, *this);
        first_read(address, value);
        return value;
    }
    // A read of another address than the last: a poll of it may start here.
    void first_read(uint32_t address, uint32_t value) {
        repeats_ = 1;
        last_read_address_ = address;
        last_read_value_ = value;
    }
    // A read of the last address again: a poll goes on while it returns the same value.
    [[gnu::noinline]] static uint32_t read_again(uint32_t address, uint32_t value, HostCpu& cpu);
    // Its count of the poll's reads; true when the loop is to be skipped now.
    bool poll_to_skip(uint32_t address, uint32_t value) {
        if (value != last_read_value_ || repeats_ == 0) {
            first_read(address, value);
            return false;
        }
        if (++repeats_ == 2) poll_runs_until_ = 0;
        return repeats_ >= kPollRepeatsBeforeSkip && scheduler_.now() >= poll_runs_until_;
    }
    // A poll loop: the same read returning the same value, nothing in between.
    void skip_poll(uint32_t address);
    // Usually the register changes before any event is due, at `until` from its model: straight
    // there, true. The threshold of the access point is the next event's time where nothing is
    // held or firing, else at or below now: skip_poll_through_events() then.
    bool skip_poll_at_once(Ticks until) {
        if (until <= scheduler_.now() || until == kNever || until > scheduler_.attend_at()) return false;
        scheduler_.advance_to(until);
        return true;
    }
    // The rest of it: events due before that moment, or none. The register's model is `owner`,
    // nullptr where the bus answers for it. Returns `value`, for a tail call.
    [[gnu::noinline]] uint32_t skip_poll_through_events(uint32_t address, Peripheral* owner, uint32_t offset,
                                                        Ticks until, uint32_t value);
    // The known model's word read, and its end: the poll detection told, the skip asked of the
    // model. What the model cannot read or answer in line is a tail call.
    template <class Model, Model& (*model)()>
    [[gnu::noinline]] static uint32_t model_read(uint32_t address, HostCpu& cpu) {
        Model& m = model();
        uint32_t value;
        if (!m.read_in_line(address - Model::kBase, 4, &value)) [[unlikely]]
            return model_read_out_of_line<Model>(address, m, cpu);
        return cpu.model_noted_read(address, value, m);
    }
    template <class Model>
    [[gnu::noinline]] static uint32_t model_read_out_of_line(uint32_t address, Model& m, HostCpu& cpu) {
        return cpu.model_noted_read(address, m.read_out_of_line(address - Model::kBase, 4), m);
    }
    // noted_read() and read_again() in one, the skip asked of the model.
    template <class Model>
    [[gnu::always_inline]] uint32_t model_noted_read(uint32_t address, uint32_t value, Model& m) {
        if (address != last_read_address_) [[likely]] {
            first_read(address, value);
            return value;
        }
        if (!poll_to_skip(address, value)) [[likely]] return value;
        return model_skip_poll<Model>(address, value, m, *this);
    }
    template <class Model>
    [[gnu::noinline]] static uint32_t model_skip_poll(uint32_t address, uint32_t value, Model& m, HostCpu& cpu) {
        const uint32_t offset = address - Model::kBase;
        Ticks until;
        if (!m.stable_until_in_line(offset, &until)) [[unlikely]]
            return model_skip_poll_asking<Model>(address, value, m, cpu);
        if (cpu.skip_poll_at_once(until)) [[likely]] return value;
        return cpu.skip_poll_through_events(address, &m, offset, until, value);
    }
    template <class Model>
    [[gnu::noinline]] static uint32_t model_skip_poll_asking(uint32_t address, uint32_t value, Model& m, HostCpu& cpu) {
        const uint32_t offset = address - Model::kBase;
        const Ticks until = m.Model::stable_until(offset);
        if (cpu.skip_poll_at_once(until)) return value;
        return cpu.skip_poll_through_events(address, &m, offset, until, value);
    }
    void enter(int exception);
    void charge_cycles(uint32_t cycles);
    void update_access_ticks();
    void warn(const std::string& what);

    Scheduler& scheduler_;
    Bus& bus_;
    Nvic& nvic_;
    Scb& scb_;
    const firmware_image* image_ = nullptr;
    const std::vector<unsigned char>* load_image_ = nullptr;  // the snapshot of its initialised data
    Timeline* timeline_ = nullptr;

    CycleCharge charge_{ClockRate(8000000)};  // HCLK
    uint32_t cycles_per_access_ = 4;
    Ticks access_ticks_ = 0;  // of one access where an HCLK cycle is a whole number of ticks, else 0
    Ticks hclk_period_ = 0;   // and of one HCLK cycle then

    Context context_;
    CpuStop stopped_by_;          // why the context was left
    std::exception_ptr escaped_;  // an exception that reached the bottom of the context
    int calls_ = 0;               // call()s under way in the running context

    std::vector<int> stack_;
    uint64_t exceptions_taken_ = 0;
    std::string stuck_in_;

    // Poll-loop detection: the same read returning the same value, nothing in between.
    uint32_t last_read_address_ = 0;
    uint32_t last_read_value_ = 0;
    int repeats_ = 0;
    // The polled register said kNoSkip: until the next event due then, nothing but the loop's
    // own reads can change that (any other access starts the detection again), so the loop
    // runs on without asking. Running an iteration is never wrong, only slower. Cleared at a
    // poll's second read, the first one that can lead to a skip, rather than at every read.
    Ticks poll_runs_until_ = 0;
};

}  // namespace sim
