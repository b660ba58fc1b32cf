// Universal synchronous/asynchronous receiver-transmitter (USART1 here), asynchronous mode at bit
// level on its pins: the transmitter shifts frames out through the TX pin's alternate-function
// output, the receiver samples the RX pin's input at its own baud rate.
//
// Baud clock: one bit lasts BRR bus-clock cycles (USARTDIV = BRR / 16). The 16x oversampling clock
// ticks at floor(k * BRR / 16) cycles from the moment the generator last (re)started (UE set, BRR
// written, bus clock changed), so every edge and sample instant is an exact tick. A frame keeps the
// clock it started with.
//
// Receiver: a falling edge while idle is the start bit; sample 1 is the first oversampling tick at
// or after the edge. Samples 3, 5, 7 and 8, 9, 10 validate it (at least two of each three low; not
// all low sets NE); otherwise the receiver goes back to waiting for the next falling edge. Each
// data bit and the stop bit take the majority of their samples 8, 9, 10 (NE when they disagree).
// The frame is transferred at the stop bit's sample 10: RXNE, or ORE when RXNE is still set (the
// old data stays, the new byte is lost), FE for a low stop bit, PE for a wrong parity.
//
// Transmitter: enabling it (UE and TE) sends an idle frame first; a byte written to DR moves to the
// shift register as soon as it is free (TXE), and TC rises after the stop bit of a frame when no
// data waits. Only level changes of the line are events.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/signal.h"
#include "core/register_bank.h"
#include "core/scheduler.h"
#include "core/wire.h"
#include "periph/rcc.h"

namespace sim {

class Usart : public BankedPeripheral {
public:
    static constexpr uint32_t kUsart1Base = 0x40013800u;

    static constexpr uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10, kCr3 = 0x14,
                              kGtpr = 0x18;
    // SR
    static constexpr uint16_t kPe = 1u << 0, kFe = 1u << 1, kNe = 1u << 2, kOre = 1u << 3, kIdle = 1u << 4,
                              kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7, kLbd = 1u << 8, kCts = 1u << 9;
    static constexpr uint16_t kSrReset = kTc | kTxe;
    // CR1
    static constexpr uint16_t kSbk = 1u << 0, kRwu = 1u << 1, kRe = 1u << 2, kTe = 1u << 3, kIdleie = 1u << 4,
                              kRxneie = 1u << 5, kTcie = 1u << 6, kTxeie = 1u << 7, kPeie = 1u << 8, kPs = 1u << 9,
                              kPce = 1u << 10, kWake = 1u << 11, kM = 1u << 12, kUe = 1u << 13;
    // CR2, CR3 bits the asynchronous mode uses
    static constexpr uint16_t kLbdie = 1u << 6, kStopShift = 12, kAddMask = 0xFu;
    static constexpr uint16_t kEie = 1u << 0, kDmar = 1u << 6, kCtsie = 1u << 10;

    // `apb2`: clocked by PCLK2 (USART1), else PCLK1.
    Usart(std::string name, uint32_t base, bool apb2, Scheduler& scheduler, Rcc& rcc);

    void reset() override;
    Ticks stable_until(uint32_t offset) override;

    // TX line level (idle high), for the pin it is routed to.
    Wire<Ticks, Level> tx;
    Level tx_level() const { return tx_level_; }
    // The interrupt request (its level now: irq_line).
    Wire<bool> irq;
    // RX pin input level changes, and the level in force when the model is wired.
    void rx_input(Ticks at, bool high);

    uint16_t sr() const { return static_cast<uint16_t>(reg(R::SR)); }
    uint16_t cr1() const { return static_cast<uint16_t>(reg(R::CR1)); }
    uint16_t cr2() const { return static_cast<uint16_t>(reg(R::CR2)); }
    uint16_t cr3() const { return static_cast<uint16_t>(reg(R::CR3)); }
    uint16_t brr() const { return static_cast<uint16_t>(reg(R::BRR)); }
    bool irq_line() const { return irq_high_; }
    // One bit with BRR and the bus clock in force, 0 when the baud generator cannot run (BRR < 16).
    Ticks bit_time() const;
    const ClockRate& bus_clock() const;

