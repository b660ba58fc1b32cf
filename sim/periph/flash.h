// Flash interface: the access control register. Wait states and the prefetch buffer decide how
// many HCLK cycles an access costs; too few wait states for the clock is reported, as the chip
// would fetch garbage. Programming, option bytes and the lock are not modelled: those registers
// are reported as unmodelled.
#pragma once

#include <string>

#include "core/register_bank.h"
#include "core/wire.h"

namespace sim {

class FlashInterface : public BankedPeripheral {
public:
    static constexpr uint32_t kBase = 0x40022000u;
    FlashInterface();

    void reset() override;
    Ticks stable_until(uint32_t offset) override;

    uint32_t acr() const { return reg(0); }
    uint32_t latency() const { return acr() & 7u; }
    bool prefetch_enabled() const { return (acr() & (1u << 4)) != 0; }
    // HCLK cycles a bus access costs the CPU with these settings: a fixed 4, the code running
    // out of the prefetch buffer; without it every access also waits the flash's wait states.
    uint32_t cycles_per_access() const;

    // Wait states the flash needs at a system clock: 0 up to 24 MHz, 1 up to 48 MHz, 2 above.
    static uint32_t required_latency(uint64_t sysclk_hz);
    // The system clock the flash is read at, and HCLK (the board feeds them from the RCC).
    void set_sysclk(uint64_t hz);
    void set_hclk(uint64_t hz) { hclk_ = hz; }
    bool wait_states_sufficient() const { return latency() >= required_latency(sysclk_); }

    // ACR changed (wait states, prefetch, half cycle).
    Wire<> changed;
    // The wait states became too few for the system clock (SYSCLK, LATENCY): on the chip,
    // instructions and constants would be fetched wrong from here on.
    Wire<uint64_t, uint32_t> too_few_wait_states;
    // ACR changed where the manual forbids it (the prefetch buffer switched with SYSCLK at
    // 24 MHz or more or HCLK divided; half-cycle access enabled above 8 MHz): what was done.
    Wire<const std::string&> forbidden_change;

private:
    void register_written(int r, const RegisterBank::WriteResult& w) override;
    void check_wait_states(bool was_sufficient);
    void check_rules(uint32_t old_acr);

    uint64_t sysclk_ = 8000000;
    uint64_t hclk_ = 8000000;
};

}  // namespace sim
