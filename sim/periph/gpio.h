// General-purpose I/O port: CRL/CRH configuration, IDR, ODR, BSRR, BRR, LCKR, and a pin model
// that resolves each pin's level from its mode, its output latch or alternate-function driver,
// its pull resistor and whatever the board outside drives onto it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/signal.h"
#include "core/register_bank.h"
#include "core/scheduler.h"

namespace sim {

class Gpio;

enum class PinMode : uint8_t {
    Analog,
    InputFloating,
    InputPullUp,
    InputPullDown,
    OutputPushPull,
    OutputOpenDrain,
    AltPushPull,
    AltOpenDrain,
};
const char* pin_mode_name(PinMode m);

// The mode a CRL/CRH nibble (CNF in bits 3:2, MODE in bits 1:0) selects; `odr_bit` picks pull-up
// or pull-down for CNF 10 in input mode. The reserved input code CNF 11 acts as a floating input.
PinMode decode_pin_config(uint32_t nibble, bool odr_bit);

// The pins a peripheral claims from their ports (the debug port's five), a bit each: those it
// holds now, and those whose mode under it is not the one their port configures, kept by the pins.
struct PinClaims {
    uint32_t held = 0;
    uint32_t differs = 0;
    // Moved at every change of what a hand-over of a claimed pin would do: its modes, its outside
    // level, a clock on it, its listeners, its recording.
    uint64_t stamp = 0;
};

class GpioPin {
public:
    GpioPin(std::string name, Scheduler& scheduler);

    const std::string& name() const { return signal_.name(); }
    Signal& signal() { return signal_; }
    const Signal& signal() const { return signal_; }
    // The mode in force: the port's configuration, or the override of a peripheral that owns the pin.
    PinMode mode() const { return in_force_; }
    // The mode CRL/CRH (and ODR for the pull direction) select.
    PinMode configured_mode() const { return mode_; }
    bool is_output() const { return mode() >= PinMode::OutputPushPull; }
    // Configured by the firmware at least once since power-on (shown in the VCD).
    bool used() const { return used_; }
    // Level the input buffer sees (IDR bit): Z reads as 0, and so does any level in analog mode.
    bool input() const {
        // The Schmitt trigger is off in analog mode; an undriven input is taken as 0.
        return mode() != PinMode::Analog && signal_.level() == Level::High;
    }
    Level level() const { return signal_.level(); }

    // Peripheral output in alternate-function mode (timer channel, USART TX).
    void set_alternate(Ticks at, Level level);
    Level alternate() const { return alternate_; }
    // A clock output in alternate-function mode (MCO), which wins over the level while it runs:
    // the pin's signal is that clock. Its input sees the clock only where sampled (an IDR read);
    // the EXTI gets no edges from it.
    void set_alternate_clock(Ticks at, ClockRate rate);
    // Something outside the chip drives the pin (a key, the serial terminal); nullopt releases.
    // Each driver has its own slot; a strong outside level wins over a pull resistor. Outside
    // drivers that disagree resolve to Low: each part on this board drives its line through a
    // switch or an open collector to ground against a pull.
    int add_external_driver();
    void set_external(int driver, Ticks at, std::optional<Level> level);

