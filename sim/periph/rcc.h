// Reset and clock control: HSI, HSE with its crystal (which may be absent), the PLL, the system
// clock switch, the AHB/APB prescalers and the peripheral clock enables. Oscillator and PLL
// start-up take virtual time; every other change takes effect at the moment of the write.
#pragma once

#include <functional>
#include <vector>

#include "core/peripheral.h"
#include "core/scheduler.h"

namespace sim {

// Clock frequencies in Hz as the RCC registers configure them right now.
struct Clocks {
    uint64_t sysclk = 8000000;
    uint64_t hclk = 8000000;
    uint64_t pclk1 = 8000000;
    uint64_t pclk2 = 8000000;
    uint64_t tim_pclk1 = 8000000;  // TIM2..TIM4: PCLK1, doubled when the APB1 divider is not 1
    uint64_t tim_pclk2 = 8000000;
    uint64_t systick_ref = 1000000;  // HCLK / 8
    uint64_t lsi = 40000;
    bool operator==(const Clocks&) const = default;
};

struct CrystalConfig {
    bool present = true;
    uint64_t hz = 8000000;
    Ticks startup = micros(100);  // from HSEON to HSERDY
};

class Rcc : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x40021000u;

    Rcc(Scheduler& scheduler, CrystalConfig crystal, uint64_t lsi_hz = 40000);

    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    void reset() override;
    Ticks stable_until(uint32_t offset) override;

    const Clocks& clocks() const { return clocks_; }
    // Called after every change of any clock frequency.
    void on_clock_change(std::function<void()> f) { listeners_.push_back(std::move(f)); }

    // Enable registers, for the bus clock gates of the peripherals.
    const uint32_t& ahbenr() const { return ahbenr_; }
    const uint32_t& apb1enr() const { return apb1enr_; }
    const uint32_t& apb2enr() const { return apb2enr_; }

    // Reset flags in CSR (bits 31:24), set by the board when a reset source fires.
    void set_reset_flags(uint32_t flags) { csr_ |= flags; }
    // LSI forced on by the independent watchdog.
    void force_lsi_on();

    static constexpr uint32_t kCsrPinReset = 1u << 26;
    static constexpr uint32_t kCsrPowerOnReset = 1u << 27;
    static constexpr uint32_t kCsrSoftwareReset = 1u << 28;
    static constexpr uint32_t kCsrIwdgReset = 1u << 29;
    static constexpr uint32_t kCsrWwdgReset = 1u << 30;

private:
    void recompute_clocks();

    Scheduler& scheduler_;
    CrystalConfig crystal_;
    uint64_t lsi_hz_;
    std::vector<std::function<void()>> listeners_;
    Clocks clocks_;

    uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0;
    uint32_t ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0, bdcr_ = 0, csr_ = 0;
    // Times at which a started oscillator or PLL reports ready.
    Ticks hse_ready_at_ = kNever, pll_ready_at_ = kNever, lsi_ready_at_ = kNever;
    Event ready_event_;
};

}  // namespace sim
