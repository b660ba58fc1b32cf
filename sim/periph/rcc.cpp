#include "rcc.h"

#include <algorithm>

namespace sim {

namespace {

// Register offsets.
constexpr uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2rstr = 0x0C, kApb1rstr = 0x10;
constexpr uint32_t kAhbenr = 0x14, kApb2enr = 0x18, kApb1enr = 0x1C, kBdcr = 0x20, kCsr = 0x24;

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
constexpr uint32_t kReadyFlags = 0x1Fu, kCirFlags = 0x9Fu, kCirEnables = 0x1F00u;

// CSR
constexpr uint32_t kLsiOn = 1u << 0, kLsiRdy = 1u << 1, kRmvf = 1u << 24, kResetFlags = 0xFC000000u;

// Writable bits of the medium-density device's reset, enable and backup-domain registers.
constexpr uint32_t kAhbMask = 0x55u;         // DMA1EN, SRAMEN, FLITFEN, CRCEN
constexpr uint32_t kAhbReset = 0x14u;        // SRAM and flash interface clocked from reset
constexpr uint32_t kApb2Mask = 0x00005E7Du;  // AFIO, IOPA..IOPE, ADC1, ADC2, TIM1, SPI1, USART1
constexpr uint32_t kApb1Mask = 0x1AE64807u;  // TIM2..4, WWDG, SPI2, USART2/3, I2C1/2, USB, CAN, BKP, PWR
constexpr uint32_t kBdcrMask = 0x00018305u;  // LSEON, LSEBYP, RTCSEL, RTCEN, BDRST (no LSE crystal fitted)

struct Lane {
    uint32_t value;  // the written bits at their register position
    uint32_t mask;   // the bits the access covers
};

Lane lane(uint32_t offset, uint32_t value, uint32_t size) {
    if (size == 4) return {value, ~0u};
    const uint32_t shift = (offset & 3u) * 8u;
    const uint32_t mask = (size == 2 ? 0xFFFFu : 0xFFu) << shift;
    return {(value << shift) & mask, mask};
}

uint32_t ahb_divider(uint32_t hpre) {
    static constexpr uint32_t kDividers[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return hpre < 8 ? 1 : kDividers[hpre - 8];
}

uint32_t apb_divider(uint32_t ppre) { return ppre < 4 ? 1 : 2u << (ppre - 4); }

}  // namespace

Rcc::Rcc(Scheduler& scheduler, const CrystalConfig& crystal, uint64_t lsi_hz)
    : Peripheral("RCC", kBase, 0x400),
      scheduler_(scheduler),
      crystal_(crystal),
      lsi_hz_(lsi_hz),
      ready_event_([this](Ticks at) { on_ready(at); }) {
    Rcc::reset();  // this class's own reset: no derived one exists yet
    csr_ = kCsrPowerOnReset | kCsrPinReset;
}

void Rcc::reset() {
    scheduler_.cancel(ready_event_);
    cr_ = kHsiOn | kHsiRdy | kHsiTrimReset;  // HSICAL (15:8) reads 0 on this board
    cfgr_ = 0;
    cir_ = 0;
    apb2rstr_ = apb1rstr_ = 0;
    ahbenr_ = kAhbReset;
    apb2enr_ = apb1enr_ = 0;
    bdcr_ = 0;
    csr_ &= kResetFlags;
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
    if (flags & kCsrPowerOnReset)
        csr_ = (csr_ & ~kResetFlags) | flags;
    else
        csr_ |= flags;
}

// --- oscillators -----------------------------------------------------------------------------

void Rcc::start_hsi(Ticks at) {
    cr_ &= ~kHsiRdy;
    hsi_ready_at_ = at + kHsiStartup;
}

void Rcc::start_hse(Ticks at) {
    cr_ &= ~kHseRdy;
    // Bypass expects a clock driven into OSC_IN; a bare crystal gives none.
    hse_ready_at_ = crystal_.present && !(cr_ & kHseByp) ? at + crystal_.startup : kNever;
}

void Rcc::start_lsi(Ticks at) {
    csr_ &= ~kLsiRdy;
    lsi_ready_at_ = at + kLsiStartup;
    lsi_ready_time_ = lsi_ready_at_;
}

bool Rcc::pll_input_ready() const { return (cr_ & ((cfgr_ & kPllSrc) ? kHseRdy : kHsiRdy)) != 0; }

bool Rcc::pll_input_never_ready() const {
    if (cfgr_ & kPllSrc) return !(cr_ & kHseOn) || (!(cr_ & kHseRdy) && hse_ready_at_ == kNever);
    return !(cr_ & kHsiOn);
}

void Rcc::update_pll(Ticks at) {
    if (!(cr_ & kPllOn) || !pll_input_ready()) {
        cr_ &= ~kPllRdy;
        pll_ready_at_ = kNever;
        return;
    }
    if (!(cr_ & kPllRdy) && pll_ready_at_ == kNever) pll_ready_at_ = at + kPllLock;
}

bool Rcc::source_ready(uint32_t source) const {
    switch (source) {
        case kHsi: return (cr_ & kHsiRdy) != 0;
        case kHse: return (cr_ & kHseRdy) != 0;
        case kPll: return (cr_ & kPllRdy) != 0;
        default: return false;  // SW = 11 selects nothing
    }
}

// HSION "cannot be reset if the HSI is used directly or indirectly as system clock or is
// selected to become the system clock".
bool Rcc::hsi_in_use() const {
    return sws() == kHsi || sw() == kHsi || (sws() == kPll && !(cfgr_ & kPllSrc));
}

// HSEON "cannot be reset if the HSE oscillator is used directly or indirectly as the system clock".
bool Rcc::hse_in_use() const { return sws() == kHse || (sws() == kPll && (cfgr_ & kPllSrc)); }

// PLLON "can not be reset if the PLL clock is used as system clock or is selected to become the
// system clock".
bool Rcc::pll_in_use() const { return sws() == kPll || sw() == kPll; }

void Rcc::force_lsi_on() {
    const bool was_running = lsi_running();
    lsi_forced_ = true;
    if (!was_running) start_lsi(scheduler_.now());
    settle(scheduler_.now());
}

bool Rcc::lsi_running() const { return (csr_ & kLsiOn) || lsi_forced_; }

Ticks Rcc::lsi_ready_time() const { return lsi_running() ? lsi_ready_time_ : kNever; }

// --- events ----------------------------------------------------------------------------------

void Rcc::became_ready(uint32_t flag) {
    // A ready flag is set only while its interrupt is enabled.
    if (cir_ & (flag << 8)) cir_ |= flag;
}

void Rcc::on_ready(Ticks at) {
    if (hsi_ready_at_ <= at) {
        hsi_ready_at_ = kNever;
        cr_ |= kHsiRdy;
        became_ready(kHsiRdyF);
    }
    if (hse_ready_at_ <= at) {
        hse_ready_at_ = kNever;
        cr_ |= kHseRdy;
        became_ready(kHseRdyF);
    }
    if (lsi_ready_at_ <= at) {
        lsi_ready_at_ = kNever;
        csr_ |= kLsiRdy;
        became_ready(kLsiRdyF);
    }
    update_pll(at);  // a PLL waiting for its input starts locking now
    if (pll_ready_at_ <= at) {
        pll_ready_at_ = kNever;
        cr_ |= kPllRdy;
        became_ready(kPllRdyF);
    }
    settle(at);
}

// "If a clock source which is not yet ready is selected, the switch will occur when the clock
// source will be ready."
void Rcc::try_switch() {
    if (sw() != sws() && source_ready(sw())) cfgr_ = (cfgr_ & ~(3u << 2)) | (sw() << 2);
}

void Rcc::settle(Ticks at) {
    try_switch();
    recompute_clocks(at);
    update_irq();
    schedule_ready_event();
}

void Rcc::schedule_ready_event() {
    const Ticks next = std::min({hsi_ready_at_, hse_ready_at_, pll_ready_at_, lsi_ready_at_});
    if (next == kNever)
        scheduler_.cancel(ready_event_);
    else if (ready_event_.when() != next)
        scheduler_.schedule(ready_event_, next);
}

void Rcc::recompute_clocks(Ticks at) {
    Clocks c;
    switch (sws()) {
        case kHse: c.sysclk = crystal_.hz; break;
        case kPll: {
            const uint64_t input =
                (cfgr_ & kPllSrc) ? crystal_.hz / ((cfgr_ & kPllXtpre) ? 2 : 1) : kHsiHz / 2;
            const uint64_t mul = std::min<uint64_t>(((cfgr_ >> 18) & 0xFu) + 2, 16);
            c.sysclk = input * mul;
            break;
        }
        default: c.sysclk = kHsiHz; break;
    }
    const uint32_t ppre1 = apb_divider((cfgr_ >> 8) & 7u);
    const uint32_t ppre2 = apb_divider((cfgr_ >> 11) & 7u);
    c.hclk = c.sysclk / ahb_divider((cfgr_ >> 4) & 0xFu);
    c.pclk1 = c.hclk / ppre1;
    c.pclk2 = c.hclk / ppre2;
    // The timer clocks run at twice their APB clock whenever that bus is divided.
    c.tim_pclk1 = ppre1 == 1 ? c.pclk1 : 2 * c.pclk1;
    c.tim_pclk2 = ppre2 == 1 ? c.pclk2 : 2 * c.pclk2;
    c.systick_ref = c.hclk / 8;
    c.lsi = lsi_hz_;
    if (c == clocks_) return;
    clocks_ = c;
    clocks_changed_at_ = at;
    for (const auto& listener : listeners_) listener();
}

void Rcc::update_irq() {
    const bool high = (cir_ & (cir_ >> 8) & kReadyFlags) != 0;
    if (high == irq_high_) return;
    irq_high_ = high;
    if (irq_line) irq_line(high);
}

// --- registers -------------------------------------------------------------------------------

void Rcc::write_cr(uint32_t v) {
    const Ticks now = scheduler_.now();
    const uint32_t old = cr_;
    cr_ = (cr_ & ~(kHsiTrim | kCssOn)) | (v & (kHsiTrim | kCssOn));
    // "The HSEBYP bit can be written only if the HSE oscillator is disabled."
    if (!(old & kHseOn)) cr_ = (cr_ & ~kHseByp) | (v & kHseByp);

    const bool hsi = (v & kHsiOn) || hsi_in_use();
    if (hsi && !(old & kHsiOn)) {
        cr_ |= kHsiOn;
        start_hsi(now);
    } else if (!hsi && (old & kHsiOn)) {
        cr_ &= ~(kHsiOn | kHsiRdy);
        hsi_ready_at_ = kNever;
    }

    const bool hse = (v & kHseOn) || hse_in_use();
    if (hse && !(old & kHseOn)) {
        cr_ |= kHseOn;
        start_hse(now);
    } else if (!hse && (old & kHseOn)) {
        cr_ &= ~(kHseOn | kHseRdy);
        hse_ready_at_ = kNever;
    }

    const bool pll = (v & kPllOn) || pll_in_use();
    cr_ = pll ? (cr_ | kPllOn) : (cr_ & ~kPllOn);
    update_pll(now);
    settle(now);
}

void Rcc::write_cfgr(uint32_t v) {
    uint32_t writable = kCfgrWritable;
    if (cr_ & kPllOn) writable &= ~kPllConfig;  // "can be written only when PLL is disabled"
    cfgr_ = (cfgr_ & ~writable) | (v & writable);
    settle(scheduler_.now());
}

void Rcc::write_cir(uint32_t lane_value, uint32_t lane_mask) {
    cir_ = (cir_ & ~(kCirEnables & lane_mask)) | (lane_value & kCirEnables);
    cir_ &= ~((lane_value >> 16) & kCirFlags);  // write 1 to a clear bit: flag cleared
    update_irq();
}

void Rcc::write_csr(uint32_t lane_value, uint32_t lane_mask) {
    const bool was_running = lsi_running();
    if (lane_mask & kLsiOn) csr_ = (csr_ & ~kLsiOn) | (lane_value & kLsiOn);
    if (lane_value & kRmvf) csr_ &= ~kResetFlags;
    if (lsi_running() && !was_running) {
        start_lsi(scheduler_.now());
    } else if (!lsi_running() && was_running) {
        csr_ &= ~kLsiRdy;
        lsi_ready_at_ = kNever;
        lsi_ready_time_ = kNever;
    }
    settle(scheduler_.now());
}

uint32_t Rcc::read(uint32_t offset, uint32_t size) {
    uint32_t v;
    switch (offset & ~3u) {
        case kCr: v = cr_; break;
        case kCfgr: v = cfgr_; break;
        case kCir: v = cir_; break;
        case kApb2rstr: v = apb2rstr_; break;
        case kApb1rstr: v = apb1rstr_; break;
        case kAhbenr: v = ahbenr_; break;
        case kApb2enr: v = apb2enr_; break;
        case kApb1enr: v = apb1enr_; break;
        case kBdcr: v = bdcr_; break;
        case kCsr: v = csr_; break;
        default: return unmodelled(offset, size, false);
    }
    v >>= (offset & 3u) * 8u;
    return size == 4 ? v : v & (size == 2 ? 0xFFFFu : 0xFFu);
}

uint32_t Rcc::peek(uint32_t offset) {
    // Reads have no side effects here; only unmodelled offsets would report.
    return (offset & ~3u) <= kCsr ? read(offset, 4) : 0;
}

void Rcc::write(uint32_t offset, uint32_t value, uint32_t size) {
    const Lane l = lane(offset, value, size);
    auto merged = [&](uint32_t old_value, uint32_t mask) {
        return (old_value & ~(l.mask & mask)) | (l.value & mask);
    };
    switch (offset & ~3u) {
        case kCr: write_cr((cr_ & ~l.mask) | l.value); return;
        case kCfgr: write_cfgr((cfgr_ & ~l.mask) | l.value); return;
        case kCir: write_cir(l.value, l.mask); return;
        case kApb2rstr: {
            const uint32_t raised = merged(apb2rstr_, kApb2Mask) & ~apb2rstr_;
            apb2rstr_ = merged(apb2rstr_, kApb2Mask);
            if (raised != 0 && on_peripheral_reset) on_peripheral_reset(2, raised);
            return;
        }
        case kApb1rstr: {
            const uint32_t raised = merged(apb1rstr_, kApb1Mask) & ~apb1rstr_;
            apb1rstr_ = merged(apb1rstr_, kApb1Mask);
            if (raised != 0 && on_peripheral_reset) on_peripheral_reset(1, raised);
            return;
        }
        case kAhbenr: ahbenr_ = merged(ahbenr_, kAhbMask); return;
        case kApb2enr: apb2enr_ = merged(apb2enr_, kApb2Mask); return;
        case kApb1enr:
            apb1enr_ = merged(apb1enr_, kApb1Mask);
            if (on_apb1_enable_change) on_apb1_enable_change(apb1enr_);
            return;
        case kBdcr: bdcr_ = merged(bdcr_, kBdcrMask); return;
        case kCsr: write_csr(l.value, l.mask); return;
        default: unmodelled(offset, size, true, value);
    }
}

Ticks Rcc::stable_until(uint32_t offset) {
    switch (offset & ~3u) {
        case kCr: {
            // The HSE poll is counted (SystemInit gives the crystal 1280 polls): every iteration
            // must run while the crystal is starting, whether it becomes ready in time or never,
            // so that a slow crystal times out exactly as on the chip.
            if ((cr_ & kHseOn) && !(cr_ & kHseRdy)) return kNoSkip;
            if ((cr_ & kPllOn) && !(cr_ & kPllRdy) && pll_ready_at_ == kNever && pll_input_never_ready())
                return kNoSkip;
            return std::min({hsi_ready_at_, hse_ready_at_, pll_ready_at_});
        }
        case kCsr: return lsi_ready_at_;
        default: return kNever;
    }
}

}  // namespace sim
