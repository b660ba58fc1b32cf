// General-purpose timer (TIM2..TIM4 type, here TIM3): time base with prescaler and auto-reload
// shadows, update generation, four output-compare channels, and their interrupt request.
// The counter is computed from time; compare matches and updates are the only events.
//
// Modelled: up-counting, CEN, UDIS, URS, OPM, ARPE, PSC and ARR shadows, CCRx preload (OCxPE),
// UG/CCxG/TG, the eight output-compare modes with CCxP and CCxE, the flags of SR and the
// interrupt request of DIER. Reported as unmodelled when the firmware selects them: down and
// centre-aligned counting, slave modes and the external clock, input capture, DMA.
#pragma once

#include <array>

#include "core/signal.h"
#include "core/register_bank.h"
#include "core/scheduler.h"
#include "core/wire.h"
#include "periph/rcc.h"

namespace sim {

class GeneralTimer : public BankedPeripheral {
public:
    static constexpr uint32_t kTim3Base = 0x40000400u;

    static constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14,
                              kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C,
                              kRcr = 0x30, kCcr1 = 0x34, kBdtr = 0x44, kDcr = 0x48, kDmar = 0x4C;
    // RCR and BDTR are the advanced timers' (TIM1): reserved on this one, like DMAR's DMA burst.
    // CR1
    static constexpr uint16_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                              kCms = 3u << 5, kArpe = 1u << 7;
    // SR, DIER (interrupt enables at the flags' positions), EGR (event bits at the flags' positions)
    static constexpr uint16_t kUif = 1u << 0, kTif = 1u << 6;
    static constexpr uint16_t ccif(int channel) { return static_cast<uint16_t>(1u << channel); }
    static constexpr uint16_t kInterruptFlags = 0x005F;  // UIF, CC1IF..CC4IF, TIF

    // Output-compare modes, CCMRx OCxM.
    enum class OcMode : uint8_t {
        Frozen = 0,
        ActiveOnMatch = 1,
        InactiveOnMatch = 2,
        Toggle = 3,
        ForceInactive = 4,
        ForceActive = 5,
        Pwm1 = 6,
        Pwm2 = 7,
    };

    GeneralTimer(std::string name, uint32_t base, Scheduler& scheduler, Rcc& rcc);

    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    void reset() override;
    Ticks stable_until(uint32_t offset) override;

    // The timer's bus clock enable (RCC TIM3EN) as it changes: without it the counter and the
    // outputs freeze where they are, and go on from there when it comes back.
    void set_bus_clock(bool on) override;

    // Outputs of channels 1..4 at [0..3] (OCx after polarity and enable), for the pins they are
    // routed to, and the level of channel 1..4 now.
    std::array<Wire<Ticks, Level>, 4> outputs;
    Level output(int channel) const;
    // The interrupt request: a flag whose interrupt DIER enables.
    Wire<bool> irq;

    uint16_t counter() const;  // CNT now
    uint16_t prescaler_active() const { return psc_active_; }
    uint16_t auto_reload_active() const { return arr_active_; }
    // The compare value in force for channel 1..4 (the shadow, which CCRx feeds at once without
    // preload and at the update event with it).
    uint16_t compare(int channel) const { return ccr_active_[channel - 1]; }
    uint16_t status() const { return static_cast<uint16_t>(reg(R::SR)); }
    uint64_t updates() const { return updates_; }  // update events since power-on
    // Duration of one count with the settings in force.
    Ticks count_period() const;
    // Timer happenings (updates, compare matches) processed since power-on: the event cost.
    uint64_t happenings() const { return happenings_; }

private:
    // Register indices, in the order of the layout.
    struct R {
        enum : uint8_t { CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, CCR1, CCR2, CCR3, CCR4, DCR };
    };
    uint32_t register_value(int r) const override;
    void register_written(int r, const RegisterBank::WriteResult& w) override;

    struct Position {
        uint32_t cnt;
        uint32_t psc;  // prescaler counter, 0..PSC
    };

    bool counting() const;
    uint32_t prescale() const { return psc_active_ + 1u; }
    // Last value before the counter wraps: ARR, or 0xFFFF when it was set above ARR.
    uint32_t top() const { return base_cnt_ <= arr_active_ ? arr_active_ : 0xFFFFu; }
    uint32_t ccmr(int ch) const { return reg(ch < 2 ? R::CCMR1 : R::CCMR2); }
    // The edge `cycles` timer clock cycles after an edge (rounded up to a tick), and the whole
    // cycles in d.
    Ticks cycle_offset(uint64_t cycles) const { return clock_.to_ticks(cycles); }
    uint64_t cycles_in(Ticks d) const { return clock_.cycles_in(d); }
    Position position(Ticks t) const;
    // Timer clock edges from the base edge to the last at or before t.
    uint64_t cycles_since_base(Ticks t) const;
    // The base edge `cycles` edges on, kept exact on a clock whose cycle is no whole number of
    // ticks; a new grid of edges from t.
    void advance_base(uint64_t cycles);
    [[gnu::cold, gnu::noinline]] void advance_fractional_base(uint64_t cycles);
    void restart_at(Ticks t);
    void rebase(Ticks t);
    Ticks count_time(uint64_t increments) const;
    Ticks overflow_time() const;

