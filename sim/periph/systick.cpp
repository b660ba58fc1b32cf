#include "systick.h"

#include <algorithm>

namespace sim {

namespace {
// In SysTickTimer::R order. LOAD and VAL are unknown after reset; 0 here.
BankLayout systick_layout() {
    static constexpr RegisterDef layout[] = {
        {0x0, "CTRL", 0, {{"ENABLE", 0, 1}, {"TICKINT", 1, 1}, {"CLKSOURCE", 2, 1}, {"COUNTFLAG", 16, 1, Access::ReadClear}}},
        {0x4, "LOAD", 0, {{"RELOAD", 0, 24}}},
        {0x8, "VAL", 0, {{"CURRENT", 0, 24}}},
        {0xC, "CALIB", SysTickTimer::kCalib,
         {{"TENMS", 0, 24, Access::ReadOnly}, {"SKEW", 30, 1, Access::ReadOnly}, {"NOREF", 31, 1, Access::ReadOnly}}},
    };
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}
}  // namespace

SysTickTimer::SysTickTimer(Scheduler& scheduler, Nvic& nvic, Rcc& rcc)
    : BankedPeripheral("SysTick", kBase, 0x10, systick_layout()),
      scheduler_(scheduler),
      nvic_(nvic),
      rcc_(rcc),
      zero_event_([this](Ticks) { on_zero(); }) {
    rcc_.clocks_changed.connect<&SysTickTimer::clock_changed>(*this);
    take_source_rates();
    // A bus read catches up first, so that CTRL's stored value is then all there is to it; VAL
    // is computed from time. CALIB is a constant.
    set_hooks(R::CTRL, kWriteHook);
    set_hooks(R::LOAD, kWriteHook);
    set_hooks(R::VAL, kValueHook | kWriteHook);
    set_hooks(R::CALIB, kNoHooks);
    route_through_model(kDirectRead | kDirectWrite);  // every access counts for the poll generation
    SysTickTimer::reset();  // this class's own reset: no derived one exists yet
}

void SysTickTimer::reset() {
    ++generation_;
    cancel_zero_event();
    BankedPeripheral::reset();
    val_ = 0;
    hold_pending_ = false;
    origin_ = scheduler_.now();
    anchor_edges_ = 0;
    set_next_zero(0);
    cycle_ticks_ = 0;
}

void SysTickTimer::take_source_rates() {
    const Clocks& clocks = rcc_.clocks();
    sources_[0].rate = clocks.systick_ref;
    sources_[1].rate = clocks.hclk;
    for (Source& s : sources_) {
        const Ticks period = s.rate.whole_period();
        s.period = period < (Ticks{1} << 32) ? period : 0;
    }
}

// Edge n of the grid falls at origin_ + ceil(n periods), so the edges up to t are
// floor((t - origin_) / period).
uint64_t SysTickTimer::edges_at(Ticks t) const {
    const uint64_t n = t <= origin_ ? 0 : rate_.cycles_in(t - origin_);
    return n <= anchor_edges_ ? 0 : n - anchor_edges_;
}

Ticks SysTickTimer::edge_time(uint64_t k) const { return origin_ + rate_.to_ticks(anchor_edges_ + k); }

void SysTickTimer::anchor_at_edge(uint64_t k) {
    const uint64_t n = anchor_edges_ + k;
    origin_ += n / rate_.period_cycles() * rate_.period_ticks();
    anchor_edges_ = n % rate_.period_cycles();
}

uint32_t SysTickTimer::value_at(Ticks t) const {
    if (!running()) return hold_pending_ ? count_at(hold_at_) : val_;
    return count_at(t);
}

uint32_t SysTickTimer::count_at(Ticks t) const {
    const uint64_t e = edges_at(t);
    if (e <= val_) return val_ - static_cast<uint32_t>(e);
    // From 0 on the counter cycles through LOAD, LOAD - 1, ..., 1, 0.
    const uint64_t p = (e - val_) % (static_cast<uint64_t>(load()) + 1);
    return p == 0 ? 0 : static_cast<uint32_t>(load() + 1 - p);
}

uint32_t SysTickTimer::current() const { return value_at(scheduler_.now()); }

void SysTickTimer::settle_hold() {
    val_ = count_at(hold_at_);
    hold_pending_ = false;
}

[[gnu::always_inline]] inline void SysTickTimer::schedule_zero() {
    // The next decrement to 0: from val_ itself, else one whole reload cycle away.
    const uint64_t cycle = static_cast<uint64_t>(load()) + 1;
    const uint64_t k = val_ > 0 ? val_ : (cycle > 1 ? cycle : 0);
    if (period_ != 0 && k != 0) [[likely]] {
        // On a grid of whole ticks the anchor is always its edge 0.
        next_zero_ = k;
        next_zero_at_ = origin_ + k * period_;
        cycle_ticks_ = cycle > 1 ? cycle * period_ : 0;
        arm_zero_event();
        return;
    }
    schedule_zero_at_edge(k);
}

void SysTickTimer::schedule_zero_at_edge(uint64_t k) {
    set_next_zero(k);
    set_cycle_ticks();
    arm_zero_event();
}

void SysTickTimer::schedule_zero_event() { scheduler_.schedule(zero_event_, next_zero_at_); }

void SysTickTimer::set_next_zero(uint64_t k) {
    next_zero_ = k;
    // On a grid of whole ticks the anchor is always its edge 0 (anchor_at_edge folds the rest).
    if (k == 0)
        next_zero_at_ = kNever;
    else
        next_zero_at_ = period_ != 0 ? origin_ + k * period_ : edge_time(k);
}

[[gnu::always_inline]] inline void SysTickTimer::start_at(Ticks t, uint32_t value) {
    origin_ = t;
    anchor_edges_ = 0;
    val_ = value;
    hold_pending_ = false;
    const Source& s = selected();
    rate_ = s.rate;
    period_ = s.period;
    schedule_zero();
}

void SysTickTimer::rebase_keep_phase(Ticks t, uint32_t value) {
    anchor_at_edge(edges_at(t));
    val_ = value;
    schedule_zero();
}

void SysTickTimer::on_zero() { catch_up(scheduler_.now()); }

uint64_t SysTickTimer::crossings_due(Ticks t) const {
    if (next_zero_at_ > t || !running()) return 0;
    if (load() == 0) return 1;  // takes up 0 at the next edge and stays there
    const uint64_t cycle = static_cast<uint64_t>(load()) + 1;
    // Usually the one crossing a delay waited for: before the next one's edge, without the
    // divisions (the edge is a product where a cycle is a whole number of ticks).
    if (rate_.period_cycles() == 1 && t < edge_time(next_zero_ + cycle)) return 1;
    return 1 + (edges_at(t) - next_zero_) / cycle;
}

void SysTickTimer::apply_crossings(Ticks t) {
    if (apply_quiet_crossing(t)) return;
    // With the exception, the next crossing is its event's time.
    if (one_crossing_due(t) && (ctrl() & kTickInt)) {
        cross_once();
        nvic_.set_pending(kException, true);
        scheduler_.schedule(zero_event_, next_zero_at_);
        return;
    }
    const uint64_t due = crossings_due(t);
    if (due == 0) return;
    ++generation_;
    reg(R::CTRL) |= kCountFlag;
    wraps_ += due;
    if (ctrl() & kTickInt) nvic_.set_pending(kException, true);
    set_next_zero(load() == 0 ? 0 : next_zero_ + due * (static_cast<uint64_t>(load()) + 1));
    arm_zero_event();
}

void SysTickTimer::clock_changed() {
    ++generation_;
    take_source_rates();
    if (!running() || source() == rate_) return;
    const Ticks t = std::max(rcc_.clocks_changed_at(), edge_time(0));
    catch_up(t);
    start_at(t, value_at(t));
}

uint32_t SysTickTimer::register_value(int r) const {
    switch (r) {
        case R::CTRL: {
            // A zero crossing due but not applied yet (a look from a test) shows too.
            return ctrl() | (crossings_due(scheduler_.now()) != 0 ? kCountFlag : 0u);
        }
        case R::VAL: return current();
        default: return reg(r);
    }
}

uint32_t SysTickTimer::read_out_of_line(uint32_t offset, uint32_t size) {
    ++generation_;
    if (offset == kCtrl && size == 4) return read_ctrl_after_crossing();
    return read_other(offset, size);
}

uint32_t SysTickTimer::read_other(uint32_t offset, uint32_t size) {
    catch_up(scheduler_.now());
    return BankedPeripheral::read(offset, size);
}

uint32_t SysTickTimer::read_ctrl_after_crossing() {
    const Ticks now = scheduler_.now();
    if (!apply_quiet_crossing(now)) apply_crossings(now);
    const uint32_t value = reg(R::CTRL);
    reg(R::CTRL) = value & ~kCountFlag;
    return value;
}

// What needs a call (a held count to work out, crossings to apply) is out of line, so that a
// delay's start and stop save no registers.
void SysTickTimer::write_ctrl(uint32_t value) {
    const uint32_t old_value = reg(R::CTRL);
    if ((old_value & kEnable) == 0) {
        // Stopped: no crossing is due. The settings are stored; an enable starts the count from
        // the held value.
        reg(R::CTRL) = (old_value & kCountFlag) | value;
        if ((value & kEnable) == 0) return;
        if (hold_pending_) [[unlikely]] return start_after_hold();
        start_at(scheduler_.now(), val_);
        return;
    }
    if ((value & kEnable) == 0) {
        if (next_zero_at_ <= scheduler_.now()) [[unlikely]] return stop_after_crossings(value);
        stop(value);
        return;
    }
    write_counting(kCtrl, value, 4);  // TICKINT or CLKSOURCE changed under a running count
}

void SysTickTimer::start_after_hold() {
    settle_hold();
    start_at(scheduler_.now(), val_);
}

void SysTickTimer::stop_after_crossings(uint32_t value) {
    catch_up(scheduler_.now());
    stop(value);
}

void SysTickTimer::write_counting(uint32_t offset, uint32_t value, uint32_t size) {
    const int r = bank().find(offset);
    if (r == RegisterBank::kNone || r == R::CALIB) {
        BankedPeripheral::write(offset, value, size);  // reports, or a constant
        return;
    }
    if (hold_pending_) settle_hold();  // only ever set while stopped
    const Ticks now = scheduler_.now();
    catch_up(now);
    // Only a CTRL or LOAD write to a running counter needs the count it interrupts.
    value_before_write_ = running() && r != R::VAL ? value_at(now) : val_;
    // The hook of this class itself, without the virtual call the bank's write makes.
    SysTickTimer::register_written(r, store(r, offset, value, size));
}

// Inlined into write(), its only caller but for the vtable.
[[gnu::always_inline]] inline void SysTickTimer::register_written(int r, const RegisterBank::WriteResult& w) {
    const Ticks now = scheduler_.now();
    switch (r) {
        case R::CTRL: {
            const bool was_running = (w.old_value & kEnable) != 0;
            if (!was_running && running()) {
                start_at(now, val_);
            } else if (was_running && !running()) {
                val_ = value_before_write_;  // the count holds while stopped
                origin_ = now;
                anchor_edges_ = 0;
                set_next_zero(0);
                cancel_zero_event();
            } else if (running() && source() != rate_) {
                start_at(now, value_before_write_);  // CLKSOURCE changed under a running count
            } else if (running()) {
                arm_zero_event();  // TICKINT may have changed
            }
            return;
        }
        case R::LOAD:
            // The count in progress runs on; the new reload applies from its next reload.
            if (running()) rebase_keep_phase(now, value_before_write_);
            return;
        case R::VAL:
            // Any write clears the counter and COUNTFLAG; a running counter reloads at its next edge.
            reg(R::CTRL) &= ~kCountFlag;
            if (running())
                rebase_keep_phase(now, 0);
            else
                val_ = 0;
            return;
        default: return;
    }
}

Ticks SysTickTimer::val_stable_until() const {
    if (!running() || (load() == 0 && current() == 0)) return kNever;
    return edge_time(edges_at(scheduler_.now()) + 1);
}

}  // namespace sim
