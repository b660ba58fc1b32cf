// The core's SysTick timer: a 24-bit down-counter on HCLK or HCLK / 8. The count is computed
// from time when read; reaching zero is an event (COUNTFLAG, and the exception when TICKINT).
#pragma once

#include "core/nvic.h"
#include "core/peripheral.h"
#include "core/scheduler.h"
#include "periph/rcc.h"

namespace sim {

class SysTickTimer : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000E010u;
    SysTickTimer(Scheduler& scheduler, Nvic& nvic, Rcc& rcc);

    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    uint32_t peek(uint32_t offset) override;
    void reset() override;
    Ticks stable_until(uint32_t offset) override;

    uint32_t ctrl() const { return ctrl_; }
    uint32_t load() const { return load_; }
    uint32_t current() const;  // VAL now
    uint64_t wraps() const { return wraps_; }  // times the counter reached zero

private:
    Scheduler& scheduler_;
    Nvic& nvic_;
    Rcc& rcc_;
    uint32_t ctrl_ = 0, load_ = 0;
    Event zero_event_;
    uint64_t wraps_ = 0;
    // ... counting state is the implementer's
};

}  // namespace sim
