#include "wwdg.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint32_t kCr = 0x00;

// In WindowWatchdog::R order. The state lives in the model (the counter is computed from time):
// the bank gives the layout, the lanes and the reports.
BankLayout wwdg_layout() {
    static constexpr RegisterDef layout[] = {
        {0x00, "CR", 0x7F, {{"T", 0, 7}, {"WDGA", 7, 1}}},
        {0x04, "CFR", 0x7F, {{"W", 0, 7}, {"WDGTB", 7, 2}, {"EWI", 9, 1}}},
        {0x08, "SR", 0, {{"EWIF", 0, 1, Access::Write0Clear}}},
    };
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}
}  // namespace

WindowWatchdog::WindowWatchdog(Scheduler& scheduler, Rcc& rcc)
    : BankedPeripheral("WWDG", kBase, 0x400, wwdg_layout()),
      scheduler_(scheduler),
      rcc_(rcc),
      event_([this](Ticks at) { on_decrement_event(at); }) {
    rcc_.clocks_changed.connect<&WindowWatchdog::clock_changed>(*this);
}

void WindowWatchdog::clock_changed() {
    const ClockRate& pclk1 = rcc_.clocks().pclk1;
    if (pclk1 == pclk1_) return;
    // Gated off, the counter stands and nothing is scheduled: the gate's opening starts the
    // stretch afresh at the rate kept here.
    if (!clock_on_) {
        pclk1_ = pclk1;
        return;
    }
    const Ticks at = std::max(rcc_.clocks_changed_at(), stretch_start_);
    restart_stretch(at);
    pclk1_ = pclk1;
    schedule_next(at);
}

void WindowWatchdog::reset() {
    // Gated off since the last reset and not written since (the bus passes no access to it, and
    // its prescaler counts nothing), the watchdog stands as that reset left it; PCLK1 is kept by
    // clock_changed.
    if (!touched_ && !clocked()) return;
    scheduler_.cancel(event_);
    BankedPeripheral::reset();
    wdga_ = false;
    ewi_ = false;
    ewif_ = false;
    wdgtb_ = 0;
    window_ = 0x7F;
    count_ = 0x7F;
    // The board resets the RCC before this model, so the gate and PCLK1 read their reset state.
    pclk1_ = rcc_.clocks().pclk1;
    clock_on_ = clocked();
    stretch_start_ = scheduler_.now();
    stretch_cycles_ = 0;
    count_cycles_ = 0;
    update_irq();
    schedule_next(scheduler_.now());
    touched_ = clock_on_;
}

uint64_t WindowWatchdog::cycles_at(Ticks t) const {
    if (!clock_on_ || t <= stretch_start_) return stretch_cycles_;
    return stretch_cycles_ + pclk1_.cycles_in(t - stretch_start_);
}

Ticks WindowWatchdog::time_of_cycles(uint64_t cycles) const {
    // Rounded up, so that cycles_at() of the result has reached `cycles` for any PCLK1.
    return stretch_start_ + pclk1_.to_ticks(cycles - stretch_cycles_);
}

Ticks WindowWatchdog::decrement_period() const { return pclk1_.to_ticks(divider()); }

uint8_t WindowWatchdog::counter_at(Ticks t) const {
    const uint64_t decrements = cycles_at(t) / divider() - count_cycles_ / divider();
    return static_cast<uint8_t>((count_ - decrements) & 0x7Fu);
}

void WindowWatchdog::sync(Ticks t) {
    count_ = counter_at(t);
    count_cycles_ = cycles_at(t);
}

void WindowWatchdog::restart_stretch(Ticks t) {
    stretch_cycles_ = cycles_at(t);
    stretch_start_ = t;
}

void WindowWatchdog::set_bus_clock(bool on) {
    if (on == clock_on_) return;
    touched_ = true;
    const Ticks now = scheduler_.now();
    restart_stretch(now);
    clock_on_ = on;
    schedule_next(now);
}

