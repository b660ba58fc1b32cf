#include "usart.h"

#include <bit>

namespace sim {

namespace {

constexpr Access kR = Access::ReadOnly, kW0c = Access::Write0Clear, kRw = Access::ReadWrite;
constexpr bool kNotModelled = false;

// In Usart::R order. The synchronous, LIN, IrDA, smartcard, half-duplex, hardware flow control
// and DMA fields are stored and read back, and a write that sets one is reported.
BankLayout usart_layout() {
    static constexpr RegisterDef layout[] = {
        {0x00, "SR", Usart::kSrReset,
         {{"PE", 0, 1, kR}, {"FE", 1, 1, kR}, {"NE", 2, 1, kR}, {"ORE", 3, 1, kR}, {"IDLE", 4, 1, kR},
          {"RXNE", 5, 1, kW0c}, {"TC", 6, 1, kW0c}, {"TXE", 7, 1, kR}, {"LBD", 8, 1, kW0c}, {"CTS", 9, 1, kW0c}}},
        {0x04, "DR", 0, {{"DR", 0, 9}}},
        {0x08, "BRR", 0, {{"DIV_Fraction", 0, 4}, {"DIV_Mantissa", 4, 12}}},
        {0x0C, "CR1", 0,
         {{"SBK", 0, 1}, {"RWU", 1, 1}, {"RE", 2, 1}, {"TE", 3, 1}, {"IDLEIE", 4, 1}, {"RXNEIE", 5, 1},
          {"TCIE", 6, 1}, {"TXEIE", 7, 1}, {"PEIE", 8, 1}, {"PS", 9, 1}, {"PCE", 10, 1}, {"WAKE", 11, 1},
          {"M", 12, 1}, {"UE", 13, 1}}},
        {0x10, "CR2", 0,
         {{"ADD", 0, 4}, {"LBDL", 5, 1, kRw, kNotModelled}, {"LBDIE", 6, 1}, {"LBCL", 8, 1, kRw, kNotModelled},
          {"CPHA", 9, 1, kRw, kNotModelled}, {"CPOL", 10, 1, kRw, kNotModelled}, {"CLKEN", 11, 1, kRw, kNotModelled},
          {"STOP", 12, 2}, {"LINEN", 14, 1, kRw, kNotModelled}}},
        {0x14, "CR3", 0,
         {{"EIE", 0, 1}, {"IREN", 1, 1, kRw, kNotModelled}, {"IRLP", 2, 1, kRw, kNotModelled},
          {"HDSEL", 3, 1, kRw, kNotModelled}, {"NACK", 4, 1, kRw, kNotModelled}, {"SCEN", 5, 1, kRw, kNotModelled},
          {"DMAR", 6, 1, kRw, kNotModelled}, {"DMAT", 7, 1, kRw, kNotModelled}, {"RTSE", 8, 1, kRw, kNotModelled},
          {"CTSE", 9, 1, kRw, kNotModelled}, {"CTSIE", 10, 1}}},
        {0x18, "GTPR", 0, {{"PSC", 0, 8, kRw, kNotModelled}, {"GT", 8, 8, kRw, kNotModelled}}},
    };
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}

}  // namespace

// ---- baud clock ----

Ticks Usart::BaudClock::at(uint64_t k) const { return anchor + bus.to_ticks(k * brr / 16); }

uint64_t Usart::BaudClock::first_at_or_after(Ticks t) const {
    if (t <= anchor) return 0;
    // The fewest whole cycles that reach t, then the first oversampling tick on or after them.
    const uint64_t cycles = bus.cycles_reaching(t - anchor);
    return (16 * cycles + brr - 1) / brr;
}

// ---- model ----

Usart::Usart(std::string name, uint32_t base, bool apb2, Scheduler& scheduler, Rcc& rcc)
    : BankedPeripheral(std::move(name), base, 0x400, usart_layout()),
      scheduler_(scheduler),
      rcc_(rcc),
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
    rcc_.clocks_changed.connect<&Usart::clock_changed>(*this);
}

const ClockRate& Usart::bus_clock() const { return apb2_ ? rcc_.clocks().pclk2 : rcc_.clocks().pclk1; }

Ticks Usart::bit_time() const { return reg(R::BRR) >= 16 ? bus_clock().to_ticks(reg(R::BRR)) : 0; }

uint32_t Usart::stop_sixteenths() const {
    switch ((reg(R::CR2) >> kStopShift) & 3u) {
        case 1: return 8;   // 0.5
        case 2: return 32;  // 2
        case 3: return 24;  // 1.5
        default: return 16;
    }
}

void Usart::restart_clock(Ticks at) { clock_ = BaudClock{at, reg(R::BRR), bus_clock()}; }

void Usart::clock_changed() { restart_clock(rcc_.clocks_changed_at()); }

void Usart::reset() {
    scheduler_.cancel(tx_event_);
    scheduler_.cancel(rx_event_);
    scheduler_.cancel(idle_event_);
    BankedPeripheral::reset();
    rdr_ = tdr_ = 0;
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
    irq(false);
}

// ---- register access ----

void Usart::register_read(int r) {
    if (r == R::SR) {
        // First half of the clear sequences: what this read saw, the next DR access clears.
        seen_errors_ = static_cast<uint16_t>(reg(R::SR) & (kPe | kFe | kNe | kOre | kIdle));
        seen_tc_ = (reg(R::SR) & kTc) != 0;
    } else if (r == R::DR) {
        // RXNE goes with any read of DR; the error and idle flags only after an SR read that saw them.
        reg(R::SR) &= ~(uint32_t{kRxne} | seen_errors_);
        seen_errors_ = 0;
        update_irq();
    }
}

