// General-purpose timer (TIM2..TIM4 type, here TIM3): time base with prescaler and auto-reload
// shadows, update generation, four output-compare channels, and their interrupt request.
// The counter is computed from time; compare matches and updates are the only events.
#pragma once

#include <array>
#include <functional>

#include "board/signal.h"
#include "core/nvic.h"
#include "core/peripheral.h"
#include "core/scheduler.h"
#include "periph/rcc.h"

namespace sim {

class GeneralTimer : public Peripheral {
public:
    static constexpr uint32_t kTim3Base = 0x40000400u;
    GeneralTimer(std::string name, uint32_t base, int irq, Scheduler& scheduler, Nvic& nvic, Rcc& rcc);

    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    uint32_t peek(uint32_t offset) override;
    void reset() override;
    Ticks stable_until(uint32_t offset) override;

    // Output of channel 1..4 (OCx after polarity and enable), for the pin it is routed to.
    void on_output(int channel, std::function<void(Ticks, Level)> f);
    Level output(int channel) const;

    uint16_t counter() const;  // CNT now
    uint16_t prescaler_active() const;
    uint16_t auto_reload_active() const;
    uint16_t compare(int channel) const;
    uint16_t status() const;
    uint64_t updates() const;  // update events since power-on
    // Duration of one count with the settings in force.
    Ticks count_period() const;

private:
    // ... state is the implementer's
    Scheduler& scheduler_;
    Nvic& nvic_;
    Rcc& rcc_;
    int irq_;
};

}  // namespace sim
