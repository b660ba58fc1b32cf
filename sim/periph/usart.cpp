#include "usart.h"

#include <bit>

namespace sim {

namespace {

constexpr uint16_t kCr1Mask = 0x3FFF;
constexpr uint16_t kCr2Mask = 0x7F6F;  // ADD, LBDL, LBDIE, LBCL, CPHA, CPOL, CLKEN, STOP, LINEN
constexpr uint16_t kCr3Mask = 0x07FF;
constexpr uint16_t kDrMask = 0x01FF;

}  // namespace

// ---- baud clock ----

Ticks Usart::BaudClock::at(uint64_t k) const { return anchor + cycles_to_ticks(k * brr / 16, hz); }

uint64_t Usart::BaudClock::first_at_or_after(Ticks t) const {
    if (t <= anchor) return 0;
    // The fewest whole cycles that reach t, then the first oversampling tick on or after them.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(t - anchor) * hz;
    const uint64_t cycles = static_cast<uint64_t>((scaled + kTicksPerSecond - 1) / kTicksPerSecond);
    return (16 * cycles + brr - 1) / brr;
}

// ---- model ----

Usart::Usart(std::string name, uint32_t base, int irq, bool apb2, Scheduler& scheduler, Nvic& nvic, Rcc& rcc)
    : Peripheral(std::move(name), base, 0x400),
      scheduler_(scheduler),
      nvic_(nvic),
      rcc_(rcc),
      irq_(irq),
      apb2_(apb2),
      tx_event_([this](Ticks at) { tx_step(at); }),
      rx_event_([this](Ticks at) {
          if (rx_state_ == RxState::Start)
              rx_start_check(at);
          else
              rx_frame_end(at);
      }),
      idle_event_([this](Ticks) { idle_detected(); }) {
    // A new bus clock restarts the baud generator; frames in flight keep the clock they began with.
    rcc_.on_clock_change([this] { restart_clock(rcc_.clocks_changed_at()); });
}

uint64_t Usart::bus_hz() const { return apb2_ ? rcc_.clocks().pclk2 : rcc_.clocks().pclk1; }

Ticks Usart::bit_time() const { return brr_ >= 16 ? cycles_to_ticks(brr_, bus_hz()) : 0; }

uint32_t Usart::stop_sixteenths() const {
    switch ((cr2_ >> kStopShift) & 3u) {
        case 1: return 8;   // 0.5
        case 2: return 32;  // 2
        case 3: return 24;  // 1.5
        default: return 16;
    }
}

void Usart::restart_clock(Ticks at) { clock_ = BaudClock{at, brr_, bus_hz()}; }

void Usart::reset() {
    scheduler_.cancel(tx_event_);
    scheduler_.cancel(rx_event_);
    scheduler_.cancel(idle_event_);
    sr_ = kSrReset;
    rdr_ = tdr_ = brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    seen_errors_ = 0;
    seen_tc_ = false;
    clock_ = BaudClock{};
    tx_kind_ = TxKind::Idle;
    tx_segments_.clear();
    tx_next_ = 0;
    tx_was_enabled_ = false;
    tx_set(scheduler_.now(), Level::High);
    rx_state_ = RxState::Idle;
    rx_changes_.clear();
    idle_armed_ = false;
    irq_high_ = false;
    nvic_.set_line(irq_, false);
}

// ---- register access ----

uint32_t Usart::read(uint32_t offset, uint32_t size) {
    uint32_t v;
    switch (offset & ~3u) {
        case kSr:
            v = sr_;
            // First half of the clear sequences: what this read saw, the next DR access clears.
            seen_errors_ = sr_ & (kPe | kFe | kNe | kOre | kIdle);
            seen_tc_ = (sr_ & kTc) != 0;
            break;
        case kDr: v = read_dr(); break;
        case kBrr: v = brr_; break;
        case kCr1: v = cr1_; break;
        case kCr2: v = cr2_; break;
        case kCr3: v = cr3_; break;
        case kGtpr: v = gtpr_; break;
        default: return unmodelled(offset, size, false);
    }
    return read_lane(v, offset, size);
}

uint32_t Usart::peek(uint32_t offset) {
    switch (offset & ~3u) {
        case kSr: return sr_;
        case kDr: return rdr_;
        case kBrr: return brr_;
        case kCr1: return cr1_;
        case kCr2: return cr2_;
        case kCr3: return cr3_;
        case kGtpr: return gtpr_;
        default: return 0;
    }
}

void Usart::write(uint32_t offset, uint32_t value, uint32_t size) {
    switch (offset & ~3u) {
        case kSr: write_sr(static_cast<uint16_t>(merge_lane(sr_, offset, value, size))); return;
        case kDr: write_dr(static_cast<uint16_t>(merge_lane(0, offset, value, size) & kDrMask)); return;
        case kBrr:
            brr_ = static_cast<uint16_t>(merge_lane(brr_, offset, value, size));
            restart_clock(scheduler_.now());
            return;
        case kCr1: write_cr1(static_cast<uint16_t>(merge_lane(cr1_, offset, value, size) & kCr1Mask)); return;
        case kCr2:
            cr2_ = static_cast<uint16_t>(merge_lane(cr2_, offset, value, size) & kCr2Mask);
            update_irq();
            return;
        case kCr3:
            cr3_ = static_cast<uint16_t>(merge_lane(cr3_, offset, value, size) & kCr3Mask);
            update_irq();
            return;
        case kGtpr: gtpr_ = static_cast<uint16_t>(merge_lane(gtpr_, offset, value, size)); return;
        default: unmodelled(offset, size, true, value);
    }
}

Ticks Usart::stable_until(uint32_t offset) {
    // Every flag changes at an event (a line edge, a frame's end) or at an access.
    return offset < kGtpr + 4 ? kNever : kNoSkip;
}

void Usart::write_sr(uint16_t value) {
    // RXNE, TC, LBD and CTS are cleared by writing 0; the other flags are read-only.
    constexpr uint16_t kClearable = kRxne | kTc | kLbd | kCts;
    sr_ &= static_cast<uint16_t>(value | ~kClearable);
    update_irq();
}

uint16_t Usart::read_dr() {
    const uint16_t v = rdr_;
    // RXNE goes with any read of DR; the error and idle flags only after an SR read that saw them.
    sr_ &= static_cast<uint16_t>(~(kRxne | seen_errors_));
    seen_errors_ = 0;
    update_irq();
    return v;
}

void Usart::write_dr(uint16_t value) {
    if (seen_tc_) sr_ &= static_cast<uint16_t>(~kTc);
    seen_tc_ = false;
    tdr_ = value;
    sr_ &= static_cast<uint16_t>(~kTxe);
    // An idle shift register takes the data at once, so TDR is free again for the next byte.
    if (tx_enabled() && tx_kind_ == TxKind::Idle && clock_.runs()) {
        sr_ |= kTxe;
        tx_start(TxKind::Data, scheduler_.now(), tdr_);
    }
    update_irq();
}

void Usart::write_cr1(uint16_t value) {
    const uint16_t old = cr1_;
    const Ticks now = scheduler_.now();
    cr1_ = value;
    if ((cr1_ & kUe) && !(old & kUe)) restart_clock(now);

    const bool tx_on = tx_enabled() && clock_.runs();
    if (tx_on && !tx_was_enabled_) {
        // Enabling the transmitter sends an idle frame first (unless a frame is still finishing).
        if (tx_kind_ == TxKind::Idle) tx_start(TxKind::Preamble, now);
    } else if (!tx_on && tx_was_enabled_ && !(cr1_ & kTe)) {
        // TE cleared mid-frame: the baud counters freeze and the frame is lost. With UE cleared
        // instead, the frame in flight completes and the transmitter stops after it.
        tx_stop();
    }
    tx_was_enabled_ = tx_on;
    if ((cr1_ & kSbk) && !(old & kSbk) && tx_on && tx_kind_ == TxKind::Idle) tx_start(TxKind::Break, now);

    if (!rx_enabled()) rx_stop();
    update_irq();
}

// ---- transmitter ----

void Usart::tx_set(Ticks at, Level level) {
    if (level == tx_level_) return;
    tx_level_ = level;
    for (const auto& f : tx_listeners_) f(at, level);
}

void Usart::tx_start(TxKind kind, Ticks not_before, uint16_t data) {
    const int bits = data_bits();
    const uint32_t stop16 = stop_sixteenths();
    tx_kind_ = kind;
    tx_clock_ = clock_;
    tx_k0_ = clock_.first_at_or_after(not_before);
    tx_segments_.clear();
    tx_next_ = 0;
    auto level_at = [&](uint32_t at16, Level level) {
        if (tx_segments_.empty() || tx_segments_.back().level != level) tx_segments_.push_back({at16, level});
    };
    switch (kind) {
        case TxKind::Preamble:
            level_at(0, Level::High);
            tx_end16_ = 16u * (1 + bits) + stop16;
            break;
        case TxKind::Break:
            // Start, data and stop bits all low, then one high bit so the next start bit shows.
            level_at(0, Level::Low);
            level_at(16u * (2 + bits), Level::High);
            tx_end16_ = 16u * (3 + bits);
            break;
        case TxKind::Data: {
            uint16_t frame = data;
            if (cr1_ & kPce) {
                // The parity bit takes the most significant data position.
                const uint16_t payload_mask = static_cast<uint16_t>((1u << (bits - 1)) - 1);
                const uint16_t payload = frame & payload_mask;
                const bool odd = (cr1_ & kPs) != 0;
                const bool parity = ((std::popcount(payload) & 1) != 0) != odd;
                frame = static_cast<uint16_t>(payload | (parity ? 1u << (bits - 1) : 0u));
            }
            level_at(0, Level::Low);
            for (int i = 0; i < bits; ++i)
                level_at(16u * (1 + i), ((frame >> i) & 1u) ? Level::High : Level::Low);
            level_at(16u * (1 + bits), Level::High);
            tx_end16_ = 16u * (1 + bits) + stop16;
            break;
        }
        case TxKind::Idle: return;
    }
    scheduler_.schedule(tx_event_, tx_clock_.at(tx_k0_ + tx_segments_.front().at16));
}

void Usart::tx_step(Ticks at) {
    if (tx_next_ < tx_segments_.size()) {
        const Segment& s = tx_segments_[tx_next_++];
        tx_set(at, s.level);
        // SBK is cleared by the hardware during the stop bit of the break.
        if (tx_kind_ == TxKind::Break && s.level == Level::High) {
            cr1_ &= static_cast<uint16_t>(~kSbk);
        }
        const uint32_t next16 = tx_next_ < tx_segments_.size() ? tx_segments_[tx_next_].at16 : tx_end16_;
        scheduler_.schedule(tx_event_, tx_clock_.at(tx_k0_ + next16));
        return;
    }
    tx_frame_done(at);
}

void Usart::tx_frame_done(Ticks at) {
    if (tx_kind_ == TxKind::Data) ++frames_sent_;
    tx_kind_ = TxKind::Idle;
    if (!tx_enabled() || !clock_.runs()) {
        tx_stop();
        update_irq();
        return;
    }
    if (cr1_ & kSbk) {
        tx_start(TxKind::Break, at);
    } else if (!(sr_ & kTxe)) {
        sr_ |= kTxe;
        tx_start(TxKind::Data, at, tdr_);
    } else {
        // The stop bit is out and nothing waits: transmission complete.
        sr_ |= kTc;
    }
    update_irq();
}

void Usart::tx_stop() {
    scheduler_.cancel(tx_event_);
    tx_kind_ = TxKind::Idle;
    tx_segments_.clear();
    tx_next_ = 0;
    tx_set(scheduler_.now(), Level::High);
}

// ---- receiver ----

void Usart::rx_input(Ticks at, bool high) {
    rx_high_ = high;
    if (rx_state_ != RxState::Idle) {
        rx_changes_.push_back({at, high});
        return;
    }
    if (!high && rx_enabled() && clock_.runs()) rx_begin(at);
}

void Usart::rx_begin(Ticks edge) {
    // A falling edge on an idle line: perhaps a start bit. The line is not idle any more.
    scheduler_.cancel(idle_event_);
    rx_clock_ = clock_;
    rx_k1_ = clock_.first_at_or_after(edge);
    rx_bits_ = data_bits();
    rx_changes_.clear();
    rx_changes_.push_back({edge, false});
    rx_state_ = RxState::Start;
    scheduler_.schedule(rx_event_, rx_clock_.at(rx_k1_ + 9));  // start bit, sample 10
}

bool Usart::rx_level_at(Ticks t) const {
    // The frame's changes, latest first; the first one is its start edge, before every sample.
    for (auto it = rx_changes_.rbegin(); it != rx_changes_.rend(); ++it)
        if (it->first <= t) return it->second;
    return false;
}

int Usart::rx_zeros(uint64_t k_first, const int* samples, int n) const {
    int zeros = 0;
    for (int i = 0; i < n; ++i)
        if (!rx_level_at(rx_clock_.at(k_first + static_cast<uint64_t>(samples[i] - 1)))) ++zeros;
    return zeros;
}

bool Usart::rx_bit(uint64_t k_bit, bool* noisy) const {
    static constexpr int kMiddle[] = {8, 9, 10};
    const int zeros = rx_zeros(k_bit, kMiddle, 3);
    if (zeros != 0 && zeros != 3) *noisy = true;
    return zeros < 2;
}

void Usart::rx_start_check(Ticks at) {
    static constexpr int kFirst[] = {1};
    static constexpr int kEarly[] = {3, 5, 7};
    static constexpr int kMiddle[] = {8, 9, 10};
    const int first = rx_zeros(rx_k1_, kFirst, 1);
    const int early = rx_zeros(rx_k1_, kEarly, 3);
    const int middle = rx_zeros(rx_k1_, kMiddle, 3);
    if (first == 0 || early < 2 || middle < 2) {
        // Not a start bit (a glitch): back to idle. A later falling edge on a line still low
        // is a new candidate.
        const Ticks first_sample = rx_clock_.at(rx_k1_);
        const auto last = rx_changes_.back();
        rx_state_ = RxState::Idle;
        rx_changes_.clear();
        if (!last.second && last.first > first_sample && !rx_high_) rx_begin(last.first);
        (void)at;
        return;
    }
    rx_start_noise_ = early != 3 || middle != 3;
    rx_state_ = RxState::Frame;
    scheduler_.schedule(rx_event_, rx_clock_.at(rx_k1_ + 16u * static_cast<uint64_t>(rx_bits_ + 1) + 9));
}

void Usart::rx_frame_end(Ticks at) {
    bool noise = rx_start_noise_;
    uint16_t data = 0;
    for (int i = 0; i < rx_bits_; ++i)
        if (rx_bit(rx_k1_ + 16u * static_cast<uint64_t>(1 + i), &noise)) data |= static_cast<uint16_t>(1u << i);
    const bool stop = rx_bit(rx_k1_ + 16u * static_cast<uint64_t>(1 + rx_bits_), &noise);
    bool parity_error = false;
    if (cr1_ & kPce) {
        const bool odd = (cr1_ & kPs) != 0;
        parity_error = ((std::popcount(data) & 1) != 0) != odd;
    }
    const uint64_t frame16 = 16u * static_cast<uint64_t>(rx_bits_ + 2);
    const Ticks idle_at = rx_clock_.at(rx_k1_ + 2 * frame16);
    rx_state_ = RxState::Idle;
    rx_changes_.clear();
    rx_deliver(at, data, !stop, noise, parity_error);
    // An idle line: high for one whole frame after this frame's stop bit.
    if (rx_high_) scheduler_.schedule(idle_event_, idle_at);
}

void Usart::rx_deliver(Ticks, uint16_t data, bool framing, bool noise, bool parity_error) {
    const uint16_t address_mark = static_cast<uint16_t>(1u << (rx_bits_ - 1));
    const bool is_address = (cr1_ & kWake) && (data & address_mark);
    const bool for_us = is_address && (data & kAddMask) == (cr2_ & kAddMask);
    if (cr1_ & kRwu) {
        // Mute: nothing is received until the wake-up condition (here: our address mark).
        if (!for_us) return;
        cr1_ &= static_cast<uint16_t>(~kRwu);
    } else if (is_address && !for_us) {
        cr1_ |= kRwu;  // another node's address: mute until ours comes
        return;
    }
    if (sr_ & kRxne) {
        sr_ |= kOre;
        ++overruns_;
    } else {
        rdr_ = data;
        sr_ |= kRxne;
        if (framing) sr_ |= kFe;
        if (noise) sr_ |= kNe;
        if (parity_error) sr_ |= kPe;
        ++frames_received_;
        idle_armed_ = true;
    }
    update_irq();
}

void Usart::idle_detected() {
    if ((cr1_ & kRwu) && !(cr1_ & kWake)) {
        cr1_ &= static_cast<uint16_t>(~kRwu);  // idle-line wake-up; IDLE is not set for it
    } else if (idle_armed_ && !(cr1_ & kRwu)) {
        sr_ |= kIdle;
        idle_armed_ = false;  // not again until a byte has been received
    }
    update_irq();
}

void Usart::rx_stop() {
    scheduler_.cancel(rx_event_);
    scheduler_.cancel(idle_event_);
    rx_state_ = RxState::Idle;
    rx_changes_.clear();
}

// ---- interrupt request ----

void Usart::update_irq() {
    const uint16_t s = sr_;
    const bool line = ((cr1_ & kPeie) && (s & kPe)) || ((cr1_ & kTxeie) && (s & kTxe)) ||
                      ((cr1_ & kTcie) && (s & kTc)) || ((cr1_ & kRxneie) && (s & (kRxne | kOre))) ||
                      ((cr1_ & kIdleie) && (s & kIdle)) || ((cr2_ & kLbdie) && (s & kLbd)) ||
                      ((cr3_ & kCtsie) && (s & kCts)) || ((cr3_ & kEie) && (cr3_ & kDmar) && (s & (kFe | kNe | kOre)));
    if (line != irq_high_) {
        irq_high_ = line;
        nvic_.set_line(irq_, line);
    }
}

}  // namespace sim
