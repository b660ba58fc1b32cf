// The core's SysTick timer: a 24-bit down-counter on HCLK or HCLK / 8. The count is computed
// from time when read; so is reaching zero (COUNTFLAG), which is an event only while it raises
// the exception (TICKINT).
//
// Counting: the count edges of an enabled counter fall one period apart from the moment it is
// enabled. At an edge a counter at 0 takes up LOAD; otherwise it counts down, and reaching 0
// sets COUNTFLAG. So a counter started at 0 first reaches 0 after LOAD + 1 edges, and LOAD 0
// never sets COUNTFLAG. A clock change re-bases the count: the value stays, the next edge
// comes one new period after the change.
#pragma once

#include "core/nvic.h"
#include "core/register_bank.h"
#include "core/scheduler.h"
#include "periph/rcc.h"

namespace sim {

class SysTickTimer : public BankedPeripheral {
public:
    static constexpr uint32_t kBase = 0xE000E010u, kSize = 0x10u;
    // TENMS 9000 (1 ms at 9 MHz, so SKEW set), reference clock present.
    static constexpr uint32_t kCalib = 0x40000000u | 9000u;
    static constexpr uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2;
    static constexpr uint32_t kCountFlag = 1u << 16;
    static constexpr int kException = 15;

    SysTickTimer(Scheduler& scheduler, Nvic& nvic, Rcc& rcc);

    // A delay's accesses (its CTRL poll, the start and stop, the LOAD and VAL writes of a stopped
    // counter) are decided here in line, so that an access point that knows this class calls them
    // without the virtual call and makes no call for most of them.
    uint32_t read(uint32_t offset, uint32_t size) override {
        uint32_t value;
        if (read_in_line(offset, size, &value)) [[likely]] return value;
        return read_out_of_line(offset, size);
    }
    // A delay's poll: CTRL holds only its fields (writes store no reserved bit), and the read
    // clears COUNTFLAG. Made here, true, with the crossing it waits for where that is due and
    // quiet (no exception, so no event to cancel); false, having done nothing, for every other
    // read, which read_out_of_line() makes. So a caller that makes the rest a tail call saves no
    // registers for the poll's reads.
    bool read_in_line(uint32_t offset, uint32_t size, uint32_t* value) {
        if (offset != kCtrl || size != 4) [[unlikely]] return false;
        const Ticks now = scheduler_.now();
        if (next_zero_at_ <= now) {
            if (!one_crossing_due(now) || (ctrl() & kTickInt) || zero_event_.scheduled()) [[unlikely]] return false;
            ++generation_;
            cross_once();
        } else {
            ++generation_;
        }
        *value = reg(R::CTRL);
        reg(R::CTRL) = *value & ~kCountFlag;
        return true;
    }
    [[gnu::noinline]] uint32_t read_out_of_line(uint32_t offset, uint32_t size);
    void write(uint32_t offset, uint32_t value, uint32_t size) override {
        ++generation_;
        // A delay sets LOAD and clears VAL before it starts the counter, and clears VAL after it
        // stopped it: on a stopped counter no crossing is due and no count runs, so LOAD is stored
        // and VAL's write is the clear alone. Their fields are the low 24 bits, so a word of no
        // other bit is stored as it is and has nothing to report.
        // In the order of their number in a delay: VAL twice, CTRL twice, LOAD once.
        if (size == 4) [[likely]] {
            if (offset == kVal) {
                if ((value & ~kCountBits) == 0 && !running()) {
                    reg(R::CTRL) &= ~kCountFlag;
                    val_ = 0;
                    hold_pending_ = false;
                    reg(R::VAL) = value;
                    return;
                }
            } else if (offset == kCtrl) {
                if ((value & ~kCtrlBits) == 0) return write_ctrl(value);
            } else if (offset == kLoad) {
                if ((value & ~kCountBits) == 0 && !running() && !hold_pending_) {
                    reg(R::LOAD) = value;
                    return;
                }
            }
        }
        write_counting(offset, value, size);
    }
    void reset() override;
    Ticks stable_until(uint32_t offset) override {
        Ticks until;
        if (stable_until_in_line(offset, &until)) [[likely]] return until;
        return (offset & ~3u) == kVal ? val_stable_until() : kNever;
    }
    // CTRL's answer (a delay's poll), true; false, having done nothing, for the other registers.
    bool stable_until_in_line(uint32_t offset, Ticks* until) const {
        if ((offset & ~3u) != kCtrl) [[unlikely]] return false;
        // Stopped, or never reaching 0 again: whatever the loop waits for, it must run.
        *until = running() && next_zero_ != 0 ? next_zero_at_ : kNoSkip;
        return true;
    }
    const uint64_t* poll_generation() const override { return &generation_; }

