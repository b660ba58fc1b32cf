// Reset and clock control: HSI, HSE with its crystal (which may be absent), the PLL, the system
// clock switch, the AHB/APB prescalers and the peripheral clock enables. Oscillator and PLL
// start-up take virtual time; every other change takes effect at the moment of the write.
//
// Timing: HSI restart 2 us, LSI 85 us, PLL lock 200 us after its input is stable (the data
// sheet's maxima), HSE the crystal's own start-up. A ready bit drops at once when its oscillator
// is switched off. The system clock switch is immediate when the selected source is ready;
// otherwise SWS keeps the old source and the switch happens the moment the source becomes
// ready (never, for a crystal that does not start).
#pragma once

#include <array>


#include <functional>

#include "core/register_bank.h"
#include "core/scheduler.h"
#include "core/wire.h"

namespace sim {

// Clock rates as the RCC registers configure them right now, exact whatever the dividers.
struct Clocks {
    ClockRate sysclk{8000000};
    ClockRate hclk{8000000};
    ClockRate pclk1{8000000};
    ClockRate pclk2{8000000};
    ClockRate tim_pclk1{8000000};  // TIM2..TIM4: PCLK1, doubled when the APB1 divider is not 1
    ClockRate tim_pclk2{8000000};
    ClockRate systick_ref{1000000};  // HCLK / 8
    ClockRate lsi{40000};            // nominal LSI frequency, whether it runs or not
    // The microcontroller clock output (CFGR MCO: SYSCLK, HSI, HSE or PLL / 2); not running
    // while it selects no clock or a source that does not run.
    ClockRate mco;
    bool operator==(const Clocks&) const = default;
};

struct CrystalConfig {
    bool present = true;
    uint64_t hz = 8000000;
    Ticks startup = micros(100);  // from HSEON to HSERDY
};

class Rcc final : public BankedPeripheral {
public:
    static constexpr uint32_t kBase = 0x40021000u;

    Rcc(Scheduler& scheduler, const CrystalConfig& crystal, uint64_t lsi_hz = 40000);

    // A system reset: back to the reset values but for the reset flags in CSR (the board sets
    // them) and BDCR, which is in the backup domain.
    void reset() override;
    // BDCR writes check PWR_CR DBP.
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    Ticks stable_until(uint32_t offset) override;

    const Clocks& clocks() const { return clocks_; }
    // The system clock's source as CFGR SWS shows it: "HSI", "HSE" or "PLL".
    const char* system_clock_source() const;
    // Fired after every change of any clock frequency (and only then).
    Wire<> clocks_changed;
    // When the frequencies last changed: a listener run from a ready event sees the event's
    // exact time here even when the scheduler's clock has already moved past it.
    Ticks clocks_changed_at() const { return clocks_changed_at_; }

    // Enable registers, for the bus clock gates of the peripherals.
    const uint32_t& ahbenr() const { return bank().value(R::AHBENR); }
    const uint32_t& apb1enr() const { return bank().value(R::APB1ENR); }
    const uint32_t& apb2enr() const { return bank().value(R::APB2ENR); }

    // Reset flags in CSR (bits 31:24), set by the board when a reset source fires. A power-on
    // reset clears the flags of earlier resets, as it resets the whole register, and resets the
    // backup domain, which every other reset leaves as it was.
    void set_reset_flags(uint32_t flags);
    // LSI forced on by the independent watchdog; software cannot stop it until the next reset.
    void force_lsi_on();
    bool lsi_running() const;
    // When LSIRDY rose or will rise; kNever while the LSI is off.
    Ticks lsi_ready_time() const;

    // PWR_CR DBP: whether the backup domain accepts writes (as after reset until told).
    void set_backup_access(bool on) { backup_access_ = on; }
    // RCC global interrupt request: ready flags AND their enables in CIR.
    Wire<bool> irq;
    // After every write of APB1ENR (bus 1) or APB2ENR (bus 2): the bus and the enables, for the
    // peripherals whose counters run on their bus clock.
    Wire<int, uint32_t> enables_written;
    // Peripheral reset bits set in APB2RSTR (bus 2) or APB1RSTR (bus 1): the bus, the bits raised.
    // Those peripherals go back to their reset state.
    Wire<int, uint32_t> peripheral_reset;

