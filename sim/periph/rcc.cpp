#include "rcc.h"

#include <algorithm>

namespace sim {

namespace {

// CR
constexpr uint32_t kHsiOn = 1u << 0, kHsiRdy = 1u << 1, kHsiTrim = 0x1Fu << 3;
constexpr uint32_t kHseOn = 1u << 16, kHseRdy = 1u << 17, kHseByp = 1u << 18, kCssOn = 1u << 19;
constexpr uint32_t kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr uint32_t kHsiTrimReset = 16u << 3;

// CFGR
constexpr uint32_t kCfgrWritable = 0x077FFFF3u;  // all but SWS and the reserved bits
constexpr uint32_t kPllSrc = 1u << 16, kPllXtpre = 1u << 17;
constexpr uint32_t kPllConfig = 0x003F0000u;  // PLLSRC, PLLXTPRE, PLLMUL: fixed while the PLL runs

// CIR: ready flags 4:0 (and CSSF 7), their enables 12:8, their clear bits 20:16 (and CSSC 23).
constexpr uint32_t kLsiRdyF = 1u << 0, kHsiRdyF = 1u << 2, kHseRdyF = 1u << 3, kPllRdyF = 1u << 4;
constexpr uint32_t kReadyFlags = 0x1Fu, kCirFlags = 0x9Fu;

// BDCR. "LSEON, LSEBYP, RTCSEL and RTCEN bits of RCC_BDCR are in the Backup domain. As a result,
// after Reset, these bits are write-protected and the DBP bit in PWR_CR has to be set before
// these can be modified." BDRST is not among them.
constexpr uint32_t kBackupBits = (1u << 0) | (1u << 2) | (3u << 8) | (1u << 15), kBdRst = 1u << 16;

// CSR
constexpr uint32_t kLsiOn = 1u << 0, kLsiRdy = 1u << 1, kRmvf = 1u << 24, kResetFlags = 0xFC000000u;

constexpr Access kR = Access::ReadOnly, kW = Access::WriteOnly, kRw = Access::ReadWrite;
constexpr bool kNotModelled = false;

// In Rcc::R order. HSICAL reads 0 on this board; the clock security system is not modelled.
BankLayout rcc_layout() {
    static constexpr RegisterDef layout[] = {
        {0x00, "CR", kHsiOn | kHsiRdy | kHsiTrimReset,
         {{"HSION", 0, 1}, {"HSIRDY", 1, 1, kR}, {"HSITRIM", 3, 5}, {"HSICAL", 8, 8, kR}, {"HSEON", 16, 1},
          {"HSERDY", 17, 1, kR}, {"HSEBYP", 18, 1}, {"CSSON", 19, 1, kRw, kNotModelled}, {"PLLON", 24, 1},
          {"PLLRDY", 25, 1, kR}}},
        {0x04, "CFGR", 0,
         {{"SW", 0, 2}, {"SWS", 2, 2, kR}, {"HPRE", 4, 4}, {"PPRE1", 8, 3}, {"PPRE2", 11, 3}, {"ADCPRE", 14, 2},
          {"PLLSRC", 16, 1}, {"PLLXTPRE", 17, 1}, {"PLLMUL", 18, 4}, {"USBPRE", 22, 1},
          {"MCO", 24, 3}}},
        {0x08, "CIR", 0,
         {{"LSIRDYF", 0, 1, kR}, {"LSERDYF", 1, 1, kR}, {"HSIRDYF", 2, 1, kR}, {"HSERDYF", 3, 1, kR},
          {"PLLRDYF", 4, 1, kR}, {"CSSF", 7, 1, kR}, {"LSIRDYIE", 8, 1}, {"LSERDYIE", 9, 1}, {"HSIRDYIE", 10, 1},
          {"HSERDYIE", 11, 1}, {"PLLRDYIE", 12, 1}, {"LSIRDYC", 16, 1, kW}, {"LSERDYC", 17, 1, kW},
          {"HSIRDYC", 18, 1, kW}, {"HSERDYC", 19, 1, kW}, {"PLLRDYC", 20, 1, kW}, {"CSSC", 23, 1, kW}}},
        // One bit per peripheral of a medium-density device, at the same place in its reset and
        // its enable register.
        {0x0C, "APB2RSTR", 0,
         {{"AFIORST", 0, 1}, {"IOPARST", 2, 1}, {"IOPBRST", 3, 1}, {"IOPCRST", 4, 1},
          {"IOPDRST", 5, 1}, {"IOPERST", 6, 1}, {"ADC1RST", 9, 1}, {"ADC2RST", 10, 1}, {"TIM1RST", 11, 1},
          {"SPI1RST", 12, 1}, {"USART1RST", 14, 1}}},
        {0x10, "APB1RSTR", 0,
         {{"TIM2RST", 0, 1}, {"TIM3RST", 1, 1}, {"TIM4RST", 2, 1}, {"WWDGRST", 11, 1},
          {"SPI2RST", 14, 1}, {"USART2RST", 17, 1}, {"USART3RST", 18, 1}, {"I2C1RST", 21, 1}, {"I2C2RST", 22, 1},
          {"USBRST", 23, 1}, {"CANRST", 25, 1}, {"BKPRST", 27, 1}, {"PWRRST", 28, 1}}},
        // SRAM and flash interface clocked from reset.
        {0x14, "AHBENR", 0x14u, {{"DMA1EN", 0, 1}, {"SRAMEN", 2, 1}, {"FLITFEN", 4, 1}, {"CRCEN", 6, 1}}},
        {0x18, "APB2ENR", 0,
         {{"AFIOEN", 0, 1}, {"IOPAEN", 2, 1}, {"IOPBEN", 3, 1}, {"IOPCEN", 4, 1},
          {"IOPDEN", 5, 1}, {"IOPEEN", 6, 1}, {"ADC1EN", 9, 1}, {"ADC2EN", 10, 1}, {"TIM1EN", 11, 1}, {"SPI1EN", 12, 1},
          {"USART1EN", 14, 1}}},
        {0x1C, "APB1ENR", 0,
         {{"TIM2EN", 0, 1}, {"TIM3EN", 1, 1}, {"TIM4EN", 2, 1}, {"WWDGEN", 11, 1},
          {"SPI2EN", 14, 1}, {"USART2EN", 17, 1}, {"USART3EN", 18, 1}, {"I2C1EN", 21, 1}, {"I2C2EN", 22, 1},
          {"USBEN", 23, 1}, {"CANEN", 25, 1}, {"BKPEN", 27, 1}, {"PWREN", 28, 1}}},
        // No LSE crystal is fitted: LSERDY stays 0.
        {0x20, "BDCR", 0,
         {{"LSEON", 0, 1}, {"LSERDY", 1, 1, kR}, {"LSEBYP", 2, 1}, {"RTCSEL", 8, 2}, {"RTCEN", 15, 1},
          {"BDRST", 16, 1}}},
        {0x24, "CSR", 0,
         {{"LSION", 0, 1}, {"LSIRDY", 1, 1, kR}, {"RMVF", 24, 1, kW}, {"PINRSTF", 26, 1, kR}, {"PORRSTF", 27, 1, kR},
          {"SFTRSTF", 28, 1, kR}, {"IWDGRSTF", 29, 1, kR}, {"WWDGRSTF", 30, 1, kR}, {"LPWRRSTF", 31, 1, kR}}},
    };
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}

uint32_t ahb_divider(uint32_t hpre) {
    static constexpr uint32_t kDividers[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return hpre < 8 ? 1 : kDividers[hpre - 8];
}

uint32_t apb_divider(uint32_t ppre) { return ppre < 4 ? 1 : 2u << (ppre - 4); }

}  // namespace

// The small steps of every settle, kept inline.
inline void Rcc::update_irq() {
    const bool high = (reg(R::CIR) & (reg(R::CIR) >> 8) & kReadyFlags) != 0;
    if (high != irq_high_) [[unlikely]] irq_changed();
}

// "If a clock source which is not yet ready is selected, the switch will occur when the clock
// source will be ready."
inline void Rcc::try_switch() {
    if (sw() != sws() && source_ready(sw())) reg(R::CFGR) = (reg(R::CFGR) & ~(3u << 2)) | (sw() << 2);
}

// What the clocks depend on, and nothing more, so that the writes and events that leave them as
// they were (most of them) are told at once: SWS, the prescalers and MCO; the PLL's
// configuration where SYSCLK or MCO takes the PLL; the ready flag of the oscillator MCO shows.
inline uint64_t Rcc::clock_inputs() const {
    constexpr uint32_t kCfgrClockBits = 0x00003FFCu;  // SWS, HPRE, PPRE1, PPRE2
    static constexpr uint32_t kMcoReady[8] = {0, 0, 0, 0, 0, kHsiRdy, kHseRdy, kPllRdy};
    const uint32_t cfgr = reg(R::CFGR);
    const uint32_t mco = (cfgr >> 24) & 7u;
    uint32_t inputs = cfgr & kCfgrClockBits;
    if (mco >= 4) inputs |= mco << 24;  // codes 0xx all give no clock
    if (sws() == kPll || mco == 7) inputs |= cfgr & kPllConfig;
    return uint64_t{reg(R::CR) & kMcoReady[mco]} << 32 | inputs;
}

inline void Rcc::recompute_clocks(Ticks at) {
    const uint64_t from = clock_inputs();
    if (from != clocks_from_) work_out_clocks(from, at);
}

Rcc::Rcc(Scheduler& scheduler, const CrystalConfig& crystal, uint64_t lsi_hz)
    : BankedPeripheral("RCC", kBase, 0x400, rcc_layout()),
      scheduler_(scheduler),
      crystal_(crystal),
      lsi_hz_(lsi_hz),
      ready_event_([this](Ticks at) { on_ready(at); }) {
    // Reads are the stored values (the oscillators' events set the ready flags); every register
    // but AHBENR has effects when written.
    for (int r = R::CR; r <= R::CSR; ++r) set_hooks(r, r == R::AHBENR ? kNoHooks : kWriteHook);
    Rcc::reset();  // this class's own reset: no derived one exists yet
    reg(R::CSR) = kCsrPowerOnReset | kCsrPinReset;
}

void Rcc::reset() {
    scheduler_.cancel(ready_event_);
    const uint32_t reset_flags = reg(R::CSR) & kResetFlags;
    const uint32_t bdcr = reg(R::BDCR);
    BankedPeripheral::reset();
    reg(R::CSR) = reset_flags;
    reg(R::BDCR) = bdcr;
    lsi_forced_ = false;
    hsi_ready_at_ = hse_ready_at_ = pll_ready_at_ = lsi_ready_at_ = kNever;
    lsi_ready_time_ = kNever;
    update_irq();
    recompute_clocks(scheduler_.now());
}

void Rcc::set_reset_flags(uint32_t flags) {
    flags &= kResetFlags;
    // Every internal reset source drives NRST low for its pulse, so the pin flag comes with it.
    if (flags & (kCsrSoftwareReset | kCsrIwdgReset | kCsrWwdgReset | kCsrLowPowerReset)) flags |= kCsrPinReset;
    if (flags & kCsrPowerOnReset) {
        reg(R::CSR) = (reg(R::CSR) & ~kResetFlags) | flags;
        reg(R::BDCR) = 0;
    } else
        reg(R::CSR) |= flags;
}

// --- oscillators -----------------------------------------------------------------------------

void Rcc::start_hsi(Ticks at) {
    reg(R::CR) &= ~kHsiRdy;
    hsi_ready_at_ = at + kHsiStartup;
}

void Rcc::start_hse(Ticks at) {
    reg(R::CR) &= ~kHseRdy;
    // Bypass expects a clock driven into OSC_IN; a bare crystal gives none.
    hse_ready_at_ = crystal_.present && !(reg(R::CR) & kHseByp) ? at + crystal_.startup : kNever;
}

void Rcc::start_lsi(Ticks at) {
    reg(R::CSR) &= ~kLsiRdy;
    lsi_ready_at_ = at + kLsiStartup;
    lsi_ready_time_ = lsi_ready_at_;
}

bool Rcc::pll_input_ready() const { return (reg(R::CR) & ((reg(R::CFGR) & kPllSrc) ? kHseRdy : kHsiRdy)) != 0; }

bool Rcc::pll_input_never_ready() const {
    if (reg(R::CFGR) & kPllSrc) return !(reg(R::CR) & kHseOn) || (!(reg(R::CR) & kHseRdy) && hse_ready_at_ == kNever);
    return !(reg(R::CR) & kHsiOn);
}

void Rcc::update_pll(Ticks at) {
    if (!(reg(R::CR) & kPllOn) || !pll_input_ready()) {
        reg(R::CR) &= ~kPllRdy;
        pll_ready_at_ = kNever;
        return;
    }
    if (!(reg(R::CR) & kPllRdy) && pll_ready_at_ == kNever) pll_ready_at_ = at + kPllLock;
}

bool Rcc::source_ready(uint32_t source) const {
    switch (source) {
        case kHsi: return (reg(R::CR) & kHsiRdy) != 0;
        case kHse: return (reg(R::CR) & kHseRdy) != 0;
        case kPll: return (reg(R::CR) & kPllRdy) != 0;
        default: return false;  // SW = 11 selects nothing
    }
}

// HSION "cannot be reset if the HSI is used directly or indirectly as system clock or is
// selected to become the system clock".
bool Rcc::hsi_in_use() const {
    return sws() == kHsi || sw() == kHsi || (sws() == kPll && !(reg(R::CFGR) & kPllSrc));
}

// HSEON "cannot be reset if the HSE oscillator is used directly or indirectly as the system clock".
bool Rcc::hse_in_use() const { return sws() == kHse || (sws() == kPll && (reg(R::CFGR) & kPllSrc)); }

// PLLON "can not be reset if the PLL clock is used as system clock or is selected to become the
// system clock".
bool Rcc::pll_in_use() const { return sws() == kPll || sw() == kPll; }

void Rcc::force_lsi_on() {
    const bool was_running = lsi_running();
    lsi_forced_ = true;
    if (!was_running) start_lsi(scheduler_.now());
    settle(scheduler_.now());
}

bool Rcc::lsi_running() const { return (reg(R::CSR) & kLsiOn) || lsi_forced_; }

Ticks Rcc::lsi_ready_time() const { return lsi_running() ? lsi_ready_time_ : kNever; }

// --- events ----------------------------------------------------------------------------------

void Rcc::became_ready(uint32_t flag) {
    // A ready flag is set only while its interrupt is enabled.
    if (reg(R::CIR) & (flag << 8)) reg(R::CIR) |= flag;
}

void Rcc::on_ready(Ticks at) {
    if (hsi_ready_at_ <= at) {
        hsi_ready_at_ = kNever;
        reg(R::CR) |= kHsiRdy;
        became_ready(kHsiRdyF);
    }
    if (hse_ready_at_ <= at) {
        hse_ready_at_ = kNever;
        reg(R::CR) |= kHseRdy;
        became_ready(kHseRdyF);
    }
    if (lsi_ready_at_ <= at) {
        lsi_ready_at_ = kNever;
        reg(R::CSR) |= kLsiRdy;
        became_ready(kLsiRdyF);
    }
    update_pll(at);  // a PLL waiting for its input starts locking now
    if (pll_ready_at_ <= at) {
        pll_ready_at_ = kNever;
        reg(R::CR) |= kPllRdy;
        became_ready(kPllRdyF);
    }
    settle(at);
}

void Rcc::settle(Ticks at) {
    try_switch();
    recompute_clocks(at);
    update_irq();
    // Mostly as it was. An event not scheduled (or firing: the scheduler takes it off the top
    // once its action returns) has nothing to cancel.
    const Ticks next = std::min({hsi_ready_at_, hse_ready_at_, pll_ready_at_, lsi_ready_at_});
    if (next != ready_event_.when()) schedule_ready_event(next);
}

void Rcc::schedule_ready_event(Ticks next) {
    if (next == kNever)
        scheduler_.cancel(ready_event_);
    else
        scheduler_.schedule(ready_event_, next);
}

const char* Rcc::system_clock_source() const {
    switch (sws()) {
        case kHse: return "HSE";
        case kPll: return "PLL";
        default: return "HSI";  // SWS never shows 11: the switch happens only to a ready source
    }
}

void Rcc::work_out_clocks(uint64_t from, Ticks at) {
    clocks_from_ = from;
    for (const KnownClocks& k : known_clocks_)
        if (k.from == from) {
            set_clocks(k.clocks, at);
            return;
        }
    Clocks c;
    const ClockRate hsi(kHsiHz);
    const ClockRate hse(crystal_.hz);
    const ClockRate pll_input =
        (reg(R::CFGR) & kPllSrc) ? hse.divided_by((reg(R::CFGR) & kPllXtpre) ? 2 : 1) : hsi.divided_by(2);
    const ClockRate pll = pll_input.times(std::min<uint64_t>(((reg(R::CFGR) >> 18) & 0xFu) + 2, 16));
    switch (sws()) {
        case kHse: c.sysclk = hse; break;
        case kPll: c.sysclk = pll; break;
        default: c.sysclk = hsi; break;
    }
    // MCO: 0xx none, 100 SYSCLK, 101 HSI, 110 HSE, 111 PLL / 2; an oscillator or PLL gives its
    // clock once ready.
    switch ((reg(R::CFGR) >> 24) & 7u) {
        case 4: c.mco = c.sysclk; break;
        case 5: c.mco = (reg(R::CR) & kHsiRdy) ? hsi : ClockRate(); break;
        case 6: c.mco = (reg(R::CR) & kHseRdy) ? hse : ClockRate(); break;
        case 7: c.mco = (reg(R::CR) & kPllRdy) ? pll.divided_by(2) : ClockRate(); break;
        default: break;
    }
    const uint32_t ppre1 = apb_divider((reg(R::CFGR) >> 8) & 7u);
    const uint32_t ppre2 = apb_divider((reg(R::CFGR) >> 11) & 7u);
    c.hclk = c.sysclk.divided_by(ahb_divider((reg(R::CFGR) >> 4) & 0xFu));
    c.pclk1 = c.hclk.divided_by(ppre1);
    c.pclk2 = c.hclk.divided_by(ppre2);
    // The timer clocks run at twice their APB clock whenever that bus is divided.
    c.tim_pclk1 = ppre1 == 1 ? c.pclk1 : c.pclk1.times(2);
    c.tim_pclk2 = ppre2 == 1 ? c.pclk2 : c.pclk2.times(2);
    c.systick_ref = c.hclk.divided_by(8);
    c.lsi = ClockRate(lsi_hz_);
    known_clocks_[next_known_] = {from, c};
    next_known_ = (next_known_ + 1) % known_clocks_.size();
    set_clocks(c, at);
}

void Rcc::set_clocks(const Clocks& c, Ticks at) {
    if (c == clocks_) return;
    clocks_ = c;
    clocks_changed_at_ = at;
    clocks_changed();
}

void Rcc::irq_changed() {
    irq_high_ = !irq_high_;
    irq(irq_high_);
}

// --- registers -------------------------------------------------------------------------------

void Rcc::write_cr(uint32_t v) {
    const Ticks now = scheduler_.now();
    const uint32_t old = reg(R::CR);
    const Ticks pll_ready_before = pll_ready_at_;
    reg(R::CR) = (reg(R::CR) & ~(kHsiTrim | kCssOn)) | (v & (kHsiTrim | kCssOn));
    // "The HSEBYP bit can be written only if the HSE oscillator is disabled."
    if (!(old & kHseOn)) reg(R::CR) = (reg(R::CR) & ~kHseByp) | (v & kHseByp);

    const bool hsi = (v & kHsiOn) || hsi_in_use();
    if (hsi && !(old & kHsiOn)) {
        reg(R::CR) |= kHsiOn;
        start_hsi(now);
    } else if (!hsi && (old & kHsiOn)) {
        reg(R::CR) &= ~(kHsiOn | kHsiRdy);
        hsi_ready_at_ = kNever;
    }

    const bool hse = (v & kHseOn) || hse_in_use();
    if (hse && !(old & kHseOn)) {
        reg(R::CR) |= kHseOn;
        start_hse(now);
    } else if (!hse && (old & kHseOn)) {
        reg(R::CR) &= ~(kHseOn | kHseRdy);
        hse_ready_at_ = kNever;
    }

    const bool pll = (v & kPllOn) || pll_in_use();
    reg(R::CR) = pll ? (reg(R::CR) | kPllOn) : (reg(R::CR) & ~kPllOn);
    update_pll(now);
    // Every change before this one settled: a write that leaves the register (and with it the
    // oscillators' start-up times) and the PLL's lock as they were has nothing more to settle,
    // as the read-modify-writes of bits already as wanted do.
    if (reg(R::CR) != old || pll_ready_at_ != pll_ready_before) settle(now);
}

void Rcc::write_cfgr(uint32_t v) {
    const uint32_t old = reg(R::CFGR);
    uint32_t writable = kCfgrWritable;
    if (reg(R::CR) & kPllOn) writable &= ~kPllConfig;  // "can be written only when PLL is disabled"
    reg(R::CFGR) = (old & ~writable) | (v & writable);
    // As for CR. A change of ADCPRE, USBPRE or the PLL's configuration alone moves nothing
    // settle() works out: no clock takes the PLL's configuration while it can be written (the
    // PLL is off, so neither SYSCLK nor MCO runs from it), and no ready time depends on it.
    constexpr uint32_t kNoClockBits = 0x007FC000u;  // ADCPRE, PLLSRC, PLLXTPRE, PLLMUL, USBPRE
    if (((reg(R::CFGR) ^ old) & ~kNoClockBits) != 0) settle(scheduler_.now());
}

void Rcc::csr_written(const RegisterBank::WriteResult& w) {
    const bool was_running = (w.old_value & kLsiOn) || lsi_forced_;
    if (w.written & kRmvf) reg(R::CSR) &= ~kResetFlags;
    if (lsi_running() && !was_running) {
        start_lsi(scheduler_.now());
    } else if (!lsi_running() && was_running) {
        reg(R::CSR) &= ~kLsiRdy;
        lsi_ready_at_ = kNever;
        lsi_ready_time_ = kNever;
    }
    settle(scheduler_.now());
}

void Rcc::register_written(int r, const RegisterBank::WriteResult& w) {
    // The whole register as the write leaves it, for the registers whose bits are gated.
    const uint32_t merged = (w.old_value & ~w.lane) | w.written;
    switch (r) {
        case R::CR:
            reg(R::CR) = w.old_value;
            write_cr(merged);
            return;
        case R::CFGR:
            reg(R::CFGR) = w.old_value;
            write_cfgr(merged);
            return;
        case R::CIR:
            reg(R::CIR) &= ~((w.written >> 16) & kCirFlags);  // write 1 to a clear bit: flag cleared
            update_irq();
            return;
        case R::APB2RSTR:
        case R::APB1RSTR:
            if (const uint32_t raised = reg(r) & ~w.old_value; raised != 0)
                peripheral_reset(r == R::APB2RSTR ? 2 : 1, raised);
            return;
        case R::APB1ENR:
        case R::APB2ENR: enables_written(r == R::APB2ENR ? 2 : 1, reg(r)); return;
        case R::CSR: csr_written(w); return;
        case R::BDCR: bdcr_written(); return;
        default: return;
    }
}

void Rcc::write(uint32_t offset, uint32_t value, uint32_t size) {
    // A word written to CR or CFGR (all of SystemInit's writes) is the whole register as the
    // write leaves it: with nothing to report, the bank's store, undone by the hook, is skipped,
    // and the write ends in a jump to the register's own handling.
    if (size == 4 && offset <= 4 && (offset & 3u) == 0) [[likely]] {
        const int r = static_cast<int>(offset >> 2);
        if (!bank().to_report(r, value)) [[likely]] {
            if (r == R::CR)
                write_cr(value);
            else
                write_cfgr(value);
            return;
        }
    }
    write_register(offset, value, size);
}

void Rcc::write_register(uint32_t offset, uint32_t value, uint32_t size) {
    const int r = bank().find(offset);
    if (r == RegisterBank::kNone) [[unlikely]] {
        BankedPeripheral::write(offset, value, size);  // reported there
        return;
    }
    if (r == R::BDCR && !backup_access_) {
        const uint32_t old = reg(R::BDCR);
        const uint32_t wanted = merge_lane(old, offset, value, size);
        if ((wanted ^ old) & kBackupBits) {
            write_protected(offset, size, value, "BDCR backup-domain bits without PWR_CR DBP");
            value = read_lane((wanted & ~kBackupBits) | (old & kBackupBits), offset, size);
        }
    }
    // The bank's write and the hook, with the register found once.
    const RegisterBank::WriteResult w = store(r, offset, value, size);
    if (hooks(r) & kWriteHook) register_written(r, w);
}

// BDRST holds the whole backup domain in reset while it is set.
void Rcc::bdcr_written() {
    if (reg(R::BDCR) & kBdRst) reg(R::BDCR) = kBdRst;
}

Ticks Rcc::stable_until(uint32_t offset) {
    switch (bank().find(offset)) {
        case R::CR: {
            // The HSE poll is counted (SystemInit gives the crystal 1280 polls): every iteration
            // must run while the crystal is starting, whether it becomes ready in time or never,
            // so that a slow crystal times out exactly as on the chip.
            if ((reg(R::CR) & kHseOn) && !(reg(R::CR) & kHseRdy)) return kNoSkip;
            if ((reg(R::CR) & kPllOn) && !(reg(R::CR) & kPllRdy) && pll_ready_at_ == kNever && pll_input_never_ready())
                return kNoSkip;
            return std::min({hsi_ready_at_, hse_ready_at_, pll_ready_at_});
        }
        case R::CSR: return lsi_ready_at_;
        default: return kNever;
    }
}

}  // namespace sim
