#include "tim.h"

#include <algorithm>
#include <bit>
#include <string>

namespace sim {

namespace {

constexpr uint16_t kEgrUg = 1u << 0, kEgrTg = 1u << 6;
constexpr bool kNotModelled = false;
constexpr Access kW = Access::WriteOnly, kW0c = Access::Write0Clear, kRw = Access::ReadWrite;

// General-purpose timer registers (TIM2 to TIM5), in GeneralTimer::R order.
BankLayout timer_layout() {
    static constexpr RegisterDef layout[] = {
        {0x00, "CR1", 0, {{"CEN", 0, 1}, {"UDIS", 1, 1}, {"URS", 2, 1}, {"OPM", 3, 1}, {"DIR", 4, 1, kRw, kNotModelled},
                          {"CMS", 5, 2, kRw, kNotModelled}, {"ARPE", 7, 1}, {"CKD", 8, 2}}},
        {0x04, "CR2", 0, {{"CCDS", 3, 1}, {"MMS", 4, 3}, {"TI1S", 7, 1}}},
        {0x08, "SMCR", 0, {{"SMS", 0, 3, kRw, kNotModelled}, {"TS", 4, 3}, {"MSM", 7, 1}, {"ETF", 8, 4},
                           {"ETPS", 12, 2}, {"ECE", 14, 1, kRw, kNotModelled}, {"ETP", 15, 1}}},
        {0x0C, "DIER", 0, {{"UIE", 0, 1}, {"CC1IE", 1, 1}, {"CC2IE", 2, 1}, {"CC3IE", 3, 1}, {"CC4IE", 4, 1},
                           {"TIE", 6, 1}, {"UDE", 8, 1, kRw, kNotModelled}, {"CC1DE", 9, 1, kRw, kNotModelled},
                           {"CC2DE", 10, 1, kRw, kNotModelled}, {"CC3DE", 11, 1, kRw, kNotModelled},
                           {"CC4DE", 12, 1, kRw, kNotModelled}, {"TDE", 14, 1, kRw, kNotModelled}}},
        {0x10, "SR", 0, {{"UIF", 0, 1, kW0c}, {"CC1IF", 1, 1, kW0c}, {"CC2IF", 2, 1, kW0c}, {"CC3IF", 3, 1, kW0c},
                         {"CC4IF", 4, 1, kW0c}, {"TIF", 6, 1, kW0c}, {"CC1OF", 9, 1, kW0c}, {"CC2OF", 10, 1, kW0c},
                         {"CC3OF", 11, 1, kW0c}, {"CC4OF", 12, 1, kW0c}}},
        {0x14, "EGR", 0, {{"UG", 0, 1, kW}, {"CC1G", 1, 1, kW}, {"CC2G", 2, 1, kW}, {"CC3G", 3, 1, kW},
                          {"CC4G", 4, 1, kW}, {"TG", 6, 1, kW}}},
        // CCMR1 and CCMR2 hold two channels each, in output-compare mode. CCxS other than 00 selects
        // input capture, which the model does not implement; so is the OCxREF clear by ETRF.
        {0x18, "CCMR1", 0, {{"CC1S", 0, 2, kRw, kNotModelled}, {"OC1FE", 2, 1}, {"OC1PE", 3, 1}, {"OC1M", 4, 3},
                            {"OC1CE", 7, 1, kRw, kNotModelled}, {"CC2S", 8, 2, kRw, kNotModelled}, {"OC2FE", 10, 1},
                            {"OC2PE", 11, 1}, {"OC2M", 12, 3}, {"OC2CE", 15, 1, kRw, kNotModelled}}},
        {0x1C, "CCMR2", 0, {{"CC3S", 0, 2, kRw, kNotModelled}, {"OC3FE", 2, 1}, {"OC3PE", 3, 1}, {"OC3M", 4, 3},
                            {"OC3CE", 7, 1, kRw, kNotModelled}, {"CC4S", 8, 2, kRw, kNotModelled}, {"OC4FE", 10, 1},
                            {"OC4PE", 11, 1}, {"OC4M", 12, 3}, {"OC4CE", 15, 1, kRw, kNotModelled}}},
        {0x20, "CCER", 0, {{"CC1E", 0, 1}, {"CC1P", 1, 1}, {"CC2E", 4, 1}, {"CC2P", 5, 1}, {"CC3E", 8, 1},
                           {"CC3P", 9, 1}, {"CC4E", 12, 1}, {"CC4P", 13, 1}}},
        {0x24, "CNT", 0, {{"CNT", 0, 16}}},
        {0x28, "PSC", 0, {{"PSC", 0, 16}}},
        {0x2C, "ARR", 0xFFFF, {{"ARR", 0, 16}}},
        {0x34, "CCR1", 0, {{"CCR1", 0, 16}}},
        {0x38, "CCR2", 0, {{"CCR2", 0, 16}}},
        {0x3C, "CCR3", 0, {{"CCR3", 0, 16}}},
        {0x40, "CCR4", 0, {{"CCR4", 0, 16}}},
        {0x48, "DCR", 0, {{"DBA", 0, 5}, {"DBL", 8, 5}}},
    };
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}

}  // namespace

GeneralTimer::GeneralTimer(std::string name, uint32_t base, Scheduler& scheduler, Rcc& rcc)
    : BankedPeripheral(std::move(name), base, 0x400, timer_layout()),
      scheduler_(scheduler),
      rcc_(rcc),
      event_([this](Ticks at) { on_event(at); }) {
    route_through_model(kDirectWrite);  // a write of any register moves the count's base
    set_clock(rcc_.clocks().tim_pclk1);
    decode_channels();
    base_time_ = scheduler_.now();
    rcc_.clocks_changed.connect<&GeneralTimer::clock_changed>(*this);
}

// ---- the count, computed from time ----

bool GeneralTimer::counting() const {
    // The counter is blocked while the auto-reload value is 0.
    return (reg(R::CR1) & kCen) != 0 && arr_active_ != 0 && clock_.running();
}

uint64_t GeneralTimer::cycles_since_base(Ticks t) const {
    const uint64_t n = t <= base_time_ ? 0 : cycles_in(t - base_time_);
    return n <= base_edges_ ? 0 : n - base_edges_;
}

void GeneralTimer::restart_at(Ticks t) {
    base_time_ = t;
    base_edges_ = 0;
}

void GeneralTimer::advance_base(uint64_t cycles) {
    if (clock_.period_cycles() == 1) [[likely]] {
        base_time_ += cycle_offset(cycles);
        return;
    }
    advance_fractional_base(cycles);
}

void GeneralTimer::advance_fractional_base(uint64_t cycles) {
    const uint64_t n = base_edges_ + cycles;
    base_time_ += n / clock_.period_cycles() * clock_.period_ticks();
    base_edges_ = n % clock_.period_cycles();
}

GeneralTimer::Position GeneralTimer::position(Ticks t) const {
    if (!counting()) return {base_cnt_, base_psc_};
    const uint64_t total = base_psc_ + cycles_since_base(t);
    uint64_t cnt = base_cnt_ + total / prescale();
    const uint32_t psc = static_cast<uint32_t>(total % prescale());
    // Past the overflow only when asked before the update event ran (a side look from a test).
    if (cnt > top()) cnt = (cnt - top() - 1) % (static_cast<uint64_t>(arr_active_) + 1);
    return {static_cast<uint32_t>(cnt), psc};
}

void GeneralTimer::rebase(Ticks t) {
    if (counting()) {
        const Position p = position(t);
        advance_base(cycles_since_base(t));  // to the last timer clock edge at or before t
        base_cnt_ = p.cnt;
        base_psc_ = p.psc;
    } else {
        restart_at(t);
    }
}

Ticks GeneralTimer::count_time(uint64_t increments) const {
    return base_time_ + cycle_offset(base_edges_ + increments * prescale() - base_psc_);
}

Ticks GeneralTimer::overflow_time() const {
    if (!counting()) return kNever;
    return count_time(top() - base_cnt_ + 1);
}

GeneralTimer::HappeningsKey GeneralTimer::happenings_key() const {
    return {base_edges_, base_cnt_, base_psc_, reg(R::CR1), reg(R::SR), ccr_active_, psc_active_, arr_active_, ref_};
}

[[gnu::always_inline]] inline GeneralTimer::Happenings GeneralTimer::period_happenings() {
    if (steady_) return known_happenings();
    // The key known is the last overflow's, unless a working out since was one from outside
    // (which broke the quiet) or of a match on a clock of fractional ticks (whose key, past a
    // count of 0, is no overflow's).
    steady_ = quiet_ && known_ && happenings_key() == known_key_;
    quiet_ = true;
    return next_happenings();
}

GeneralTimer::Happenings GeneralTimer::next_happenings() const {
    const HappeningsKey key = happenings_key();
    if (!known_ || !(key == known_key_)) {
        steady_ = false;
        replay_ = Replay::Off;
        const Happenings h = work_out_happenings();
        const auto offset = [this](Ticks t) { return t == kNever ? kNever : t - base_time_; };
        known_offsets_.overflow = offset(h.overflow);
        for (int ch = 0; ch < 4; ++ch) known_offsets_.match[ch] = offset(h.match[ch]);
        known_offsets_.first = offset(h.first);
        known_offsets_.pending = h.pending;
        known_offsets_.matching = h.matching;
        known_key_ = key;
        known_ = true;
        return h;
    }
    return known_happenings();
}

inline void GeneralTimer::load_known_happenings(Happenings& h) const {
    h = known_offsets_;
    const Ticks base = base_time_;
    if (h.overflow != kNever) h.overflow += base;
    for (unsigned left = h.pending; left != 0; left &= left - 1) h.match[std::countr_zero(left)] += base;
    if (h.first != kNever) h.first += base;
}

GeneralTimer::Happenings GeneralTimer::known_happenings() const {
    Happenings h;
    load_known_happenings(h);
    return h;
}

void GeneralTimer::Happenings::find_first() {
    first = overflow;
    for (unsigned left = pending; left != 0; left &= left - 1) first = std::min(first, match[std::countr_zero(left)]);
    matching = 0;
    if (first == overflow) return;  // matches come before the overflow or not at all
    for (unsigned left = pending; left != 0; left &= left - 1)
        if (match[std::countr_zero(left)] == first) matching |= left & -left;
}

GeneralTimer::Happenings GeneralTimer::work_out_happenings() const {
    Happenings h;
    if (!counting()) return h;
    h.overflow = overflow_time();
    // A match is the counter stepping onto CCRx (onto 0 it is the overflow, handled there), an
    // event only where someone can see it; a value not reached before the next update is none.
    const uint32_t last = top();
    for (unsigned left = outputs_; left != 0; left &= left - 1) {
        const int ch = std::countr_zero(left);
        const uint32_t c = ccr_active_[ch];
        if (c <= base_cnt_ || c > last || !needs_match_event(ch)) continue;
        h.match[ch] = count_time(c - base_cnt_);
        h.pending |= 1u << ch;
    }
    h.find_first();
    return h;
}

Ticks GeneralTimer::count_period() const { return clock_.running() ? cycle_offset(prescale()) : kNever; }

uint16_t GeneralTimer::counter() const { return static_cast<uint16_t>(position(scheduler_.now()).cnt); }

// ---- channels ----

void GeneralTimer::decode_channels() {
    forget_happenings();
    for (int ch = 0; ch < 4; ++ch) {
        const uint32_t half = this->ccmr(ch) >> ((ch % 2) * 8);
        const uint32_t ccer = reg(R::CCER) >> (4 * ch);
        Channel& c = channels_[ch];
        c = {static_cast<OcMode>((half >> 4) & 7u), (half & 3u) == 0, ((half >> 3) & 1u) != 0, (ccer & 1u) != 0,
             (ccer & 2u) != 0};
        c.ref_below = c.mode == OcMode::ForceActive || c.mode == OcMode::Pwm1;
        c.ref_above = c.mode == OcMode::ForceActive || c.mode == OcMode::Pwm2;
        // A disabled channel output reads low; polarity inverts OCxREF.
        for (int ref = 0; ref < 2; ++ref)
            c.level[ref] = c.enabled && c.output && ((ref != 0) != c.active_low) ? Level::High : Level::Low;
    }
    level_modes_ = ref_on_match_ = outputs_ = 0;
    for (int ch = 0; ch < 4; ++ch) {
        if (!is_output(ch)) continue;
        outputs_ |= 1u << ch;
        switch (oc_mode(ch)) {
            case OcMode::ActiveOnMatch:
            case OcMode::InactiveOnMatch:
            case OcMode::Toggle: ref_on_match_ |= 1u << ch; break;
            case OcMode::ForceInactive:
            case OcMode::ForceActive:
            case OcMode::Pwm1:
            case OcMode::Pwm2: level_modes_ |= 1u << ch; break;
            default: break;
        }
    }
}

bool GeneralTimer::needs_match_event(int ch) const {
    // Only matches someone can see are events: one that sets a clear flag or moves OCxREF.
    if (!is_output(ch)) return false;
    const bool flag_clear = (reg(R::SR) & ccif(ch + 1)) == 0;
    switch (oc_mode(ch)) {
        case OcMode::ActiveOnMatch: return flag_clear || !ref_[ch];
        case OcMode::InactiveOnMatch: return flag_clear || ref_[ch];
        case OcMode::Toggle:
        case OcMode::Pwm1:
        case OcMode::Pwm2: return true;
        default: return flag_clear;
    }
}

Level GeneralTimer::output(int channel) const { return out_[channel - 1]; }

inline void GeneralTimer::match(unsigned channels) {
    reg(R::SR) |= channels << 1;  // CCxIF
    // Frozen keeps OCxREF; forced and PWM levels come from evaluate_refs.
    for (unsigned left = channels & ref_on_match_; left != 0; left &= left - 1) {
        const int ch = std::countr_zero(left);
        switch (oc_mode(ch)) {
            case OcMode::ActiveOnMatch: ref_[ch] = true; break;
            case OcMode::InactiveOnMatch: ref_[ch] = false; break;
            case OcMode::Toggle: ref_[ch] = !ref_[ch]; break;
            default: break;
        }
    }
}

inline void GeneralTimer::evaluate_refs(uint32_t cnt, unsigned channels) {
    for (unsigned left = channels & level_modes_; left != 0; left &= left - 1) {
        const int ch = std::countr_zero(left);
        // PWM compares continuously, so CCRx = 0 holds PWM1 inactive and CCRx > ARR holds it
        // active for whole periods; a forced level is the same on both sides.
        const Channel& c = channels_[ch];
        ref_[ch] = cnt < ccr_active_[ch] ? c.ref_below : c.ref_above;
    }
}

inline void GeneralTimer::emit_outputs(Ticks t, unsigned channels) {
    for (unsigned left = channels; left != 0; left &= left - 1) {
        const int ch = std::countr_zero(left);
        const Level level = channels_[ch].level[ref_[ch]];
        if (level == out_[ch]) continue;
        out_[ch] = level;
        outputs[ch](t, level);
    }
}

inline void GeneralTimer::update_irq() {
    // The one place the request line is computed: any flag whose interrupt is enabled. The
    // NVIC sees changes only: a line held high is its own to re-pend.
    const bool high = (reg(R::SR) & reg(R::DIER) & kInterruptFlags) != 0;
    if (high == irq_high_) return;
    irq_high_ = high;
    irq(high);
}

// ---- events ----

void GeneralTimer::update_event(bool set_flag) {
    // UEV: the shadows take the preload values.
    psc_active_ = static_cast<uint16_t>(reg(R::PSC));
    arr_active_ = static_cast<uint16_t>(reg(R::ARR));
    for (int ch = 0; ch < 4; ++ch) ccr_active_[ch] = static_cast<uint16_t>(reg(R::CCR1 + ch));
    ++updates_;
    if (set_flag) reg(R::SR) |= kUif;
}

void GeneralTimer::step_to(Ticks t, uint32_t cnt) {
    // t is the edge rounded up to a tick: on a whole-tick clock the edge itself.
    if (clock_.period_cycles() == 1) [[likely]]
        base_time_ = t;
    else
        advance_fractional_base(cycles_since_base(t));
    base_cnt_ = cnt;
    base_psc_ = 0;
}

inline void GeneralTimer::overflow(Ticks t) {
    step_to(t, 0);
    // With UDIS the counter still wraps, but no UEV: shadows keep their values, no flag.
    if (!(reg(R::CR1) & kUdis)) update_event(true);
    if (reg(R::CR1) & kOpm) reg(R::CR1) &= ~uint32_t{kCen};
    // Stepping onto 0 matches a compare value of 0.
    match(zero_compares() & outputs_);
}

void GeneralTimer::generate_update() {
    // UG: counter and prescaler counter restart at once; the UEV itself follows UDIS, and with
    // URS set it loads the shadows without raising UIF.
    base_cnt_ = 0;
    base_psc_ = 0;
    if (reg(R::CR1) & kUdis) return;
    update_event((reg(R::CR1) & kUrs) == 0);
    if (reg(R::CR1) & kOpm) reg(R::CR1) &= ~uint32_t{kCen};
}

[[gnu::always_inline]] inline unsigned GeneralTimer::process(Ticks t, const Happenings& h) {
    ++happenings_;
    unsigned matched = 0;
    if (t == h.overflow) {
        overflow(t);
        matched = kAllChannels;
    } else {
        matched = h.matching;
        // The counter has just stepped onto the compare value (the same for every channel
        // matching at t: no tick holds two timer clock edges).
        step_to(t, ccr_active_[std::countr_zero(matched)]);
        match(matched);
    }
    // A match inside the period moves only its own channels: every other PWM channel's level
    // still holds against the count reached (its own match comes later, or came and went).
    // Only a level mode or a match that moves OCxREF can change an output here.
    evaluate_refs(base_cnt_, matched);
    emit_outputs(t, matched & (level_modes_ | ref_on_match_));
    update_irq();
    return matched;
}

[[gnu::always_inline]] inline void GeneralTimer::move_on(unsigned matched) {
    // A match changes nothing that the period's other happenings depend on (another channel's
    // flag, level or compare value), so they stand; with a clock that divides the base tick
    // their times are whole ticks from any base and stay exact. An update starts a new period.
    if (matched == kAllChannels) {
        if (steady_) [[likely]]
            load_known_happenings(scheduled_);  // in place, without a copy on the way
        else
            scheduled_ = period_happenings();
        return;
    }
    if (clock_.whole_period() == 0) {
        scheduled_ = next_happenings();
        return;
    }
    for (unsigned left = matched; left != 0; left &= left - 1) scheduled_.match[std::countr_zero(left)] = kNever;
    scheduled_.pending &= ~matched;
    scheduled_.find_first();
}

void GeneralTimer::take_down(Ticks t, bool overflowed, const std::array<Level, 4>& out_before) {
    unsigned changed = 0;
    for (int ch = 0; ch < 4; ++ch)
        if (out_[ch] != out_before[ch]) changed |= 1u << ch;
    if (overflowed) {
        // Each period on a clock of whole ticks is taken down as it goes. One that ends in an
        // overflow which finds the periods repeating (steady_), and which did what the one that
        // opened it did, is what every period does from here on.
        if (clock_.period_cycles() != 1 || scheduled_.overflow == kNever) {
            replay_ = Replay::Off;
            return;
        }
        const Step opening{scheduled_.overflow - t, base_cnt_, changed, ref_, out_};
        if (replay_ == Replay::Recording && steady_ && opening == steps_[0] && t - period_start_ == steps_[0].offset) {
            keep_script();
            replay_ = Replay::On;
        } else {
            replay_ = Replay::Recording;
            steps_[0] = opening;
            step_count_ = 1;
            opening_key_ = happenings_key();
        }
        open_period(t);
        return;
    }
    if (replay_ != Replay::Recording) return;
    if (step_count_ == steps_.size()) {
        replay_ = Replay::Off;
        return;
    }
    steps_[step_count_++] = {t - period_start_, base_cnt_, changed, ref_, out_};
}

void GeneralTimer::keep_script() {
    for (unsigned i = 0; i < scripts_known_; ++i)
        if (scripts_[i].key == opening_key_ && scripts_[i].out == steps_[0].out) return;
    scripts_[next_script_] = {opening_key_, steps_[0].out, steps_, step_count_};
    next_script_ = (next_script_ + 1) % scripts_.size();
    scripts_known_ = std::max<unsigned>(scripts_known_, next_script_ == 0 ? scripts_.size() : next_script_);
}

bool GeneralTimer::play_known_period(Ticks t) {
    // Before the period's happenings are worked out: played, they are not needed.
    if (scripts_known_ == 0 || clock_.period_cycles() != 1) return false;
    const Ticks next_overflow = overflow_time();
    if (next_overflow == kNever) return false;
    const Script* known = known_script(next_overflow - t);
    if (known == nullptr) return false;
    steps_ = known->steps;
    step_count_ = known->count;
    replay_ = Replay::On;
    open_period(t);
    return true;
}

const GeneralTimer::Script* GeneralTimer::known_script(Ticks length) const {
    // The compare values tell most periods apart: the whole key only for those that agree.
    for (unsigned i = 0; i < scripts_known_; ++i) {
        const Script& s = scripts_[i];
        if (s.key.ccr == ccr_active_ && s.out == out_ && s.steps[0].offset == length && s.key == happenings_key())
            return &s;
    }
    return nullptr;
}

Ticks GeneralTimer::play(Ticks t) {
    const Ticks now = scheduler_.now();
    unsigned i = next_step_;
    do {
        const Step& s = steps_[i];
        // As step_to() and process() leave it; base_psc_ stays 0, base_edges_ 0 on this clock.
        base_time_ = t;
        base_cnt_ = s.cnt;
        ++happenings_;
        if (i == 0) {
            period_start_ = t;
            if (play_updates_) ++updates_;
        }
        ref_ = s.ref;
        for (unsigned left = s.changed; left != 0; left &= left - 1) {
            const int ch = std::countr_zero(left);
            out_[ch] = s.out[ch];
            outputs[ch](t, s.out[ch]);
        }
        i = i + 1 == step_count_ ? 0 : i + 1;
        t = period_start_ + steps_[i].offset;
    } while (t <= now);
    next_step_ = i;
    return t;
}

Ticks GeneralTimer::run_happenings(Ticks t) {
    while (t <= scheduler_.now()) {
        const std::array<Level, 4> out_before = out_;
        const bool overflowed = t == scheduled_.overflow;
        const unsigned matched = process(t, scheduled_);
        if (overflowed && play_known_period(t)) [[unlikely]] {
            t = period_start_ + steps_[next_step_].offset;
            return t <= scheduler_.now() ? play(t) : t;
        }
        move_on(matched);
        take_down(t, overflowed, out_before);
        t = scheduled_.first;
        if (replay_ == Replay::On) [[unlikely]] {
            // The list must name the happening the general path has just worked out.
            if (t != period_start_ + steps_[next_step_].offset) {
                replay_ = Replay::Off;
                continue;
            }
            return t <= scheduler_.now() ? play(t) : t;
        }
    }
    return t;
}

void GeneralTimer::on_event(Ticks at) {
    // Happenings are handled at their own tick; those that fell due while the core was between
    // two access points are handled here in order rather than scheduled late.
    const Ticks t = replay_ == Replay::On ? play(at) : run_happenings(at);
    if (t != kNever) scheduler_.schedule(event_, t);
}

void GeneralTimer::reschedule() {
    scheduled_ = next_happenings();
    if (scheduled_.first == kNever)
        scheduler_.cancel(event_);
    else
        scheduler_.schedule(event_, scheduled_.first);
}

void GeneralTimer::refresh(Ticks t) {
    evaluate_refs(position(t).cnt, kAllChannels);
    emit_outputs(t, kAllChannels);
    update_irq();
    reschedule();
}

void GeneralTimer::clock_changed() {
    // With its bus clock gated off the timer stands on a stopped clock and nothing is scheduled;
    // the gate's opening (set_bus_clock) restarts the count at the rate then in force.
    if (!bus_clock_) return;
    // The switch happened at the RCC's own tick (a ready event may run after the clock moved on).
    // A base edge past base_time_ is on a running clock.
    const Ticks base = base_edges_ == 0 ? base_time_ : base_time_ + cycle_offset(base_edges_);
    const Ticks at = std::max(rcc_.clocks_changed_at(), base);
    rebase(at);
    // The count goes on from where it stands at the new rate; the part of a timer clock cycle
    // in progress at the switch is lost, as a synchroniser would lose it.
    restart_at(at);
    set_clock(bus_clock_ ? rcc_.clocks().tim_pclk1 : ClockRate());
    reschedule();
}

void GeneralTimer::set_bus_clock(bool on) {
    if (on == bus_clock_) return;
    touched_ = true;
    const Ticks now = scheduler_.now();
    rebase(now);
    restart_at(now);
    bus_clock_ = on;
    set_clock(on ? rcc_.clocks().tim_pclk1 : ClockRate());
    reschedule();
}

// ---- registers ----

void GeneralTimer::reset() {
    // Gated off since the last reset and not written since (the bus passes no access to it, and
    // a stopped clock runs nothing), the timer stands as that reset left it, its outputs too.
    if (!touched_ && !clocked()) return;
    const Ticks now = scheduler_.now();
    scheduler_.cancel(event_);
    // The channels are decoded from CCMR1, CCMR2 and CCER at every change of those: at their
    // reset values already (a timer the firmware never set up), the decoding stands.
    const bool channels_at_reset = reg(R::CCMR1) == 0 && reg(R::CCMR2) == 0 && reg(R::CCER) == 0;
    BankedPeripheral::reset();
    if (channels_at_reset)
        forget_happenings();
    else
        decode_channels();
    scheduled_ = {};
    ccr_active_.fill(0);
    psc_active_ = 0;
    arr_active_ = 0xFFFF;
    // The board resets the RCC first: the gate reads its reset state.
    bus_clock_ = clocked();
    set_clock(bus_clock_ ? rcc_.clocks().tim_pclk1 : ClockRate());
    restart_at(now);
    base_cnt_ = base_psc_ = 0;
    ref_.fill(false);
    emit_outputs(now, kAllChannels);
    update_irq();
    touched_ = bus_clock_;
}

uint32_t GeneralTimer::register_value(int r) const {
    return r == R::CNT ? counter() : reg(r);  // the counter is computed from time
}

void GeneralTimer::write(uint32_t offset, uint32_t value, uint32_t size) {
    touched_ = true;
    disturbed();
    const Ticks now = scheduler_.now();
    rebase(now);  // the count so far, under the settings in force before this write
    BankedPeripheral::write(offset, value, size);
    refresh(now);
}

void GeneralTimer::register_written(int r, const RegisterBank::WriteResult& w) {
    switch (r) {
        case R::CR1:
            if (!(reg(R::CR1) & kArpe)) arr_active_ = static_cast<uint16_t>(reg(R::ARR));
            if (!counting()) restart_at(scheduler_.now());
            return;
        case R::EGR:
            if (w.written & kEgrUg) generate_update();
            for (int ch = 0; ch < 4; ++ch)
                if (w.written & ccif(ch + 1)) reg(R::SR) |= ccif(ch + 1);
            if (w.written & kEgrTg) reg(R::SR) |= kTif;
            return;
        case R::CCER: decode_channels(); return;
        case R::CCMR1:
        case R::CCMR2: {
            decode_channels();
            const int first = r == R::CCMR1 ? 0 : 2;
            for (int ch = first; ch < first + 2; ++ch)
                if (!preload(ch)) ccr_active_[ch] = static_cast<uint16_t>(reg(R::CCR1 + ch));
            return;
        }
        case R::CNT: base_cnt_ = reg(R::CNT); return;  // the prescaler counter runs on
        case R::ARR:
            if (!(reg(R::CR1) & kArpe)) arr_active_ = static_cast<uint16_t>(reg(R::ARR));
            if (!counting()) restart_at(scheduler_.now());
            return;
        case R::CCR1: case R::CCR2: case R::CCR3: case R::CCR4: {
            const int ch = r - R::CCR1;
            // Without preload the comparison uses the new value at once, inside the running period.
            if (!preload(ch)) ccr_active_[ch] = static_cast<uint16_t>(reg(r));
            return;
        }
        default: return;  // PSC is buffered: in force from the next update event
    }
}

Ticks GeneralTimer::stable_until(uint32_t offset) {
    if ((offset & ~3u) == kCnt) {
        if (!counting()) return kNever;
        const Ticks now = scheduler_.now();
        const uint64_t total = base_psc_ + cycles_since_base(now);
        return count_time(total / prescale() + 1);  // the next count edge
    }
    // Flags change only through events; every other register only when written.
    return bank().find(offset) != RegisterBank::kNone ? kNever : kNoSkip;
}

}  // namespace sim