    static constexpr uint32_t kCsrPinReset = 1u << 26;
    static constexpr uint32_t kCsrPowerOnReset = 1u << 27;
    static constexpr uint32_t kCsrSoftwareReset = 1u << 28;
    static constexpr uint32_t kCsrIwdgReset = 1u << 29;
    static constexpr uint32_t kCsrWwdgReset = 1u << 30;
    static constexpr uint32_t kCsrLowPowerReset = 1u << 31;

    static constexpr Ticks kHsiStartup = micros(2);
    static constexpr Ticks kLsiStartup = micros(85);
    static constexpr Ticks kPllLock = micros(200);
    static constexpr uint64_t kHsiHz = 8000000;

private:
    struct R {
        enum : uint8_t { CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR };
    };
    enum Source : uint32_t { kHsi = 0, kHse = 1, kPll = 2, kNoSource = 3 };

    void register_written(int r, const RegisterBank::WriteResult& w) override;
    // CR and CFGR take the whole register as the write leaves it, with its gated bits as they were.
    // Out of line, so that a write of CR or CFGR ends in a jump to them.
    [[gnu::noinline]] void write_cr(uint32_t value);
    [[gnu::noinline]] void write_cfgr(uint32_t value);
    // Every other register's write: the bank's store and the hook.
    [[gnu::noinline]] void write_register(uint32_t offset, uint32_t value, uint32_t size);
    void csr_written(const RegisterBank::WriteResult& w);
    void bdcr_written();

    void start_hsi(Ticks at);
    void start_hse(Ticks at);
    void start_lsi(Ticks at);
    // PLL lock follows its input: it starts locking once the input is stable, and loses lock
    // when the input stops.
    void update_pll(Ticks at);
    bool source_ready(uint32_t source) const;
    bool pll_input_ready() const;
    bool pll_input_never_ready() const;
    bool hsi_in_use() const;
    bool hse_in_use() const;
    bool pll_in_use() const;
    uint32_t sw() const { return reg(R::CFGR) & 3u; }
    uint32_t sws() const { return (reg(R::CFGR) >> 2) & 3u; }

    void on_ready(Ticks at);
    void became_ready(uint32_t flag);
    void try_switch();
    void settle(Ticks at);  // after any change: switch, clocks, interrupt line, next event
    uint64_t clock_inputs() const;
    void recompute_clocks(Ticks at);
    void work_out_clocks(uint64_t from, Ticks at);
    void set_clocks(const Clocks& c, Ticks at);
    void update_irq();
    void irq_changed();
    void schedule_ready_event(Ticks next);

    Scheduler& scheduler_;
    CrystalConfig crystal_;
    uint64_t lsi_hz_;
    Clocks clocks_;
    // The clock inputs clocks_ was worked out from (every write and event settles the clocks
    // again, most of them without changing what they depend on); none at first. And the clock
    // trees of the last inputs, which every start-up goes through again.
    uint64_t clocks_from_ = ~uint64_t{0};
    struct KnownClocks {
        uint64_t from = ~uint64_t{0};
        Clocks clocks;
    };
    std::array<KnownClocks, 8> known_clocks_;
    size_t next_known_ = 0;
    Ticks clocks_changed_at_ = 0;

    bool backup_access_ = false;
    bool lsi_forced_ = false;
    bool irq_high_ = false;
    // Times at which a started oscillator or PLL reports ready (kNever: not starting, or
    // never, as for an absent crystal or a PLL whose input does not run).
    Ticks hsi_ready_at_ = kNever, hse_ready_at_ = kNever, pll_ready_at_ = kNever, lsi_ready_at_ = kNever;
    Ticks lsi_ready_time_ = kNever;  // when LSIRDY rose or will rise
    Event ready_event_;
};

}  // namespace sim
