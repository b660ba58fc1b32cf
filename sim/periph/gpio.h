// General-purpose I/O port: CRL/CRH configuration, IDR, ODR, BSRR, BRR, LCKR, and a pin model
// that resolves each pin's level from its mode, its output latch or alternate-function driver,
// its pull resistor and whatever the board outside drives onto it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/signal.h"
#include "core/peripheral.h"
#include "core/scheduler.h"

namespace sim {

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

class GpioPin {
public:
    GpioPin(std::string name, Scheduler& scheduler);

    const std::string& name() const { return signal_.name(); }
    Signal& signal() { return signal_; }
    const Signal& signal() const { return signal_; }
    PinMode mode() const { return mode_; }
    bool is_output() const { return mode_ >= PinMode::OutputPushPull; }
    // Configured by the firmware at least once since power-on (shown in the VCD).
    bool used() const { return used_; }
    // Level the input buffer sees (IDR bit): Z reads as 0.
    bool input() const;

    // Peripheral output in alternate-function mode (timer channel, USART TX).
    void set_alternate(Ticks at, Level level);
    // Something outside the chip drives the pin (a key, the serial terminal); nullopt releases.
    // Each driver has its own slot; a strong outside level wins over a pull resistor.
    int add_external_driver();
    void set_external(int driver, Ticks at, std::optional<Level> level);

    // Called by the port on configuration and latch changes.
    void configure(Ticks at, PinMode mode);
    void set_latch(Ticks at, bool high);
    bool latch() const { return latch_; }
    void power_on_reset(Ticks at);

    // Input changes (for EXTI edge detection): at, new input level.
    void on_input_change(std::function<void(Ticks, bool)> f) { input_listeners_.push_back(std::move(f)); }

private:
    void resolve(Ticks at);
    Signal signal_;
    PinMode mode_ = PinMode::InputFloating;
    bool latch_ = false;
    bool used_ = false;
    Level alternate_ = Level::Low;
    std::vector<std::optional<Level>> external_;
    bool last_input_ = false;
    std::vector<std::function<void(Ticks, bool)>> input_listeners_;
};

class Gpio : public Peripheral {
public:
    Gpio(char port, uint32_t base, Scheduler& scheduler);

    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    void reset() override;
    Ticks stable_until(uint32_t offset) override;

    char port() const { return port_; }
    GpioPin& pin(int n) { return pins_[n]; }
    uint32_t crl() const { return crl_; }
    uint32_t crh() const { return crh_; }
    uint32_t odr() const { return odr_; }
    uint32_t idr() const;

private:
    void apply_config(int first_pin, uint32_t value);
    void apply_odr(uint32_t value);

    char port_;
    Scheduler& scheduler_;
    std::vector<GpioPin> pins_;
    uint32_t crl_ = 0x44444444u, crh_ = 0x44444444u, odr_ = 0, lckr_ = 0;
};

}  // namespace sim