    // A channel's set-up decoded from CCMRx and CCER once per write of them, not on every edge.
    struct Channel {
        OcMode mode = OcMode::Frozen;
        bool output = true;  // CCxS = 00
        bool preload = false;
        bool enabled = false;
        bool active_low = false;
        // Worked out from the above: OCxREF in a level mode below and at or above the compare
        // value, and the output for each OCxREF.
        bool ref_below = false, ref_above = false;
        std::array<Level, 2> level{Level::Low, Level::Low};
        bool operator==(const Channel&) const = default;
    };
    void decode_channels();
    // Output channels by what sets OCxREF, a bit each: the level modes (forced, PWM) and the
    // modes a match moves (active, inactive, toggle on match). A frozen channel keeps it.
    unsigned level_modes_ = 0;
    unsigned ref_on_match_ = 0;
    unsigned outputs_ = 0;  // CCxS = 00
    OcMode oc_mode(int ch) const { return channels_[ch].mode; }
    bool preload(int ch) const { return channels_[ch].preload; }
    bool is_output(int ch) const { return channels_[ch].output; }
    bool needs_match_event(int ch) const;
    void set_clock(const ClockRate& rate) {
        clock_ = rate;
        forget_happenings();
    }

    // The next overflow and compare matches, worked out once when the event is scheduled and
    // used again when it fires (every change in between reschedules).
    struct Happenings {
        Ticks overflow = kNever;
        std::array<Ticks, 4> match{kNever, kNever, kNever, kNever};
        Ticks first = kNever;
        unsigned pending = 0;   // the channels with a match to come (kNever for the others)
        unsigned matching = 0;  // those whose match comes first (none when the overflow does)
        void find_first();
    };
    Happenings next_happenings() const;
    Happenings work_out_happenings() const;
    Happenings known_happenings() const;  // the last working out, from base_time_
    void load_known_happenings(Happenings& h) const;
    // Everything the happenings depend on but the time the count started from: equal
    // keys give the same happenings at the same distances from base_time_ (every period of a
    // steady PWM output, say), which are then taken from the last working out. The settings
    // (clock, channel set-ups) change only by writes, resets and clock switches, which forget
    // the last working out; the key holds what the period's own events move: the count's
    // start, the flags, the levels, CEN under OPM and the shadows an update loads.
    struct HappeningsKey {
        uint64_t base_edges;
        uint32_t base_cnt, base_psc;
        uint32_t cr1, sr;
        std::array<uint16_t, 4> ccr;
        uint16_t psc, arr;
        std::array<bool, 4> ref;
        bool operator==(const HappeningsKey&) const = default;
    };
    HappeningsKey happenings_key() const;
    void forget_happenings() {
        known_ = false;
        scripts_known_ = next_script_ = 0;
        disturbed();
    }
    // Something from outside (a write, a reset, a clock switch) moved the timer: what the last
    // periods did says nothing of the next ones.
    void disturbed() {
        quiet_ = steady_ = false;
        replay_ = Replay::Off;
    }
    // The happenings of the period an overflow starts.
    Happenings period_happenings();

    static constexpr unsigned kAllChannels = 0xF;
    // The scheduled happenings once those at their first time have been processed; `matched`
    // is process()'s answer, the channels that matched (all of them on an update).
    void move_on(unsigned matched);

    void on_event(Ticks at);
    // The happenings due from t on, through the general path; the next one's time.
    Ticks run_happenings(Ticks t);
    unsigned process(Ticks t, const Happenings& h);
    // The base moves to edge t of the timer clock, where the counter steps onto `cnt`.
    void step_to(Ticks t, uint32_t cnt);
    void overflow(Ticks t);
    void update_event(bool set_flag);
    // The channels whose compare value in force is 0, a bit each: the four lanes at once.
    unsigned zero_compares() const {
        const uint64_t v = uint64_t{ccr_active_[0]} | uint64_t{ccr_active_[1]} << 16 |
                           uint64_t{ccr_active_[2]} << 32 | uint64_t{ccr_active_[3]} << 48;
        constexpr uint64_t kLow = 0x7FFF7FFF7FFF7FFFu;
        // A lane's top bit, after this: set where the lane is not 0 (no carry leaves a lane).
        const uint64_t zero = ~(((v & kLow) + kLow) | v) & ~kLow;
        return static_cast<unsigned>((zero >> 15 & 1u) | (zero >> 30 & 2u) | (zero >> 45 & 4u) | (zero >> 60 & 8u));
    }
    void generate_update();
    // Compare matches of the channels in the mask (output channels only).
    void match(unsigned channels);
    // Both for the channels in the mask `channels` (bit n for channel n + 1).
    void evaluate_refs(uint32_t cnt, unsigned channels);
    void emit_outputs(Ticks t, unsigned channels);
    void update_irq();
    void refresh(Ticks t);
    void reschedule();
    void clock_changed();

