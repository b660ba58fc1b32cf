#include "gpio.h"

#include <bit>

namespace sim {

namespace {

bool is_pull_input(uint32_t nibble) { return nibble == 0x8u; }  // MODE 00, CNF 10

// The modes whose level the output latch sets.
bool latch_drives(PinMode m) { return m == PinMode::OutputPushPull || m == PinMode::OutputOpenDrain; }

constexpr uint32_t kConfigAtReset = 0x44444444u;  // CRL and CRH: every pin a floating input

// Port registers, in Gpio::R order.
BankLayout port_layout() {
    static constexpr RegisterDef layout[] = {
        {0x00, "CRL", kConfigAtReset,
         {{"MODE0", 0, 2}, {"CNF0", 2, 2}, {"MODE1", 4, 2}, {"CNF1", 6, 2},
          {"MODE2", 8, 2}, {"CNF2", 10, 2}, {"MODE3", 12, 2}, {"CNF3", 14, 2}, {"MODE4", 16, 2}, {"CNF4", 18, 2},
          {"MODE5", 20, 2}, {"CNF5", 22, 2}, {"MODE6", 24, 2}, {"CNF6", 26, 2}, {"MODE7", 28, 2}, {"CNF7", 30, 2}}},
        {0x04, "CRH", kConfigAtReset,
         {{"MODE8", 0, 2}, {"CNF8", 2, 2}, {"MODE9", 4, 2}, {"CNF9", 6, 2},
          {"MODE10", 8, 2}, {"CNF10", 10, 2}, {"MODE11", 12, 2}, {"CNF11", 14, 2}, {"MODE12", 16, 2}, {"CNF12", 18, 2},
          {"MODE13", 20, 2}, {"CNF13", 22, 2}, {"MODE14", 24, 2}, {"CNF14", 26, 2}, {"MODE15", 28, 2}, {"CNF15", 30, 2}}},
        {0x08, "IDR", 0, {{"IDR", 0, 16, Access::ReadOnly}}},
        {0x0C, "ODR", 0, {{"ODR", 0, 16}}},
        {0x10, "BSRR", 0, {{"BS", 0, 16, Access::WriteOnly}, {"BR", 16, 16, Access::WriteOnly}}},
        {0x14, "BRR", 0, {{"BR", 0, 16, Access::WriteOnly}}},
        {0x18, "LCKR", 0, {{"LCK", 0, 16}, {"LCKK", 16, 1}}},
    };
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}

}  // namespace

const char* pin_mode_name(PinMode m) {
    switch (m) {
        case PinMode::Analog: return "analog";
        case PinMode::InputFloating: return "input floating";
        case PinMode::InputPullUp: return "input pull-up";
        case PinMode::InputPullDown: return "input pull-down";
        case PinMode::OutputPushPull: return "output push-pull";
        case PinMode::OutputOpenDrain: return "output open-drain";
        case PinMode::AltPushPull: return "alternate push-pull";
        case PinMode::AltOpenDrain: return "alternate open-drain";
    }
    return "?";
}

PinMode decode_pin_config(uint32_t nibble, bool odr_bit) {
    const uint32_t mode = nibble & 3u;
    const uint32_t cnf = (nibble >> 2) & 3u;
    if (mode == 0) {
        switch (cnf) {
            case 0: return PinMode::Analog;
            case 2: return odr_bit ? PinMode::InputPullUp : PinMode::InputPullDown;
            default: return PinMode::InputFloating;  // 01, and the reserved 11
        }
    }
    // MODE 01, 10, 11: output at 10, 2 or 50 MHz; the edge rate does not change the level.
    switch (cnf) {
        case 0: return PinMode::OutputPushPull;
        case 1: return PinMode::OutputOpenDrain;
        case 2: return PinMode::AltPushPull;
        default: return PinMode::AltOpenDrain;
    }
}

// ---- GpioPin ----

GpioPin::GpioPin(std::string name, Scheduler&) : signal_(std::move(name), Level::Z) {}

std::optional<Level> GpioPin::external_level() const {
    std::optional<Level> out;
    for (const auto& e : external_) {
        if (!e || *e == Level::Z) continue;
        if (*e == Level::Low) return Level::Low;
        out = Level::High;
    }
    return out;
}

void GpioPin::resolve(Ticks at) {
    const Level outside = outside_;
    const bool driven_outside = outside != Level::Z;
    Level driven = Level::Z;
    switch (mode()) {
        case PinMode::Analog:
        case PinMode::InputFloating: driven = outside; break;
        // The pull resistor is weak: any outside driver overrides it.
        case PinMode::InputPullUp: driven = driven_outside ? outside : Level::High; break;
        case PinMode::InputPullDown: driven = driven_outside ? outside : Level::Low; break;
        // A push-pull stage is strong: it sets the level whatever hangs on the pin.
        case PinMode::OutputPushPull: driven = latch_ ? Level::High : Level::Low; break;
        case PinMode::AltPushPull: driven = alternate_; break;
        // Open drain only pulls low; a 1 releases the pin to whatever is outside.
        case PinMode::OutputOpenDrain: driven = latch_ ? outside : Level::Low; break;
        case PinMode::AltOpenDrain: driven = alternate_ == Level::Low ? Level::Low : outside; break;
    }
    const bool clocked = alternate_clock_.running() && mode() >= PinMode::AltPushPull;
    if (clocked != clock_driven_) [[unlikely]] {
        clock_driven_ = clocked;
        if (claims_ != nullptr) ++claims_->stamp;
        if (port_ != nullptr) port_->clock_drives(idr_bit_, clocked);
    }
    if (clocked) {
        signal_.set_clock(at, alternate_clock_);
        return;
    }
    // The Schmitt trigger is off in analog mode; an undriven input is taken as 0.
    settle(at, driven, driven == Level::High && mode() != PinMode::Analog);
}

std::optional<GpioPin::QuietSwitch> GpioPin::quiet_switch(bool take) const {
    const PinMode to_mode = take ? claim_mode_ : mode_;
    const uint8_t before = take ? port_state_ : claim_state_;
    const uint8_t after = take ? claim_state_ : port_state_;
    if (before >= kWeighed || after >= kWeighed || clock_driven_ || port_idr_ == nullptr) return std::nullopt;
    // What the pin shows now is what it keeps for the mode in force.
    const bool input_before = (before >> 2) != 0;
    if (in_force_ != (take ? mode_ : claim_mode_) || signal_.level() != static_cast<Level>(before & 3u) ||
        last_input_ != input_before)
        return std::nullopt;
    const bool flips = (after >> 2) != input_before;
    // A level that stays (a mode alone, or an input alone: analog against a high level) is left to
    // switch_to(), which keeps the signal's last change as it is.
    if ((before & 3u) == (after & 3u) || !signal_.unobserved() || (flips && input_changes.connected()))
        return std::nullopt;
    return QuietSwitch{flips ? idr_bit_ : 0, to_mode, static_cast<Level>(after & 3u), flips};
}

[[gnu::always_inline]] inline void GpioPin::pass(Ticks at, Level level) {
    signal_.set(at, level);
    const bool now_input = level == Level::High;
    if (now_input == last_input_) return;
    last_input_ = now_input;
    if (port_idr_ != nullptr) *port_idr_ ^= idr_bit_;  // as settle() keeps it
    input_changes(at, now_input);
}

void GpioPin::set_alternate(Ticks at, Level level) {
    alternate_ = level;
    // A push-pull stage passes the peripheral's level whatever hangs on the pin: nothing to
    // weigh, the pin and its input follow it (a timer's PWM edges come this way). With nobody
    // listening to the input, its IDR bit is kept first, so that the signal's listeners (the
    // servo, the VCD) are the last thing done: a jump, on a path that saves no registers.
    if (mode() == PinMode::AltPushPull && !alternate_clock_.running() && !input_changes.connected()) [[likely]] {
        const bool now_input = level == Level::High;
        if (now_input != last_input_) {
            last_input_ = now_input;
            if (port_idr_ != nullptr) *port_idr_ ^= idr_bit_;  // as settle() keeps it
        }
        signal_.set(at, level);
        return;
    }
    set_alternate_slowly(at, level);
}

void GpioPin::set_alternate_slowly(Ticks at, Level level) {
    if (mode() == PinMode::AltPushPull && !alternate_clock_.running()) {
        pass(at, level);
        return;
    }
    resolve(at);
}

void GpioPin::set_alternate_clock(Ticks at, ClockRate rate) {
    if (rate == alternate_clock_) return;
    alternate_clock_ = rate;
    resolve(at);
}

int GpioPin::add_external_driver() {
    external_.emplace_back();
    return static_cast<int>(external_.size()) - 1;
}

void GpioPin::set_external(int driver, Ticks at, std::optional<Level> level) {
    external_.at(static_cast<size_t>(driver)) = level;
    outside_ = external_level().value_or(Level::Z);
    if (claims_ != nullptr) note_claim();
    resolve(at);
}

void GpioPin::configure(Ticks at, PinMode mode) {
    set_configured(mode);
    resolve(at);
}

// ---- Gpio ----

Gpio::Gpio(char port, uint32_t base, Scheduler& scheduler)
    : BankedPeripheral(std::string{'G', 'P', 'I', 'O', port}, base, 0x400, port_layout()), port_(port),
      scheduler_(scheduler) {
    pins_.reserve(16);  // signals are referenced by the board: the vector never reallocates
    for (int n = 0; n < 16; ++n) {
        const char name[] = {'P', port, static_cast<char>(n < 10 ? '0' + n : '1'), static_cast<char>('0' + n % 10)};
        pins_.emplace_back(std::string(name, n < 10 ? 3 : 4), scheduler);  // PA0 .. PA15
        pins_.back().attach_port(*this, reg(R::IDR), 1u << n);
    }
    // IDR is the input word the pins keep; it is computed only while a clock drives a pin.
    // LCKR's reads step the lock key sequence; the rest are writes with effects.
    set_hooks(R::CRL, kWriteHook);
    set_hooks(R::CRH, kWriteHook);
    set_hooks(R::IDR, kNoHooks);
    set_hooks(R::ODR, kWriteHook);
    set_hooks(R::BSRR, kWriteHook);
    set_hooks(R::BRR, kWriteHook);
    set_hooks(R::LCKR, kReadHook | kWriteHook);
}

void Gpio::clock_drives(uint32_t bit, bool on) {
    clocked_ = on ? clocked_ | bit : clocked_ & ~bit;
    set_hooks(R::IDR, clocked_ != 0 ? kValueHook : kNoHooks);
}

void Gpio::reset() {
    // A port whose registers all stand at their reset values (one the firmware did not touch
    // since the last reset: most of them) is as a reset leaves it. BSRR and BRR store nothing.
    if (reg(R::CRL) == kConfigAtReset && reg(R::CRH) == kConfigAtReset && reg(R::ODR) == 0 && reg(R::LCKR) == 0 &&
        lock_step_ == 0)
        return;
    const Ticks at = scheduler_.now();
    const uint32_t inputs = reg(R::IDR);  // what the pins see stays until they resolve again
    // The pins' configurations and latches follow CRL, CRH and ODR: a pin whose nibble and ODR
    // bit stand at their reset values (most of them, on this board) is as a reset leaves it.
    uint32_t moved = reg(R::ODR) & 0xFFFFu;
    constexpr uint64_t kNibblesAtReset = uint64_t{kConfigAtReset} << 32 | kConfigAtReset;
    uint64_t nibbles = (uint64_t{reg(R::CRH)} << 32 | reg(R::CRL)) ^ kNibblesAtReset;
    nibbles |= nibbles >> 2;
    nibbles |= nibbles >> 1;  // bit 4n: nibble n moved
    for (nibbles &= 0x1111111111111111u; nibbles != 0; nibbles &= nibbles - 1)
        moved |= 1u << (std::countr_zero(nibbles) / 4);
    BankedPeripheral::reset();
    reg(R::IDR) = inputs;
    lock_step_ = 0;
    // A system reset returns every pin to a floating input; `used` keeps its power-on meaning.
    // A pin whose mode in force and latch stay as they were resolves to what it shows already.
    for (; moved != 0; moved &= moved - 1) {
        GpioPin& p = pins_[static_cast<size_t>(std::countr_zero(moved))];
        const PinMode before = p.mode();
        const bool latch_before = p.latch_;
        p.latch_ = false;
        p.set_configured(PinMode::InputFloating);
        if (p.mode() != before || (latch_before && latch_drives(before))) p.resolve(at);
    }
}

uint32_t Gpio::sampled_idr() const {
    uint32_t sampled = reg(R::IDR) & ~clocked_;
    for (int n = 0; n < 16; ++n)
        if ((clocked_ >> n) & 1u && pins_[n].signal().level_at(scheduler_.now()) == Level::High) sampled |= 1u << n;
    return sampled;
}

uint32_t Gpio::register_value(int r) const { return r == R::IDR ? idr() : reg(r); }

void Gpio::register_written(int r, const RegisterBank::WriteResult& w) {
    switch (r) {
        case R::CRL:
        case R::CRH: write_config(r, w.old_value); return;
        case R::ODR: apply_odr(w.old_value, reg(R::ODR)); return;
        case R::BSRR: {
            // BSy and BRy both set: the set wins.
            const uint32_t latches = reg(R::ODR);
            apply_odr(latches, ((latches & ~(w.written >> 16)) | w.written) & 0xFFFFu);
            return;
        }
        case R::BRR: apply_odr(reg(R::ODR), reg(R::ODR) & ~w.written & 0xFFFFu); return;
        case R::LCKR: write_lckr(w.old_value); return;
        default: return;
    }
}

void Gpio::write_config(int r, uint32_t old_value) {
    // A locked pin's configuration nibble is frozen until the next reset.
    const int first_pin = r == R::CRL ? 0 : 8;
    uint32_t frozen = 0;
    if (locked())
        for (int i = 0; i < 8; ++i)
            if (reg(R::LCKR) & (1u << (first_pin + i))) frozen |= 0xFu << (4 * i);
    const uint32_t value = (reg(r) & ~frozen) | (old_value & frozen);
    reg(r) = value;
    apply_config(first_pin, value, value ^ old_value);
}

void Gpio::apply_config(int first_pin, uint32_t value, uint32_t moved) {
    // Every pin's configured mode follows its nibble (and ODR bit) at every change of either, so
    // only the nibbles this write moved can give a pin a new mode.
    moved |= moved >> 2;
    moved |= moved >> 1;  // bit 4i: nibble i moved
    moved &= 0x11111111u;
    const Ticks at = scheduler_.now();
    for (; moved != 0; moved &= moved - 1) {
        const int i = std::countr_zero(moved) / 4;
        const int n = first_pin + i;
        GpioPin& p = pins_[n];
        p.used_ = true;
        const PinMode m = decode_pin_config((value >> (4 * i)) & 0xFu, (reg(R::ODR) >> n) & 1u);
        if (m == p.configured_mode()) continue;
        // Under a claimant that holds the pin the mode in force stays, and so does what it shows.
        const PinMode before = p.mode();
        p.set_configured(m);
        if (p.mode() != before) p.resolve(at);
    }
}

void Gpio::apply_odr(uint32_t old_value, uint32_t value) {
    const Ticks at = scheduler_.now();
    reg(R::ODR) = value;
    for (uint32_t changed = (value ^ old_value) & 0xFFFFu; changed != 0; changed &= changed - 1) {
        const int n = std::countr_zero(changed);
        GpioPin& p = pins_[n];
        const uint32_t nibble = ((n < 8 ? crl() : crh()) >> (4 * (n % 8))) & 0xFu;
        // In pull mode the ODR bit chooses the resistor: the pin changes mode, not latch only.
        // Elsewhere a latch only matters to the output modes.
        const PinMode before = p.mode();
        if (is_pull_input(nibble)) p.set_configured(decode_pin_config(nibble, (value >> n) & 1u));
        p.latch_ = ((value >> n) & 1u) != 0;
        if (p.mode() != before || latch_drives(p.mode())) p.resolve(at);
    }
}

void Gpio::write_lckr(uint32_t old_value) {
    // The lock key sequence: write LCKK = 1, LCKK = 0, LCKK = 1 with the same LCK[15:0] each
    // time, then read LCKR: that read returns LCKK = 0 and locks, a second read shows LCKK = 1.
    // Any other LCKR write starts the sequence again. Once locked, LCKR and the locked pins'
    // nibbles stay as they are until reset.
    if (old_value & kLckk) {
        reg(R::LCKR) = old_value;
        return;
    }
    const uint32_t value = reg(R::LCKR);
    const bool key = (value & kLckk) != 0;
    const bool same = (value & 0xFFFFu) == (old_value & 0xFFFFu);
    if (lock_step_ == 1 && !key && same)
        lock_step_ = 2;
    else if (lock_step_ == 2 && key && same)
        lock_step_ = 3;
    else
        lock_step_ = key ? 1 : 0;
    reg(R::LCKR) = value & 0xFFFFu;  // LCKK itself is set only by the sequence
}

void Gpio::register_read(int r) {
    if (r != R::LCKR) return;
    if (lock_step_ == 3) reg(R::LCKR) |= kLckk;  // this read still returned LCKK = 0
    lock_step_ = 0;
}

Ticks Gpio::stable_until(uint32_t offset) {
    // Inputs change only through events (outside drivers, peripheral outputs), but for those a
    // clock drives; the rest only when written.
    if ((offset & ~3u) == kIdr && clocked_ != 0) return kNoSkip;
    return offset < kLckr + 4 ? kNever : kNoSkip;
}

}  // namespace sim
