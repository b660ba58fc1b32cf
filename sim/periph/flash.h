// Flash interface: the access control register. Wait states and the prefetch buffer decide how
// many HCLK cycles an access costs; too few wait states for the clock is reported, as the chip
// would fetch garbage.
#pragma once

#include <functional>

#include "core/peripheral.h"

namespace sim {

class FlashInterface : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x40022000u;
    FlashInterface();

    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    void reset() override;

    uint32_t latency() const { return acr_ & 7u; }
    bool prefetch_enabled() const { return (acr_ & (1u << 4)) != 0; }
    // HCLK cycles a bus access costs the CPU with these settings.
    uint32_t cycles_per_access() const;

    std::function<void()> on_change;

private:
    uint32_t acr_ = 0x30;  // prefetch enabled and running after reset
};

}  // namespace sim