    // A peripheral that takes the pin away from the port (the debug port on PA13..PA15, PB3, PB4)
    // claims it once, as `bit` of its `claims`, with the mode it imposes while it holds the pin;
    // CRL/CRH keep their value meanwhile. It hands the pin over by setting or clearing the bit in
    // claims.held, and tells the pin (taken, released) only where the bit is in claims.differs
    // too: the others keep their mode in force, and so their level.
    void claim(PinClaims& claims, uint32_t bit, PinMode mode) {
        claims_ = &claims;
        claim_bit_ = bit;
        claim_mode_ = mode;
        signal_.count_observers(&claims.stamp);
        input_changes.count_rewiring(&claims.stamp);
        ++claims.stamp;
        note_claim();
    }
    void taken(Ticks at) { switch_to(at, claim_mode_, claim_state_); }
    void released(Ticks at) { switch_to(at, mode_, port_state_); }
    // A hand-over that moves the level and tells nobody (the signal unobserved, no listener on an
    // input that changes) and weighs nothing, as it stands now: the mode put in force, the level
    // shown and whether the input changes. The claimant may keep it and make it with
    // switch_quietly() for as long as its claims' stamp stays; nullopt where taken() or released()
    // is to make it.
    struct QuietSwitch {
        uint32_t idr_flip;  // the pin's IDR bit where the input changes, else 0
        PinMode mode;
        Level level;
        bool flips;  // the input changes too
    };
    std::optional<QuietSwitch> quiet_switch(bool take) const;
    void switch_quietly(Ticks at, const QuietSwitch& s) {
        in_force_ = s.mode;
        signal_.set_unobserved(at, s.level);
        last_input_ = last_input_ != s.flips;
        *port_idr_ ^= s.idr_flip;  // as settle() keeps it
    }

    // `mode` configured and the pin resolved in full, the way every shortcut of the port's
    // configuration and latch writes must agree with.
    void configure(Ticks at, PinMode mode);
    bool latch() const { return latch_; }

    // Input changes (EXTI edge detection, a USART receiver): at, new input level.
    Wire<Ticks, bool> input_changes;

private:
    friend class Gpio;  // the port sets the latch, the pull direction and `used` with its registers
    void resolve(Ticks at);
    // The level of a push-pull alternate output, on the pin as it is.
    void pass(Ticks at, Level level);
    [[gnu::noinline]] void set_alternate_slowly(Ticks at, Level level);
    // What an input mode shows against the outside level (Low, High, or Z: nothing outside), as
    // resolve() works it out: the level in bits 1:0, the input bit in bit 2. The pull yields to
    // the outside, and the Schmitt trigger is off in analog mode.
    static constexpr uint8_t kH = static_cast<uint8_t>(Level::High) | 4u;
    static constexpr uint8_t kInputState[4][4] = {
        {0, 1, 2, 0},    // Analog
        {0, kH, 2, 0},   // InputFloating
        {0, kH, kH, 0},  // InputPullUp
        {0, kH, 0, 0},   // InputPullDown
    };
    // The other modes are for resolve() to weigh (latch, alternate output, clock).
    static constexpr uint8_t kWeighed = 0x80;
    uint8_t state_under(PinMode mode) const {
        return mode <= PinMode::InputPullDown ? kInputState[static_cast<int>(mode)][static_cast<int>(outside_)]
                                              : kWeighed;
    }
    // Puts in force `mode`, which differs from the one in force, with `state`, what the pin shows
    // under it. A clock to stop, or a mode to weigh, takes the whole resolve.
    void switch_to(Ticks at, PinMode mode, uint8_t state) {
        in_force_ = mode;
        if (state < kWeighed && !clock_driven_) [[likely]] {
            settle(at, static_cast<Level>(state & 3u), (state >> 2) != 0);
            return;
        }
        resolve(at);
    }
    // The configured mode changes (CRL/CRH, or ODR choosing the pull); a holding claimant keeps
    // its own in force.
    void set_configured(PinMode mode) {
        if (claims_ != nullptr) [[unlikely]] {
            if (mode != mode_) ++claims_->stamp;  // the mode a release puts in force, whatever it shows
            mode_ = mode;
            note_claim();
            if ((claims_->held & claim_bit_) != 0) return;
        } else {
            mode_ = mode;
        }
        in_force_ = mode;
    }
    // A claimed pin's configured mode or outside level changed: what a hand-over would show, the
    // stamp moved where that changes.
    void note_claim() {
        const uint32_t differs =
            mode_ != claim_mode_ ? claims_->differs | claim_bit_ : claims_->differs & ~claim_bit_;
        const uint8_t claim_state = state_under(claim_mode_);
        const uint8_t port_state = state_under(mode_);
        if (differs == claims_->differs && claim_state == claim_state_ && port_state == port_state_) return;
        claims_->differs = differs;
        claim_state_ = claim_state;
        port_state_ = port_state;
        ++claims_->stamp;
    }
    // The pin shows `level` and its input buffer `now_input`.
    void settle(Ticks at, Level level, bool now_input) {
        signal_.set(at, level);
        if (now_input == last_input_) return;
        last_input_ = now_input;
        // The IDR bit follows last_input_ wherever either changes: a change flips it.
        if (port_idr_ != nullptr) *port_idr_ ^= idr_bit_;
        input_changes(at, now_input);
    }
    std::optional<Level> external_level() const;
    void attach_port(Gpio& port, uint32_t& idr, uint32_t bit) {
        port_ = &port;
        port_idr_ = &idr;
        idr_bit_ = bit;
    }
    Signal signal_;
    PinMode mode_ = PinMode::InputFloating;
    PinMode in_force_ = PinMode::InputFloating;
    PinClaims* claims_ = nullptr;
    uint32_t claim_bit_ = 0;
    PinMode claim_mode_ = PinMode::InputFloating;
    // What the pin shows under the claimant's mode and under the configured one, kept by note_claim().
    uint8_t claim_state_ = kWeighed;
    uint8_t port_state_ = kWeighed;
    bool latch_ = false;
    bool used_ = false;
    Level alternate_ = Level::Low;
    ClockRate alternate_clock_;
    std::vector<std::optional<Level>> external_;
    Level outside_ = Level::Z;  // what the outside drivers resolve to (Z: none drives), kept as they change
    bool last_input_ = false;
    // The port's input data word and this pin's bit in it, kept as the input changes; the port,
    // told when a clock starts or stops driving the pin (its IDR bit is then sampled at the read).
    uint32_t* port_idr_ = nullptr;
    Gpio* port_ = nullptr;
    uint32_t idr_bit_ = 0;
    bool clock_driven_ = false;
};

class Gpio : public BankedPeripheral {
public:
    static constexpr uint32_t kCrl = 0x00, kCrh = 0x04, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10, kBrr = 0x14,
                              kLckr = 0x18;
    static constexpr uint32_t kLckk = 1u << 16;

