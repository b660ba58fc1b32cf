// Window watchdog: a 7-bit down-counter on PCLK1 / 4096 / 2^WDGTB with an activation bit, a
// window and an early-wakeup flag and interrupt. The counter is free-running whenever the
// peripheral is clocked, activated or not (RM0008), and is computed from time; reaching 0x40
// (early wakeup) and 0x3F (reset, when activated) are its only events.
#pragma once

#include "core/register_bank.h"
#include "core/scheduler.h"
#include "core/wire.h"
#include "periph/rcc.h"

namespace sim {

class WindowWatchdog : public BankedPeripheral {
public:
    static constexpr uint32_t kBase = 0x40002C00u;

    static constexpr uint32_t kCrWdga = 1u << 7;
    static constexpr uint32_t kCrT6 = 1u << 6;
    static constexpr uint32_t kCfrEwi = 1u << 9;
    static constexpr uint32_t kSrEwif = 1u << 0;
    static constexpr uint8_t kEarlyWakeup = 0x40;

    WindowWatchdog(Scheduler& scheduler, Rcc& rcc);

    void reset() override;
    Ticks stable_until(uint32_t offset) override;

    // The device reset the watchdog asks for; the board's does not return. Without one the
    // watchdog goes back to its reset state.
    Wire<> reset_request;
    // The early wakeup interrupt request (EWIF and EWI).
    Wire<bool> irq;
    // The bus clock (APB1ENR WWDGEN) switched on or off now: the counter and its prescaler run
    // only while it is on.
    void set_bus_clock(bool on) override;

    bool activated() const { return wdga_; }
    uint8_t counter() const { return counter_at(scheduler_.now()); }
    uint32_t cfr() const { return cfr_value(); }
    bool early_wakeup_flag() const { return ewif_; }
    // Duration of one decrement with WDGTB and PCLK1 as they are now.
    Ticks decrement_period() const;
    // Which rule made the watchdog ask for its last reset; kept across resets.
    enum class ResetCause { None, CounterExpired, ReloadOutsideWindow, T6ClearedByWrite };
    ResetCause last_reset_cause() const { return last_cause_; }

private:
    struct R {
        enum : uint8_t { CR, CFR, SR };
    };
    uint32_t register_value(int r) const override;
    void register_written(int r, const RegisterBank::WriteResult& w) override;

    // PCLK1 cycles the prescaler has counted by `t` (it counts only while clocked).
    uint64_t cycles_at(Ticks t) const;
    // Earliest time at which the prescaler has counted `cycles`.
    Ticks time_of_cycles(uint64_t cycles) const;
    uint64_t divider() const { return 4096ull << wdgtb_; }
    uint8_t counter_at(Ticks t) const;
    // Folds the decrements up to `t` into the stored counter.
    void sync(Ticks t);
    // A new stretch of constant counting (PCLK1 or the gate changed at `t`).
    void restart_stretch(Ticks t);
    // PCLK1 moved (the RCC's clocks_changed).
    void clock_changed();
    void schedule_next(Ticks t);
    void on_decrement_event(Ticks at);
    void write_cr(uint32_t value);
    void request_reset(ResetCause cause);
    void update_irq();
    uint32_t cfr_value() const { return (ewi_ ? kCfrEwi : 0u) | (wdgtb_ << 7) | window_; }

    Scheduler& scheduler_;
    Rcc& rcc_;
    Event event_;

    bool wdga_ = false;
    bool ewi_ = false;
    bool ewif_ = false;
    uint32_t wdgtb_ = 0;
    uint32_t window_ = 0x7F;
    ResetCause last_cause_ = ResetCause::None;

    // Prescaler: counts PCLK1 cycles while the bus clock is on.
    bool clock_on_ = false;
    bool touched_ = true;  // clocked or written since the last reset
    ClockRate pclk1_{8000000};
    Ticks stretch_start_ = 0;
    uint64_t stretch_cycles_ = 0;  // cycles counted when the stretch started
    // Counter value `count_` held at prescaler cycle `count_cycles_`.
    uint8_t count_ = 0x7F;
    uint64_t count_cycles_ = 0;
};

}  // namespace sim