void WindowWatchdog::schedule_next(Ticks t) {
    if (!clock_on_) {
        scheduler_.cancel(event_);
        return;
    }
    // Decrements until the counter next reads 0x40 (early wakeup) or, activated, 0x3F (reset).
    const uint8_t v = counter_at(t);
    auto decrements_to = [v](uint8_t target) -> uint64_t {
        const uint64_t k = static_cast<uint8_t>(v - target) & 0x7Fu;
        return k == 0 ? 128 : k;
    };
    uint64_t k = decrements_to(kEarlyWakeup);
    if (wdga_) k = std::min(k, decrements_to(kEarlyWakeup - 1));
    const uint64_t target = (cycles_at(t) / divider() + k) * divider();
    scheduler_.schedule(event_, time_of_cycles(target));
}

void WindowWatchdog::on_decrement_event(Ticks at) {
    sync(at);
    if (count_ == kEarlyWakeup) {
        // EWIF is set whether or not the interrupt is enabled.
        ewif_ = true;
        update_irq();
    } else if (count_ == kEarlyWakeup - 1 && wdga_) {
        // T6 cleared by the decrement from 0x40 to 0x3F.
        request_reset(ResetCause::CounterExpired);
        return;
    }
    schedule_next(at);
}

void WindowWatchdog::write_cr(uint32_t value) {
    const Ticks now = scheduler_.now();
    sync(now);
    // Every CR write reloads the counter. Reloading an activated watchdog while the counter is
    // still above the window is a reset; so is a counter written with T6 clear while the
    // watchdog is or becomes activated. An inactive watchdog may be started at any count.
    if (wdga_ && count_ > window_) {
        request_reset(ResetCause::ReloadOutsideWindow);
        return;
    }
    const bool active_after = wdga_ || (value & kCrWdga) != 0;  // WDGA is cleared only by reset
    const uint8_t t = static_cast<uint8_t>(value & 0x7Fu);
    if (active_after && (t & kCrT6) == 0) {
        request_reset(ResetCause::T6ClearedByWrite);
        return;
    }
    wdga_ = active_after;
    count_ = t;
    schedule_next(now);
}

void WindowWatchdog::request_reset(ResetCause cause) {
    last_cause_ = cause;
    reset_request();
    reset();
}

void WindowWatchdog::update_irq() { irq(ewif_ && ewi_); }

uint32_t WindowWatchdog::register_value(int r) const {
    switch (r) {
        case R::CR: return (wdga_ ? kCrWdga : 0u) | counter();
        case R::CFR: return cfr_value();
        default: return ewif_ ? kSrEwif : 0u;
    }
}

void WindowWatchdog::register_written(int r, const RegisterBank::WriteResult& w) {
    touched_ = true;
    // A narrow write keeps the other lanes as they read now.
    const uint32_t v = (register_value(r) & ~w.lane) | w.written;
    switch (r) {
        case R::CR: write_cr(v); return;
        case R::CFR: {
            const Ticks now = scheduler_.now();
            sync(now);  // the decrements so far at the old prescaler
            ewi_ = ewi_ || (v & kCfrEwi) != 0;  // set only by software, cleared only by reset
            wdgtb_ = (v >> 7) & 3u;
            window_ = v & 0x7Fu;
            update_irq();
            schedule_next(now);
            return;
        }
        default:
            // rc_w0: writing 0 clears EWIF, writing 1 leaves it.
            if (w.reached(kSrEwif) && !(w.written & kSrEwif)) {
                ewif_ = false;
                update_irq();
            }
            return;
    }
}

Ticks WindowWatchdog::stable_until(uint32_t offset) {
    // CR changes at every decrement; CFR and SR change only by accesses and this model's event.
    if ((offset & ~3u) != kCr || !clock_on_) return kNever;
    return time_of_cycles((cycles_at(scheduler_.now()) / divider() + 1) * divider());
}

}  // namespace sim