void Usart::register_written(int r, const RegisterBank::WriteResult& w) {
    switch (r) {
        case R::DR: dr_written(static_cast<uint16_t>(w.written & 0x1FFu)); return;
        case R::BRR: restart_clock(scheduler_.now()); return;
        case R::CR1: cr1_written(w.old_value); return;
        case R::SR:  // RXNE, TC, LBD and CTS clear by writing 0; the bank applied that
        case R::CR2:
        case R::CR3:
            // The request line follows these at every change: one that moved nothing leaves it.
            if (reg(r) != w.old_value) update_irq();
            return;
        default: return;
    }
}

Ticks Usart::stable_until(uint32_t offset) {
    // Every flag changes at an event (a line edge, a frame's end) or at an access.
    return offset < kGtpr + 4 ? kNever : kNoSkip;
}

void Usart::dr_written(uint16_t value) {
    if (seen_tc_) reg(R::SR) &= ~uint32_t{kTc};
    seen_tc_ = false;
    tdr_ = value;
    reg(R::SR) &= ~uint32_t{kTxe};
    // An idle shift register takes the data at once, so TDR is free again for the next byte.
    if (tx_enabled() && tx_kind_ == TxKind::Idle && clock_.runs()) {
        reg(R::SR) |= kTxe;
        tx_start(TxKind::Data, scheduler_.now(), tdr_);
    }
    update_irq();
}

void Usart::cr1_written(uint32_t old) {
    const Ticks now = scheduler_.now();
    if ((reg(R::CR1) & kUe) && !(old & kUe)) restart_clock(now);

    const bool tx_on = tx_enabled() && clock_.runs();
    if (tx_on && !tx_was_enabled_) {
        // Enabling the transmitter sends an idle frame first (unless a frame is still finishing).
        if (tx_kind_ == TxKind::Idle) tx_start(TxKind::Preamble, now);
    } else if (!tx_on && tx_was_enabled_ && !(reg(R::CR1) & kTe)) {
        // TE cleared mid-frame: the baud counters freeze and the frame is lost. With UE cleared
        // instead, the frame in flight completes and the transmitter stops after it.
        tx_stop();
    }
    tx_was_enabled_ = tx_on;
    if ((reg(R::CR1) & kSbk) && !(old & kSbk) && tx_on && tx_kind_ == TxKind::Idle) tx_start(TxKind::Break, now);

    if (!rx_enabled()) rx_stop();
    update_irq();
}

// ---- transmitter ----

void Usart::tx_set(Ticks at, Level level) {
    if (level == tx_level_) return;
    tx_level_ = level;
    tx(at, level);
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
            if (reg(R::CR1) & kPce) {
                // The parity bit takes the most significant data position.
                const uint16_t payload_mask = static_cast<uint16_t>((1u << (bits - 1)) - 1);
                const uint16_t payload = frame & payload_mask;
                const bool odd = (reg(R::CR1) & kPs) != 0;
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
            reg(R::CR1) &= ~uint32_t{kSbk};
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
    if (reg(R::CR1) & kSbk) {
        tx_start(TxKind::Break, at);
    } else if (!(reg(R::SR) & kTxe)) {
        reg(R::SR) |= kTxe;
        tx_start(TxKind::Data, at, tdr_);
    } else {
        // The stop bit is out and nothing waits: transmission complete.
        reg(R::SR) |= kTc;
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
    if (reg(R::CR1) & kPce) {
        const bool odd = (reg(R::CR1) & kPs) != 0;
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
    const bool is_address = (reg(R::CR1) & kWake) && (data & address_mark);
    const bool for_us = is_address && (data & kAddMask) == (reg(R::CR2) & kAddMask);
    if (reg(R::CR1) & kRwu) {
        // Mute: nothing is received until the wake-up condition (here: our address mark).
        if (!for_us) return;
        reg(R::CR1) &= ~uint32_t{kRwu};
    } else if (is_address && !for_us) {
        reg(R::CR1) |= kRwu;  // another node's address: mute until ours comes
        return;
    }
    if (reg(R::SR) & kRxne) {
        reg(R::SR) |= kOre;
        ++overruns_;
    } else {
        rdr_ = data;
        reg(R::SR) |= kRxne;
        if (framing) reg(R::SR) |= kFe;
        if (noise) reg(R::SR) |= kNe;
        if (parity_error) reg(R::SR) |= kPe;
        ++frames_received_;
        idle_armed_ = true;
    }
    update_irq();
}

void Usart::idle_detected() {
    if ((reg(R::CR1) & kRwu) && !(reg(R::CR1) & kWake)) {
        reg(R::CR1) &= ~uint32_t{kRwu};  // idle-line wake-up; IDLE is not set for it
    } else if (idle_armed_ && !(reg(R::CR1) & kRwu)) {
        reg(R::SR) |= kIdle;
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
    const uint32_t s = reg(R::SR);
    const uint32_t c1 = reg(R::CR1);
    const uint32_t c2 = reg(R::CR2);
    const uint32_t c3 = reg(R::CR3);
    const bool line = ((c1 & kPeie) && (s & kPe)) || ((c1 & kTxeie) && (s & kTxe)) || ((c1 & kTcie) && (s & kTc)) ||
                      ((c1 & kRxneie) && (s & (kRxne | kOre))) || ((c1 & kIdleie) && (s & kIdle)) ||
                      ((c2 & kLbdie) && (s & kLbd)) || ((c3 & kCtsie) && (s & kCts)) ||
                      ((c3 & kEie) && (c3 & kDmar) && (s & (kFe | kNe | kOre)));
    if (line != irq_high_) {
        irq_high_ = line;
        irq(line);
    }
}

}  // namespace sim
