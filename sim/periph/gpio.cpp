#include "gpio.h"

namespace sim {

namespace {

// A read of 1 or 2 bytes returns the selected lane of the 32-bit register.
bool is_pull_input(uint32_t nibble) { return nibble == 0x8u; }  // MODE 00, CNF 10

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

bool GpioPin::input() const {
    // The Schmitt trigger is off in analog mode; an undriven input is taken as 0.
    return mode() != PinMode::Analog && signal_.level() == Level::High;
}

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
    const std::optional<Level> outside = external_level();
    Level driven = Level::Z;
    switch (mode()) {
        case PinMode::Analog:
        case PinMode::InputFloating: driven = outside.value_or(Level::Z); break;
        // The pull resistor is weak: any outside driver overrides it.
        case PinMode::InputPullUp: driven = outside.value_or(Level::High); break;
        case PinMode::InputPullDown: driven = outside.value_or(Level::Low); break;
        // A push-pull stage is strong: it sets the level whatever hangs on the pin.
        case PinMode::OutputPushPull: driven = latch_ ? Level::High : Level::Low; break;
        case PinMode::AltPushPull: driven = alternate_; break;
        // Open drain only pulls low; a 1 releases the pin to whatever is outside.
        case PinMode::OutputOpenDrain: driven = latch_ ? outside.value_or(Level::Z) : Level::Low; break;
        case PinMode::AltOpenDrain:
            driven = alternate_ == Level::Low ? Level::Low : outside.value_or(Level::Z);
            break;
    }
    signal_.set(at, driven);
    const bool now_input = input();
    if (now_input != last_input_) {
        last_input_ = now_input;
        for (const auto& f : input_listeners_) f(at, now_input);
    }
}

void GpioPin::set_alternate(Ticks at, Level level) {
    alternate_ = level;
    resolve(at);
}

int GpioPin::add_external_driver() {
    external_.emplace_back();
    return static_cast<int>(external_.size()) - 1;
}

void GpioPin::set_external(int driver, Ticks at, std::optional<Level> level) {
    external_.at(static_cast<size_t>(driver)) = level;
    resolve(at);
}

void GpioPin::set_override(Ticks at, std::optional<PinMode> mode) {
    override_ = mode;
    resolve(at);
}

void GpioPin::configure(Ticks at, PinMode mode) {
    mode_ = mode;
    resolve(at);
}

void GpioPin::set_latch(Ticks at, bool high) {
    latch_ = high;
    resolve(at);
}

// ---- Gpio ----

Gpio::Gpio(char port, uint32_t base, Scheduler& scheduler)
    : Peripheral(std::string("GPIO") + port, base, 0x400), port_(port), scheduler_(scheduler) {
    pins_.reserve(16);  // signals are referenced by the board: the vector never reallocates
    for (int n = 0; n < 16; ++n) pins_.emplace_back(std::string("P") + port + std::to_string(n), scheduler);
}

void Gpio::reset() {
    const Ticks at = scheduler_.now();
    crl_ = crh_ = 0x44444444u;
    odr_ = 0;
    lckr_ = 0;
    lock_step_ = 0;
    // A system reset returns every pin to a floating input; `used` keeps its power-on meaning.
    for (auto& p : pins_) {
        p.latch_ = false;
        p.configure(at, PinMode::InputFloating);
    }
}

uint32_t Gpio::idr() const {
    uint32_t v = 0;
    for (int n = 0; n < 16; ++n)
        if (pins_[n].input()) v |= 1u << n;
    return v;
}

uint32_t Gpio::read(uint32_t offset, uint32_t size) {
    uint32_t v;
    switch (offset & ~3u) {
        case kCrl: v = crl_; break;
        case kCrh: v = crh_; break;
        case kIdr: v = idr(); break;
        case kOdr: v = odr_; break;
        case kBsrr:  // write-only: reads 0
        case kBrr: v = 0; break;
        case kLckr: v = lckr_; break;
        default: return unmodelled(offset, size, false);
    }
    return read_lane(v, offset, size);
}

void Gpio::write(uint32_t offset, uint32_t value, uint32_t size) {
    switch (offset & ~3u) {
        case kCrl: write_config(crl_, 0, merge_lane(crl_, offset, value, size)); return;
        case kCrh: write_config(crh_, 8, merge_lane(crh_, offset, value, size)); return;
        case kIdr: return;  // read-only
        case kOdr: apply_odr(merge_lane(odr_, offset, value, size) & 0xFFFFu); return;
        case kBsrr: {
            const uint32_t v = merge_lane(0, offset, value, size);
            // BSy and BRy both set: the set wins.
            apply_odr(((odr_ & ~(v >> 16)) | v) & 0xFFFFu);
            return;
        }
        case kBrr: apply_odr(odr_ & ~merge_lane(0, offset, value, size) & 0xFFFFu); return;
        case kLckr: write_lckr(merge_lane(lckr_, offset, value, size)); return;
        default: unmodelled(offset, size, true, value);
    }
}

void Gpio::write_config(uint32_t& reg, int first_pin, uint32_t value) {
    // A locked pin's configuration nibble is frozen until the next reset.
    uint32_t frozen = 0;
    if (locked())
        for (int i = 0; i < 8; ++i)
            if (lckr_ & (1u << (first_pin + i))) frozen |= 0xFu << (4 * i);
    value = (value & ~frozen) | (reg & frozen);
    for (int i = 0; i < 8; ++i)
        if (((value ^ reg) >> (4 * i)) & 0xFu) pins_[first_pin + i].used_ = true;
    reg = value;
    apply_config(first_pin, value);
}

void Gpio::apply_config(int first_pin, uint32_t value) {
    const Ticks at = scheduler_.now();
    for (int i = 0; i < 8; ++i) {
        const int n = first_pin + i;
        const PinMode m = decode_pin_config((value >> (4 * i)) & 0xFu, (odr_ >> n) & 1u);
        if (m != pins_[n].configured_mode()) pins_[n].configure(at, m);
    }
}

void Gpio::apply_odr(uint32_t value) {
    const Ticks at = scheduler_.now();
    const uint32_t changed = value ^ odr_;
    odr_ = value;
    for (int n = 0; n < 16; ++n) {
        if (!(changed & (1u << n))) continue;
        GpioPin& p = pins_[n];
        const uint32_t nibble = ((n < 8 ? crl_ : crh_) >> (4 * (n % 8))) & 0xFu;
        // In pull mode the ODR bit chooses the resistor: the pin changes mode, not latch only.
        if (is_pull_input(nibble)) p.mode_ = decode_pin_config(nibble, (value >> n) & 1u);
        p.set_latch(at, (value >> n) & 1u);
    }
}

void Gpio::write_lckr(uint32_t value) {
    // The lock key sequence: write LCKK=1, LCKK=0, LCKK=1 with the same LCK[15:0] each time.
    // Any other write starts it again. Once LCKK is set, LCKR and the locked nibbles stay as
    // they are until reset.
    if (locked()) return;
    const uint32_t bits = value & 0xFFFFu;
    const bool key = (value & kLckk) != 0;
    const bool same = bits == (lckr_ & 0xFFFFu);
    if (lock_step_ == 1 && !key && same) {
        lock_step_ = 2;
    } else if (lock_step_ == 2 && key && same) {
        lock_step_ = 0;
        lckr_ = bits | kLckk;
        return;
    } else {
        lock_step_ = key ? 1 : 0;
    }
    lckr_ = bits;  // LCK bits are writable while LCKK is 0
}

Ticks Gpio::stable_until(uint32_t offset) {
    // Inputs change only through events (outside drivers, peripheral outputs); the rest only
    // when written.
    return offset < kLckr + 4 ? kNever : kNoSkip;
}

}  // namespace sim