    uint32_t ctrl() const { return reg(R::CTRL); }
    uint32_t load() const { return reg(R::LOAD); }
    uint32_t current() const;  // VAL now
    // Times the counter reached zero since power-up.
    uint64_t wraps() const { return wraps_ + crossings_due(scheduler_.now()); }

private:
    struct R {
        enum : uint8_t { CTRL, LOAD, VAL, CALIB };
    };
    static constexpr uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8;
    static constexpr uint32_t kCtrlBits = kEnable | kTickInt | kClkSource;  // what a CTRL write sets
    static constexpr uint32_t kCountBits = 0x00FFFFFFu;                     // LOAD's and VAL's
    // A CTRL word write of no reserved bits: the start or the stop of a delay, or a change of a
    // stopped counter's settings.
    [[gnu::noinline]] void write_ctrl(uint32_t value);
    [[gnu::noinline]] void start_after_hold();
    [[gnu::noinline]] void stop_after_crossings(uint32_t value);
    // A stop, the crossings due so far applied: COUNTFLAG and the settings stay, the count
    // holds from now on.
    void stop(uint32_t value) {
        reg(R::CTRL) = (reg(R::CTRL) & kCountFlag) | value;
        hold_at_ = scheduler_.now();
        hold_pending_ = true;
        next_zero_ = 0;
        next_zero_at_ = kNever;
        cancel_zero_event();
    }
    [[gnu::noinline]] uint32_t read_other(uint32_t offset, uint32_t size);
    [[gnu::noinline]] uint32_t read_ctrl_after_crossing();
    [[gnu::noinline]] Ticks val_stable_until() const;
    // The rest: narrow writes, reserved bits, CALIB, and a running counter's LOAD, VAL and
    // settings changes.
    [[gnu::noinline]] void write_counting(uint32_t offset, uint32_t value, uint32_t size);
    uint32_t register_value(int r) const override;
    void register_written(int r, const RegisterBank::WriteResult& w) override;

