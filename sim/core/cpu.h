// The CPU side of the simulated board. The firmware runs natively; the simulator sees the core
// only at bus accesses, and each is an access point: charge its time, run due events, take the
// interrupt that would preempt, then perform the access.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "bus.h"
#include "nvic.h"
#include "scheduler.h"

struct firmware_image;

namespace sim {

// Thrown from an access point to unwind the firmware's host stack.
struct RunEnded {};
struct DeviceReset {
    std::string cause;
    uint32_t csr_flag;
};

class Cpu {
public:
    Cpu(Scheduler& scheduler, Bus& bus, Nvic& nvic, Scb& scb);

    uint32_t read(uint32_t address, uint32_t size);
    void write(uint32_t address, uint32_t value, uint32_t size);
    [[noreturn]] void endless_loop(const char* where);

    // Core clock and cycles per bus access (from the flash interface's wait states).
    void set_hclk(uint64_t hz);
    void set_cycles_per_access(uint32_t cycles);
    uint64_t hclk() const { return hclk_; }
    Ticks access_time() const { return access_ticks_; }

    void set_image(const firmware_image* image) { image_ = image; }
    // Thread mode, no exception active (core reset).
    void reset();

    int active_exception() const { return stack_.empty() ? 0 : stack_.back(); }
    const std::vector<int>& exception_stack() const { return stack_; }
    int running_group_priority() const;
    uint64_t exceptions_taken() const { return exceptions_taken_; }
    // Where the core sits in an endless loop, empty while it runs.
    const std::string& stuck_in() const { return stuck_in_; }

    // Takes every pending interrupt that preempts the running context (also used when
    // the firmware is idle in an endless loop).
    void take_interrupts();

    // Runs after every handler that returns, once its exception is no longer active: where the
    // board looks at what handlers change in the firmware's memory. Unset, it costs one test.
    std::function<void()> on_exception_return;

    static constexpr uint32_t kEntryCycles = 12;
    static constexpr uint32_t kReturnCycles = 10;
    static constexpr int kPollRepeatsBeforeSkip = 3;

private:
    void access_point();
    void enter(int exception);
    void charge_cycles(uint32_t cycles);
    void update_access_ticks();

    Scheduler& scheduler_;
    Bus& bus_;
    Nvic& nvic_;
    Scb& scb_;
    const firmware_image* image_ = nullptr;

    uint64_t hclk_ = 8000000;
    uint32_t cycles_per_access_ = 4;
    Ticks access_ticks_ = 0;

    std::vector<int> stack_;
    uint64_t exceptions_taken_ = 0;
    std::string stuck_in_;

    // Poll-loop detection: the same read returning the same value, nothing in between.
    uint32_t last_read_address_ = 0;
    uint32_t last_read_value_ = 0;
    int repeats_ = 0;
};

}  // namespace sim