    // Frames since power-on: sent (data, not idle or break frames), received into DR, lost to overrun.
    uint64_t frames_sent() const { return frames_sent_; }
    uint64_t frames_received() const { return frames_received_; }
    uint64_t overruns() const { return overruns_; }

private:
    struct R {
        enum : uint8_t { SR, DR, BRR, CR1, CR2, CR3, GTPR };
    };
    // The 16x oversampling clock of the baud generator.
    struct BaudClock {
        Ticks anchor = 0;
        uint32_t brr = 0;
        ClockRate bus;
        bool runs() const { return brr >= 16 && bus.running(); }
        Ticks at(uint64_t k) const;
        uint64_t first_at_or_after(Ticks t) const;
    };
    // Level changes of one transmitted frame, in oversampling ticks from its start.
    struct Segment {
        uint32_t at16;
        Level level;
    };
    enum class TxKind { Idle, Preamble, Data, Break };
    enum class RxState { Idle, Start, Frame };

    int data_bits() const { return (reg(R::CR1) & kM) ? 9 : 8; }
    uint32_t stop_sixteenths() const;
    bool enabled() const { return (reg(R::CR1) & kUe) != 0 && clocked(); }
    bool tx_enabled() const { return enabled() && (reg(R::CR1) & kTe) != 0; }
    bool rx_enabled() const { return enabled() && (reg(R::CR1) & kRe) != 0; }
    void restart_clock(Ticks at);
    void clock_changed();  // the RCC's clocks_changed

    uint32_t register_value(int r) const override { return r == R::DR ? rdr_ : reg(r); }
    void register_read(int r) override;
    void register_written(int r, const RegisterBank::WriteResult& w) override;
    void cr1_written(uint32_t old);
    void dr_written(uint16_t value);

    // Transmitter
    void tx_set(Ticks at, Level level);
    void tx_start(TxKind kind, Ticks not_before, uint16_t data = 0);
    void tx_step(Ticks at);
    void tx_frame_done(Ticks at);
    void tx_stop();

    // Receiver
    bool rx_level_at(Ticks t) const;
    int rx_zeros(uint64_t k_first, const int* samples, int n) const;
    bool rx_bit(uint64_t k_bit, bool* noisy) const;
    void rx_begin(Ticks edge);
    void rx_start_check(Ticks at);
    void idle_detected();
    void rx_frame_end(Ticks at);
    void rx_deliver(Ticks at, uint16_t data, bool framing, bool noise, bool parity_error);
    void rx_stop();

    void update_irq();

    Scheduler& scheduler_;
    Rcc& rcc_;
    bool apb2_;

    uint16_t rdr_ = 0, tdr_ = 0;  // DR reads the receive side and writes the transmit side
    bool irq_high_ = false;
    // The clear-by-sequence latches: flags an SR read saw, cleared by the next DR read (errors,
    // IDLE) or DR write (TC).
    uint16_t seen_errors_ = 0;
    bool seen_tc_ = false;
    BaudClock clock_;

    // Transmitter: the frame in the shift register and where its line stands.
    TxKind tx_kind_ = TxKind::Idle;
    BaudClock tx_clock_;
    uint64_t tx_k0_ = 0;
    std::vector<Segment> tx_segments_;
    uint32_t tx_end16_ = 0;
    size_t tx_next_ = 0;
    Level tx_level_ = Level::High;
    bool tx_was_enabled_ = false;
    Event tx_event_;

    // Receiver: the frame being sampled, with the input changes since its start edge.
    RxState rx_state_ = RxState::Idle;
    BaudClock rx_clock_;
    uint64_t rx_k1_ = 0;
    bool rx_start_noise_ = false;
    int rx_bits_ = 8;
    bool rx_high_ = false;
    std::vector<std::pair<Ticks, bool>> rx_changes_;
    Event rx_event_;
    Event idle_event_;
    bool idle_armed_ = false;

    uint64_t frames_sent_ = 0, frames_received_ = 0, overruns_ = 0;
};

}  // namespace sim
