#include "systick.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalibOffset = 0xC;
constexpr uint32_t kCtrlWritable = SysTickTimer::kEnable | SysTickTimer::kTickInt | SysTickTimer::kClkSource;
constexpr uint32_t kReloadMask = 0x00FFFFFFu;

}  // namespace

SysTickTimer::SysTickTimer(Scheduler& scheduler, Nvic& nvic, Rcc& rcc)
    : Peripheral("SysTick", kBase, 0x10),
      scheduler_(scheduler),
      nvic_(nvic),
      rcc_(rcc),
      zero_event_([this](Ticks) { on_zero(); }) {
    rcc_.on_clock_change([this] { clock_changed(); });
    SysTickTimer::reset();  // this class's own reset: no derived one exists yet
}

void SysTickTimer::reset() {
    scheduler_.cancel(zero_event_);
    ctrl_ = 0;
    load_ = 0;  // LOAD and VAL are unknown after reset; 0 here
    val_ = 0;
    anchor_ = scheduler_.now();
    next_zero_ = 0;
}

uint64_t SysTickTimer::source_hz() const {
    return (ctrl_ & kClkSource) ? rcc_.clocks().hclk : rcc_.clocks().systick_ref;
}

// Edge k falls at anchor_ + ceil(k periods), so the edges up to t are floor((t - anchor_) / period).
uint64_t SysTickTimer::edges_at(Ticks t) const { return t <= anchor_ ? 0 : ticks_to_cycles(t - anchor_, hz_); }

Ticks SysTickTimer::edge_time(uint64_t k) const {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(k) * kTicksPerSecond;
    return anchor_ + static_cast<Ticks>((scaled + hz_ - 1) / hz_);
}

uint32_t SysTickTimer::value_at(Ticks t) const {
    if (!running()) return val_;
    const uint64_t e = edges_at(t);
    if (e <= val_) return val_ - static_cast<uint32_t>(e);
    // From 0 on the counter cycles through LOAD, LOAD - 1, ..., 1, 0.
    const uint64_t p = (e - val_) % (static_cast<uint64_t>(load_) + 1);
    return p == 0 ? 0 : static_cast<uint32_t>(load_ + 1 - p);
}

uint32_t SysTickTimer::current() const { return value_at(scheduler_.now()); }

void SysTickTimer::schedule_zero() {
    // The next decrement to 0: from val_ itself, else one whole reload cycle away.
    next_zero_ = val_ > 0 ? val_ : (load_ > 0 ? static_cast<uint64_t>(load_) + 1 : 0);
    if (next_zero_ == 0)
        scheduler_.cancel(zero_event_);
    else
        scheduler_.schedule(zero_event_, edge_time(next_zero_));
}

void SysTickTimer::start_at(Ticks t, uint32_t value) {
    anchor_ = t;
    val_ = value;
    hz_ = source_hz();
    schedule_zero();
}

void SysTickTimer::rebase_keep_phase(Ticks t, uint32_t value) {
    anchor_ = edge_time(edges_at(t));
    val_ = value;
    schedule_zero();
}

void SysTickTimer::on_zero() {
    ctrl_ |= kCountFlag;
    ++wraps_;
    if (ctrl_ & kTickInt) nvic_.set_pending(kException, true);
    if (load_ == 0) {
        next_zero_ = 0;  // takes up 0 at the next edge and stays there
        scheduler_.cancel(zero_event_);
        return;
    }
    next_zero_ += static_cast<uint64_t>(load_) + 1;
    scheduler_.schedule(zero_event_, edge_time(next_zero_));
}

void SysTickTimer::catch_up(Ticks t) {
    while (running() && next_zero_ != 0 && edge_time(next_zero_) <= t) on_zero();
}

void SysTickTimer::clock_changed() {
    if (!running() || source_hz() == hz_) return;
    const Ticks t = std::max(rcc_.clocks_changed_at(), anchor_);
    catch_up(t);
    start_at(t, value_at(t));
}

uint32_t SysTickTimer::read(uint32_t offset, uint32_t size) {
    const Ticks now = scheduler_.now();
    catch_up(now);
    switch (offset & ~3u) {
        case kCtrl: {
            const uint32_t v = ctrl_;
            ctrl_ &= ~kCountFlag;  // a read clears COUNTFLAG
            return read_lane(v, offset, size);
        }
        case kLoad: return read_lane(load_, offset, size);
        case kVal: return read_lane(value_at(now), offset, size);
        case kCalibOffset: return read_lane(kCalib, offset, size);
        default: return unmodelled(offset, size, false);
    }
}

uint32_t SysTickTimer::peek(uint32_t offset) {
    switch (offset & ~3u) {
        case kCtrl: {
            const bool overdue = running() && next_zero_ != 0 && edge_time(next_zero_) <= scheduler_.now();
            return read_lane(ctrl_ | (overdue ? kCountFlag : 0u), offset, 4);
        }
        case kLoad: return read_lane(load_, offset, 4);
        case kVal: return read_lane(current(), offset, 4);
        case kCalibOffset: return read_lane(kCalib, offset, 4);
        default: return 0;
    }
}

void SysTickTimer::write(uint32_t offset, uint32_t value, uint32_t size) {
    const Ticks now = scheduler_.now();
    catch_up(now);
    switch (offset & ~3u) {
        case kCtrl: {
            const uint32_t v = merge_lane(ctrl_ & kCtrlWritable, offset, value, size) & kCtrlWritable;
            const bool was_running = running();
            const uint32_t value_now = value_at(now);
            const uint64_t old_hz = hz_;
            ctrl_ = (ctrl_ & kCountFlag) | v;
            if (!was_running && running()) {
                start_at(now, val_);
            } else if (was_running && !running()) {
                val_ = value_now;  // the count holds while stopped
                anchor_ = now;
                next_zero_ = 0;
                scheduler_.cancel(zero_event_);
            } else if (running() && source_hz() != old_hz) {
                start_at(now, value_now);  // CLKSOURCE changed under a running count
            }
            return;
        }
        case kLoad: {
            // The count in progress runs on; the new reload applies from its next reload.
            const uint32_t value_now = value_at(now);
            load_ = merge_lane(load_, offset, value, size) & kReloadMask;
            if (running()) rebase_keep_phase(now, value_now);
            return;
        }
        case kVal:
            // Any write clears the counter and COUNTFLAG; a running counter reloads at its next edge.
            ctrl_ &= ~kCountFlag;
            if (running())
                rebase_keep_phase(now, 0);
            else
                val_ = 0;
            return;
        case kCalibOffset: return;  // read-only
        default: unmodelled(offset, size, true, value);
    }
}

Ticks SysTickTimer::stable_until(uint32_t offset) {
    switch (offset & ~3u) {
        case kCtrl:
            // Stopped, or never reaching 0 again: whatever the loop waits for, it must run.
            return running() && next_zero_ != 0 ? edge_time(next_zero_) : kNoSkip;
        case kVal: {
            if (!running() || (load_ == 0 && current() == 0)) return kNever;
            return edge_time(edges_at(scheduler_.now()) + 1);
        }
        default: return kNever;
    }
}

}  // namespace sim