    Gpio(char port, uint32_t base, Scheduler& scheduler);

    void reset() override;
    Ticks stable_until(uint32_t offset) override;

    char port() const { return port_; }
    GpioPin& pin(int n) { return pins_[n]; }
    uint32_t crl() const { return reg(R::CRL); }
    uint32_t crh() const { return reg(R::CRH); }
    uint32_t odr() const { return reg(R::ODR); }
    // Kept up to date by the pins as their inputs change: a read costs nothing (but for a pin a
    // clock drives, sampled now).
    uint32_t idr() const { return clocked_ == 0 ? reg(R::IDR) : sampled_idr(); }
    bool locked() const { return (reg(R::LCKR) & kLckk) != 0; }

private:
    // Register indices, in the order of the layout.
    struct R {
        enum : uint8_t { CRL, CRH, IDR, ODR, BSRR, BRR, LCKR };
    };
    uint32_t register_value(int r) const override;
    void register_read(int r) override;
    void register_written(int r, const RegisterBank::WriteResult& w) override;

    void write_config(int r, uint32_t old_value);
    // The nibbles of `value` that `moved` (the bits this write changed) reaches, put in force.
    void apply_config(int first_pin, uint32_t value, uint32_t moved);
    void apply_odr(uint32_t old_value, uint32_t value);
    void write_lckr(uint32_t old_value);

    friend class GpioPin;  // keeps IDR (the stored value) and the pins a clock drives
    void clock_drives(uint32_t bit, bool on);

    char port_;
    Scheduler& scheduler_;
    std::vector<GpioPin> pins_;
    uint32_t sampled_idr() const;
    uint32_t clocked_ = 0;
    // Steps of the lock key sequence done: writes of LCKK 1, 0, 1, then the read that locks.
    int lock_step_ = 0;
};

}  // namespace sim
