#include "tim.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint16_t kCr1Mask = 0x03FF;   // CKD, ARPE, CMS, DIR, OPM, URS, UDIS, CEN
constexpr uint16_t kCr2Mask = 0x00F8;   // TI1S, MMS, CCDS
constexpr uint16_t kSmcrMask = 0xFFF7;  // bit 3 reserved
constexpr uint16_t kSmcrSms = 0x0007, kSmcrEce = 1u << 14;
constexpr uint16_t kDierMask = 0x5F5F;
constexpr uint16_t kDierDma = 0x5F00;  // UDE, CCxDE, TDE
constexpr uint16_t kSrMask = 0x1E5F;   // UIF, CCxIF, TIF, CCxOF
constexpr uint16_t kEgrUg = 1u << 0, kEgrTg = 1u << 6;
constexpr uint16_t kCcerMask = 0x3333;  // CCxE, CCxP
constexpr uint16_t kDcrMask = 0x1F1F;

}  // namespace

GeneralTimer::GeneralTimer(std::string name, uint32_t base, int irq, Scheduler& scheduler, Nvic& nvic, Rcc& rcc)
    : Peripheral(std::move(name), base, 0x400),
      scheduler_(scheduler),
      nvic_(nvic),
      rcc_(rcc),
      irq_(irq),
      event_([this](Ticks at) { on_event(at); }) {
    hz_ = rcc_.clocks().tim_pclk1;
    base_time_ = scheduler_.now();
    rcc_.on_clock_change([this] { clock_changed(); });
}

// ---- the count, computed from time ----

bool GeneralTimer::counting() const {
    // The counter is blocked while the auto-reload value is 0.
    return (cr1_ & kCen) != 0 && arr_active_ != 0 && hz_ != 0;
}

Ticks GeneralTimer::cycle_offset(uint64_t cycles) const {
    // Rounded up, so that the edge of cycle n is never counted as cycle n - 1 when the timer
    // clock does not divide the base rate.
    const unsigned __int128 num = static_cast<unsigned __int128>(cycles) * kTicksPerSecond;
    return static_cast<Ticks>((num + hz_ - 1) / hz_);
}

GeneralTimer::Position GeneralTimer::position(Ticks t) const {
    if (!counting() || t <= base_time_) return {base_cnt_, base_psc_};
    const uint64_t total = base_psc_ + ticks_to_cycles(t - base_time_, hz_);
    uint64_t cnt = base_cnt_ + total / prescale();
    const uint32_t psc = static_cast<uint32_t>(total % prescale());
    // Past the overflow only when asked before the update event ran (a side look from a test).
    if (cnt > top()) cnt = (cnt - top() - 1) % (static_cast<uint64_t>(arr_active_) + 1);
    return {static_cast<uint32_t>(cnt), psc};
}

void GeneralTimer::rebase(Ticks t) {
    if (counting() && t > base_time_) {
        const uint64_t cycles = ticks_to_cycles(t - base_time_, hz_);
        const Position p = position(t);
        base_cnt_ = p.cnt;
        base_psc_ = p.psc;
        base_time_ += cycle_offset(cycles);  // the last timer clock edge at or before t
    } else if (!counting()) {
        base_time_ = t;
    }
}

Ticks GeneralTimer::count_time(uint64_t increments) const {
    return base_time_ + cycle_offset(increments * prescale() - base_psc_);
}

Ticks GeneralTimer::overflow_time() const {
    if (!counting()) return kNever;
    return count_time(top() - base_cnt_ + 1);
}

Ticks GeneralTimer::match_time(int ch) const {
    // A match is the counter stepping onto CCRx. Onto 0 it is the overflow, handled there.
    if (!counting() || !needs_match_event(ch)) return kNever;
    const uint32_t c = ccr_active_[ch];
    if (c <= base_cnt_ || c > top()) return kNever;  // not before the next update
    return count_time(c - base_cnt_);
}

Ticks GeneralTimer::next_happening() const {
    Ticks t = overflow_time();
    for (int ch = 0; ch < 4; ++ch) t = std::min(t, match_time(ch));
    return t;
}