    bool running() const { return (ctrl() & kEnable) != 0; }
    // The rate of each CLKSOURCE, taken at every clock change, with its count's whole number of
    // ticks where that is one below 2^32 (so that no edge time of a 24-bit count overflows), else 0.
    struct Source {
        ClockRate rate;
        Ticks period = 0;
    };
    void take_source_rates();
    const Source& selected() const { return sources_[(ctrl() & kClkSource) ? 1 : 0]; }
    const ClockRate& source() const { return selected().rate; }
    // Count edges since the anchor up to and including `t`, and the time of edge k after it.
    uint64_t edges_at(Ticks t) const;
    Ticks edge_time(uint64_t k) const;
    uint32_t value_at(Ticks t) const;
    // VAL at `t` of the count laid out now, whether or not the counter still runs.
    uint32_t count_at(Ticks t) const;
    // The count a stop held (hold_pending_), worked out into val_.
    void settle_hold();
    // Starts counting afresh at `t` from `value` at the current source rate.
    void start_at(Ticks t, uint32_t value);
    // Anchors the count at edge k after the anchor, whole periods of the rate folded into origin_.
    void anchor_at_edge(uint64_t k);
    // Moves the anchor to the last edge at or before `t`, keeping the phase of the edges.
    void rebase_keep_phase(Ticks t, uint32_t value);
    void schedule_zero();
    // The zero crossing is an event only while it raises the exception; COUNTFLAG alone is
    // worked out at the next access (a delay loop's poll), so a delay costs no event.
    void arm_zero_event() {
        if (next_zero_ != 0 && (ctrl() & kTickInt))
            schedule_zero_event();
        else
            cancel_zero_event();
    }
    [[gnu::noinline]] void schedule_zero_event();
    // schedule_zero() where the edge is no product: a count of no whole ticks, or no crossing.
    [[gnu::noinline]] void schedule_zero_at_edge(uint64_t k);
    // The next zero crossing at edge k from the anchor (0: none comes), with its time.
    void set_next_zero(uint64_t k);
    void on_zero();
    // Zero crossings due at or before `t` not applied yet.
    uint64_t crossings_due(Ticks t) const;
    // Applies the zero crossings due at or before `t` (none is before the next one's time).
    void catch_up(Ticks t) {
        if (next_zero_at_ <= t) [[unlikely]] apply_crossings(t);
    }
    void apply_crossings(Ticks t);
    // Usually the one crossing a delay waits for, on a grid of whole ticks: the next one is a
    // reload cycle later (a set next_zero_at_ means a running counter with a non-zero LOAD).
    // Applied when it raises no exception; false leaves it to apply_crossings().
    bool apply_quiet_crossing(Ticks t) {
        if (!one_crossing_due(t) || (ctrl() & kTickInt)) return false;
        cross_once();
        cancel_zero_event();
        return true;
    }
    // Whether only the next crossing is due at `t`, the one after it a whole reload cycle of
    // ticks later.
    bool one_crossing_due(Ticks t) const { return cycle_ticks_ != 0 && t < next_zero_at_ + cycle_ticks_; }
    // That crossing applied: COUNTFLAG set, the next one a reload cycle on.
    void cross_once() {
        ++generation_;
        reg(R::CTRL) |= kCountFlag;
        ++wraps_;
        next_zero_ += static_cast<uint64_t>(load()) + 1;
        next_zero_at_ += cycle_ticks_;
    }
    // The reload cycle in ticks where a count is a whole number of them, else 0.
    void set_cycle_ticks() {
        cycle_ticks_ = period_ != 0 && load() != 0 ? (static_cast<Ticks>(load()) + 1) * period_ : 0;
    }
    void cancel_zero_event() {
        if (zero_event_.scheduled()) scheduler_.cancel(zero_event_);
    }
    void clock_changed();

    Scheduler& scheduler_;
    Nvic& nvic_;
    Rcc& rcc_;
    Event zero_event_;
    uint64_t generation_ = 0;  // moved by every access, crossing applied, reset and clock change
    uint32_t value_before_write_ = 0;  // VAL just before the write being applied
    uint64_t wraps_ = 0;
    // Counting state: VAL was val_ at the anchor, edge anchor_edges_ of the grid that rate_
    // lays from origin_ (edge n at origin_ + rate_.to_ticks(n)); val_ stays while stopped. An
    // anchor is an edge, not its rounded tick, so that re-anchoring on a clock whose cycle is no
    // whole number of ticks does not move the edges after it. next_zero_ is the edge index,
    // from the anchor, of the next zero crossing.
    uint32_t val_ = 0;
    Ticks origin_ = 0;
    uint64_t anchor_edges_ = 0;
    ClockRate rate_{1000000};
    uint64_t next_zero_ = 0;
    Ticks next_zero_at_ = kNever;  // edge_time(next_zero_), kNever while none comes
    Source sources_[2];  // HCLK / 8, HCLK
    // rate_'s whole count period as sources_ has it, and the reload cycle's, LOAD + 1 counts (0
    // with LOAD 0): the edges are then products and sums, no divisions. 0 otherwise.
    Ticks period_ = 0;
    Ticks cycle_ticks_ = 0;
    // A stop keeps the count laid out and notes its time: the held value is worked out only when
    // something looks at it before a VAL write clears it (a delay's stop is followed by that clear).
    bool hold_pending_ = false;
    Ticks hold_at_ = 0;
};

}  // namespace sim