    Scheduler& scheduler_;
    Rcc& rcc_;
    Event event_;

    // The shadows the registers feed: CCRx (preload when OCxPE), PSC and ARR (preload when ARPE).
    std::array<uint16_t, 4> ccr_active_{};
    uint16_t psc_active_ = 0, arr_active_ = 0xFFFF;

    std::array<Channel, 4> channels_{};
    Happenings scheduled_;
    mutable HappeningsKey known_key_{};
    mutable Happenings known_offsets_;  // from base_time_; none is known until worked out once
    mutable bool known_ = false;
    // Nothing from outside since the last overflow; and, at that overflow, the key was the one
    // of the overflow before: the count runs free from the same state each period, so every
    // overflow from here on repeats it, and the last working out holds without a look at the key.
    bool quiet_ = false;
    mutable bool steady_ = false;

    // A steady period played back. Each happening of a period is taken down as the general path
    // leaves it: the count stepped onto, OCxREF and the outputs after it, and which outputs
    // changed. Once an overflow finds the periods repeating (steady_), every later period does
    // what the one taken down did, so its happenings are played from that list while nothing
    // from outside moves the timer: the flags, the shadows the update loads and the request line
    // stay as they are, only the count, the levels and the event counts move.
    struct Step {
        Ticks offset = 0;   // from the period's overflow; the overflow's own: the period's length
        uint32_t cnt = 0;   // the count stepped onto
        unsigned changed = 0;  // the outputs it changes, a bit each
        std::array<bool, 4> ref{};
        std::array<Level, 4> out{};
        bool operator==(const Step&) const = default;
    };
    enum class Replay : uint8_t { Off, Recording, On };
    void take_down(Ticks t, bool overflowed, const std::array<Level, 4>& out_before);
    Ticks play(Ticks t);
    // The period the overflow at t opens, its steps (step_count_) in place: the next to play
    // follows the overflow's own, or is the next overflow where there is no other.
    void open_period(Ticks t) {
        play_updates_ = (reg(R::CR1) & kUdis) == 0;
        next_step_ = step_count_ == 1 ? 0 : 1;
        period_start_ = t;
    }
    mutable Replay replay_ = Replay::Off;
    unsigned step_count_ = 0;
    unsigned next_step_ = 0;
    bool play_updates_ = false;  // whether the overflow is an update (UDIS clear)
    Ticks period_start_ = 0;     // the last overflow
    std::array<Step, 5> steps_{};  // the overflow first, then the matches in time order
    // The periods played so far, by the state an overflow leaves (its key and the outputs): a
    // period that starts from one of them again (the next value of a sweep, say) is played from
    // its first overflow, not taken down once more. The settings the key leaves out (clock,
    // channel set-ups) forget them.
    struct Script {
        HappeningsKey key{};
        std::array<Level, 4> out{};
        std::array<Step, 5> steps{};
        unsigned count = 0;
    };
    void keep_script();
    // The script of a period of `length` from the state the overflow just processed left.
    const Script* known_script(Ticks length) const;
    // At an overflow: plays the period from a known script, if one starts from here.
    bool play_known_period(Ticks t);
    std::array<Script, 4> scripts_{};
    unsigned scripts_known_ = 0;
    unsigned next_script_ = 0;
    HappeningsKey opening_key_{};  // of the period being taken down

    // The count in force since the base: edge base_edges_ of the timer clock's edges from
    // base_time_ (edge n at base_time_ + cycle_offset(n)), or the moment counting started. An
    // edge, not its rounded tick, so that the count does not drift on a clock whose cycle is no
    // whole number of ticks; below period_cycles(), whole periods go into base_time_.
    ClockRate clock_;  // the timer clock, stopped while the bus clock is off
    bool bus_clock_ = true;
    bool touched_ = true;  // clocked or written since the last reset
    Ticks base_time_ = 0;
    uint64_t base_edges_ = 0;
    uint32_t base_cnt_ = 0;
    uint32_t base_psc_ = 0;

    bool irq_high_ = false;
    std::array<bool, 4> ref_{};  // OCxREF
    std::array<Level, 4> out_{Level::Low, Level::Low, Level::Low, Level::Low};
    uint64_t updates_ = 0;
    uint64_t happenings_ = 0;
};

}  // namespace sim