Ticks GeneralTimer::count_period() const { return hz_ == 0 ? kNever : cycle_offset(prescale()); }

uint16_t GeneralTimer::counter() const { return static_cast<uint16_t>(position(scheduler_.now()).cnt); }

// ---- channels ----

GeneralTimer::OcMode GeneralTimer::oc_mode(int ch) const {
    const uint16_t ccmr = ch < 2 ? ccmr1_ : ccmr2_;
    return static_cast<OcMode>((ccmr >> ((ch % 2) * 8 + 4)) & 7u);
}

bool GeneralTimer::preload(int ch) const {
    const uint16_t ccmr = ch < 2 ? ccmr1_ : ccmr2_;
    return ((ccmr >> ((ch % 2) * 8 + 3)) & 1u) != 0;
}

bool GeneralTimer::is_output(int ch) const {
    const uint16_t ccmr = ch < 2 ? ccmr1_ : ccmr2_;
    return ((ccmr >> ((ch % 2) * 8)) & 3u) == 0;
}

bool GeneralTimer::needs_match_event(int ch) const {
    // Only matches someone can see are events: one that sets a clear flag or moves OCxREF.
    if (!is_output(ch)) return false;
    const bool flag_clear = (sr_ & ccif(ch + 1)) == 0;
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

void GeneralTimer::on_output(int channel, std::function<void(Ticks, Level)> f) {
    out_listeners_[channel - 1].push_back(std::move(f));
}

void GeneralTimer::match(int ch) {
    sr_ |= ccif(ch + 1);
    switch (oc_mode(ch)) {
        case OcMode::ActiveOnMatch: ref_[ch] = true; break;
        case OcMode::InactiveOnMatch: ref_[ch] = false; break;
        case OcMode::Toggle: ref_[ch] = !ref_[ch]; break;
        default: break;  // frozen keeps OCxREF; forced and PWM levels come from evaluate_refs
    }
}

void GeneralTimer::evaluate_refs(uint32_t cnt) {
    for (int ch = 0; ch < 4; ++ch) {
        if (!is_output(ch)) continue;
        // PWM compares continuously, so CCRx = 0 holds PWM1 inactive and CCRx > ARR holds it
        // active for whole periods.
        const bool below = cnt < ccr_active_[ch];
        switch (oc_mode(ch)) {
            case OcMode::ForceInactive: ref_[ch] = false; break;
            case OcMode::ForceActive: ref_[ch] = true; break;
            case OcMode::Pwm1: ref_[ch] = below; break;
            case OcMode::Pwm2: ref_[ch] = !below; break;
            default: break;
        }
    }
}

void GeneralTimer::emit_outputs(Ticks t) {
    for (int ch = 0; ch < 4; ++ch) {
        const bool enabled = (ccer_ >> (4 * ch)) & 1u;
        const bool active_low = (ccer_ >> (4 * ch + 1)) & 1u;
        // A disabled channel output reads low; polarity inverts OCxREF.
        const Level level = enabled && is_output(ch) && (ref_[ch] != active_low) ? Level::High : Level::Low;
        if (level == out_[ch]) continue;
        out_[ch] = level;
        for (const auto& f : out_listeners_[ch]) f(t, level);
    }
}

void GeneralTimer::update_irq() {
    // The one place the request line is computed: any flag whose interrupt is enabled.
    nvic_.set_line(irq_, (sr_ & dier_ & kInterruptFlags) != 0);
}

// ---- events ----

void GeneralTimer::update_event(bool set_flag) {
    // UEV: the shadows take the preload values.
    psc_active_ = psc_;
    arr_active_ = arr_;
    for (int ch = 0; ch < 4; ++ch) ccr_active_[ch] = ccr_[ch];
    ++updates_;
    if (set_flag) sr_ |= kUif;
}

void GeneralTimer::overflow(Ticks t) {
    base_time_ = t;
    base_cnt_ = 0;
    base_psc_ = 0;
    // With UDIS the counter still wraps, but no UEV: shadows keep their values, no flag.
    if (!(cr1_ & kUdis)) update_event(true);
    if (cr1_ & kOpm) cr1_ &= static_cast<uint16_t>(~kCen);
    // Stepping onto 0 matches a compare value of 0.
    for (int ch = 0; ch < 4; ++ch)
        if (is_output(ch) && ccr_active_[ch] == 0) match(ch);
}

void GeneralTimer::generate_update() {
    // UG: counter and prescaler counter restart at once; the UEV itself follows UDIS, and with
    // URS set it loads the shadows without raising UIF.
    base_cnt_ = 0;
    base_psc_ = 0;
    if (cr1_ & kUdis) return;
    update_event((cr1_ & kUrs) == 0);
    if (cr1_ & kOpm) cr1_ &= static_cast<uint16_t>(~kCen);
}

void GeneralTimer::process(Ticks t) {
    ++happenings_;
    if (t == overflow_time()) {
        overflow(t);
    } else {
        bool matched[4];
        for (int ch = 0; ch < 4; ++ch) matched[ch] = t == match_time(ch);
        rebase(t);
        for (int ch = 0; ch < 4; ++ch)
            if (matched[ch]) match(ch);
    }
    evaluate_refs(base_cnt_);
    emit_outputs(t);
    update_irq();
}

void GeneralTimer::on_event(Ticks at) {
    // Happenings are handled at their own tick; those that fell due while the core was between
    // two access points are handled here in order rather than scheduled late.
    Ticks t = at;
    while (t <= scheduler_.now()) {
        process(t);
        t = next_happening();
    }
    if (t != kNever) scheduler_.schedule(event_, t);
}

void GeneralTimer::reschedule() {
    const Ticks t = next_happening();
    if (t == kNever)
        scheduler_.cancel(event_);
    else
        scheduler_.schedule(event_, t);
}

void GeneralTimer::refresh(Ticks t) {
    evaluate_refs(position(t).cnt);
    emit_outputs(t);
    update_irq();
    reschedule();
}

void GeneralTimer::clock_changed() {
    // The switch happened at the RCC's own tick (a ready event may run after the clock moved on).
    const Ticks at = std::max(rcc_.clocks_changed_at(), base_time_);
    rebase(at);
    // The count goes on from where it stands at the new rate; the part of a timer clock cycle
    // in progress at the switch is lost, as a synchroniser would lose it.
    base_time_ = at;
    hz_ = rcc_.clocks().tim_pclk1;
    reschedule();
}

// ---- registers ----

void GeneralTimer::reset() {
    const Ticks now = scheduler_.now();
    scheduler_.cancel(event_);
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccmr1_ = ccmr2_ = ccer_ = psc_ = dcr_ = 0;
    arr_ = 0xFFFF;
    ccr_.fill(0);
    ccr_active_.fill(0);
    psc_active_ = 0;
    arr_active_ = 0xFFFF;
    hz_ = rcc_.clocks().tim_pclk1;
    base_time_ = now;
    base_cnt_ = base_psc_ = 0;
    ref_.fill(false);
    emit_outputs(now);
    update_irq();
}

uint16_t GeneralTimer::register_value(uint32_t word) const {
    switch (word) {
        case kCr1: return cr1_;
        case kCr2: return cr2_;
        case kSmcr: return smcr_;
        case kDier: return dier_;
        case kSr: return sr_;
        case kCcmr1: return ccmr1_;
        case kCcmr2: return ccmr2_;
        case kCcer: return ccer_;
        case kCnt: return counter();
        case kPsc: return psc_;
        case kArr: return arr_;
        case kCcr1: case kCcr1 + 4: case kCcr1 + 8: case kCcr1 + 12: return ccr_[(word - kCcr1) / 4];
        case kDcr: return dcr_;
        default: return 0;  // EGR is write-only; RCR and BDTR do not exist on this timer
    }
}

uint32_t GeneralTimer::read(uint32_t offset, uint32_t size) {
    const uint32_t word = offset & ~3u;
    if (word >= kDmar) return unmodelled(offset, size, false);
    // The registers are 16 bits wide in 32-bit slots; the upper half reads 0.
    return read_lane(register_value(word), offset, size);
}

uint32_t GeneralTimer::peek(uint32_t offset) {
    const uint32_t word = offset & ~3u;
    return word >= kDmar ? 0 : register_value(word);
}

void GeneralTimer::write(uint32_t offset, uint32_t value, uint32_t size) {
    const uint32_t word = offset & ~3u;
    if (word >= kDmar) {
        unmodelled(offset, size, true, value);
        return;
    }
    // Write-only and rc_w0 registers merge a narrow write with "no action" in the other lanes.
    const uint32_t old = word == kEgr ? 0 : register_value(word);
    const uint16_t v = static_cast<uint16_t>(merge_lane(old, offset, value, size));
    const Ticks now = scheduler_.now();
    rebase(now);  // the count so far, under the settings in force before this write
    write_register(word, v, offset, size, value);
    refresh(now);
}

void GeneralTimer::write_register(uint32_t word, uint16_t v, uint32_t offset, uint32_t size, uint32_t raw) {
    switch (word) {
        case kCr1:
            cr1_ = v & kCr1Mask;
            if (cr1_ & (kDir | kCms)) unmodelled(offset, size, true, raw);  // counts up regardless
            if (!(cr1_ & kArpe)) arr_active_ = arr_;
            if (!counting()) base_time_ = scheduler_.now();
            return;
        case kCr2: cr2_ = v & kCr2Mask; return;
        case kSmcr:
            smcr_ = v & kSmcrMask;
            if (smcr_ & (kSmcrSms | kSmcrEce)) unmodelled(offset, size, true, raw);  // internal clock only
            return;
        case kDier:
            dier_ = v & kDierMask;
            if (dier_ & kDierDma) unmodelled(offset, size, true, raw);
            return;
        case kSr: sr_ &= v | static_cast<uint16_t>(~kSrMask); return;  // rc_w0: a 0 clears, a 1 leaves
        case kEgr:
            if (v & kEgrUg) generate_update();
            for (int ch = 0; ch < 4; ++ch)
                if (v & ccif(ch + 1)) sr_ |= ccif(ch + 1);
            if (v & kEgrTg) sr_ |= kTif;
            return;
        case kCcmr1:
        case kCcmr2: {
            (word == kCcmr1 ? ccmr1_ : ccmr2_) = v;
            const int first = word == kCcmr1 ? 0 : 2;
            bool capture = false;
            for (int ch = first; ch < first + 2; ++ch) {
                capture |= !is_output(ch);
                if (!preload(ch)) ccr_active_[ch] = ccr_[ch];
            }
            if (capture) unmodelled(offset, size, true, raw);  // input capture
            return;
        }
        case kCcer: ccer_ = v & kCcerMask; return;
        case kCnt: base_cnt_ = v; return;  // the prescaler counter runs on
        case kPsc: psc_ = v; return;       // buffered: in force from the next update event
        case kArr:
            arr_ = v;
            if (!(cr1_ & kArpe)) arr_active_ = v;
            if (!counting()) base_time_ = scheduler_.now();
            return;
        case kCcr1: case kCcr1 + 4: case kCcr1 + 8: case kCcr1 + 12: {
            const int ch = static_cast<int>((word - kCcr1) / 4);
            ccr_[ch] = v;
            // Without preload the comparison uses the new value at once, inside the running period.
            if (!preload(ch)) ccr_active_[ch] = v;
            return;
        }
        case kDcr: dcr_ = v & kDcrMask; return;
        default: return;  // RCR, BDTR: not on this timer, writes ignored
    }
}

Ticks GeneralTimer::stable_until(uint32_t offset) {
    if ((offset & ~3u) == kCnt) {
        if (!counting()) return kNever;
        const Ticks now = scheduler_.now();
        const uint64_t total = base_psc_ + ticks_to_cycles(now > base_time_ ? now - base_time_ : 0, hz_);
        return count_time(total / prescale() + 1);  // the next count edge
    }
    // Flags change only through events; every other register only when written.
    return offset < kDmar ? kNever : kNoSkip;
}

}  // namespace sim
