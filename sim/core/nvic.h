// Nested vectored interrupt controller and system control block of the Cortex-M3.
//
// Exception numbers follow the architecture: 2 NMI, 3 HardFault, 11 SVCall, 14 PendSV,
// 15 SysTick, 16 + n for interrupt request n. The NVIC keeps pending and active state for all
// of them; priorities of requests come from the priority bytes (4 implemented bits), those of
// configurable system exceptions from SCB SHPR, and PRIGROUP splits a priority into its
// preemption (group) and sub-priority parts.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>

#include "register_bank.h"
#include "scheduler.h"
#include "wire.h"

namespace sim {

class Scb;

class Nvic : public BankedPeripheral {
public:
    static constexpr int kIrqCount = 43;           // medium-density device
    static constexpr int kExceptionCount = 16 + kIrqCount;
    static constexpr uint32_t kBase = 0xE000E100u;
    static constexpr int kThreadPriority = 0x100;  // below every configurable priority

    Nvic();
    void attach_scb(Scb& scb) { scb_ = &scb; }

    void reset() override;

    // Request line of interrupt `irq` as the peripheral drives it. A line that goes high makes
    // the request pending, even while its handler is active (a pulse is not lost); a line still
    // high when the handler returns pends it again.
    void set_line(int irq, bool high);
    // Pends a system exception (SysTick, PendSV, NMI), or an interrupt (STIR).
    void set_pending(int exception, bool pending);
    // Exceptions active now, nested ones included (ICSR RETTOBASE).
    int active_count() const;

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
    // The scheduler whose access-point threshold is held at 0 while maybe_pending() (the host
    // back end's), or none.
    void hold_attention(Scheduler* scheduler);

private:
    // Register indices, in the order of the layout: five bit arrays of two words, then IPR0..10.
    struct R {
        enum : uint8_t { ISER0, ICER0 = 2, ISPR0 = 4, ICPR0 = 6, IABR0 = 8, IPR0 = 10 };
    };
    uint32_t register_value(int r) const override;
    void register_written(int r, const RegisterBank::WriteResult& w) override;

    void may_have_pending() { set_maybe_pending(true); }
    void set_maybe_pending(bool maybe) const {
        maybe_pending_ = maybe;
        if (attention_ != nullptr) attention_->hold(Scheduler::kHoldInterrupt, maybe);
    }
    mutable bool maybe_pending_ = false;
    Scheduler* attention_ = nullptr;
    Scb* scb_ = nullptr;
    // Bit sets, so that finding the next exception to take looks only at those pending.
    std::bitset<kExceptionCount> pending_;
    std::bitset<kExceptionCount> active_;
    std::bitset<kExceptionCount> enabled_;  // by request number
    std::array<bool, kIrqCount> line_{};
    std::array<uint8_t, kIrqCount> priority_{};
};

class Scb : public BankedPeripheral {
public:
    static constexpr uint32_t kBase = 0xE000ED00u;
    static constexpr uint32_t kCpuid = 0x411FC231u;  // Cortex-M3 r1p1
    static constexpr uint32_t kVectKey = 0x05FAu;

    explicit Scb(Nvic& nvic);

    void reset() override;

    uint32_t prigroup() const { return prigroup_; }
    uint32_t vtor() const { return reg(R::VTOR); }
    uint8_t system_priority(int exception) const {
        const uint32_t e = static_cast<uint32_t>(exception - 4);
        return static_cast<uint8_t>(reg(R::SHPR1 + e / 4) >> (8 * (e % 4)));
    }
    uint32_t ccr() const { return reg(R::CCR); }
    uint32_t shcsr() const { return reg(R::SHCSR); }
    // Fault status as the core records it (CFSR and HFSR bits ORed in; the address goes to
    // MMFAR or BFAR when CFSR says it is valid). Software clears the bits by writing ones.
    void record_fault(uint32_t cfsr, uint32_t hfsr, uint32_t address);
    uint32_t cfsr() const { return reg(R::CFSR); }
    uint32_t hfsr() const { return reg(R::HFSR); }
    uint32_t bfar() const { return reg(R::BFAR); }

    static constexpr uint32_t kCcrStkAlign = 1u << 9;
    static constexpr uint32_t kCfsrMmarValid = 1u << 7;
    static constexpr uint32_t kCfsrBfarValid = 1u << 15;

    // Currently active exception number, for ICSR VECTACTIVE.
    std::function<int()> active_exception;
    // SYSRESETREQ written with the key.
    Wire<> reset_request;
    // VTOR written: the table the core vectors through from now on.
    Wire<uint32_t> vtor_written;

private:
    struct R {
        enum : uint8_t { CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR1, SHPR2, SHPR3, SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR };
    };
    uint32_t register_value(int r) const override;
    void register_written(int r, const RegisterBank::WriteResult& w) override;

    Nvic& nvic_;
    uint32_t prigroup_ = 0;
};

// The software trigger interrupt register, alone at 0xE000EF00: a write pends the interrupt
// whose number it holds, as ISPR would.
class SoftwareTrigger : public BankedPeripheral {
public:
    static constexpr uint32_t kBase = 0xE000EF00u;
    explicit SoftwareTrigger(Nvic& nvic);

private:
    void register_written(int r, const RegisterBank::WriteResult& w) override;
    Nvic& nvic_;
};

}  // namespace sim
