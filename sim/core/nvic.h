// Nested vectored interrupt controller and system control block of the Cortex-M3.
//
// Exception numbers follow the architecture: 2 NMI, 3 HardFault, 11 SVCall, 14 PendSV,
// 15 SysTick, 16 + n for interrupt request n. The NVIC keeps pending and active state for all
// of them; priorities of requests come from the priority bytes (4 implemented bits), those of
// configurable system exceptions from SCB SHPR, and PRIGROUP splits a priority into its
// preemption (group) and sub-priority parts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "peripheral.h"

namespace sim {

class Scb;

class Nvic : public Peripheral {
public:
    static constexpr int kIrqCount = 43;           // medium-density device
    static constexpr int kExceptionCount = 16 + kIrqCount;
    static constexpr uint32_t kBase = 0xE000E100u;
    static constexpr int kThreadPriority = 0x100;  // below every configurable priority

    Nvic();
    void attach_scb(Scb& scb) { scb_ = &scb; }

    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    void reset() override;

    // Request line of interrupt `irq` as the peripheral drives it. A high line makes the
    // request pending unless its handler is active; a line still high when the handler
    // returns pends it again.
    void set_line(int irq, bool high);
    // Pends a system exception (SysTick, PendSV, NMI).
    void set_pending(int exception, bool pending);

    bool pending(int exception) const { return pending_[exception]; }
    bool active(int exception) const { return active_[exception]; }
    bool enabled(int irq) const { return enabled_[irq]; }
    uint8_t irq_priority(int irq) const { return priority_[irq]; }

    // Priority of an exception (negative for the fixed ones), and its preemption part.
    int priority(int exception) const;
    int group_priority(int exception) const;

    // The pending, enabled exception that would be taken next, 0 if none: lowest priority
    // value, then lowest exception number. It preempts only when its group priority is lower
    // than `running_group_priority`.
    int next_to_take(int running_group_priority) const;

    // Exception entry and return as the core performs them.
    void activate(int exception);
    void deactivate(int exception);

    // False once a scan found nothing pending, until something may have become pending again:
    // the core checks for an interrupt at every access, and this keeps that check to one test.
    bool maybe_pending() const { return maybe_pending_; }

private:
    void may_have_pending() { maybe_pending_ = true; }
    mutable bool maybe_pending_ = false;
    Scb* scb_ = nullptr;
    std::array<bool, kExceptionCount> pending_{};
    std::array<bool, kExceptionCount> active_{};
    std::array<bool, kIrqCount> enabled_{};
    std::array<bool, kIrqCount> line_{};
    std::array<uint8_t, kIrqCount> priority_{};
};

class Scb : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000ED00u;
    static constexpr uint32_t kCpuid = 0x411FC231u;  // Cortex-M3 r1p1
    static constexpr uint32_t kVectKey = 0x05FAu;

    explicit Scb(Nvic& nvic);

    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    void reset() override;

    uint32_t prigroup() const { return prigroup_; }
    uint32_t vtor() const { return vtor_; }
    uint8_t system_priority(int exception) const { return shp_[exception - 4]; }

    // Currently active exception number, for ICSR VECTACTIVE.
    std::function<int()> active_exception;
    // SYSRESETREQ written with the key.
    std::function<void()> on_reset_request;

private:
    Nvic& nvic_;
    uint32_t vtor_ = 0;
    uint32_t prigroup_ = 0;
    uint32_t scr_ = 0;
    uint32_t ccr_ = 0;
    uint32_t shcsr_ = 0;
    std::array<uint8_t, 12> shp_{};  // priorities of exceptions 4..15
};

}  // namespace sim
