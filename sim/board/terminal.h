// The serial terminal on the board's console port: it types bytes onto the board's RX pin as real
// 8N1 frames at its own baud rate, and decodes the board's TX pin at that same rate. Its clock is
// its own, so a rate that differs from the board's shows as garbage or framing errors.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/signal.h"
#include "core/scheduler.h"
#include "periph/gpio.h"
#include "core/records.h"

namespace sim {

class SerialTerminal {
public:
    // Drives `board_rx` (idle high from power-on) and listens to `board_tx`.
    SerialTerminal(Scheduler& scheduler, GpioPin& board_rx, GpioPin& board_tx, Timeline& timeline);
    SerialTerminal(const SerialTerminal&) = delete;
    SerialTerminal& operator=(const SerialTerminal&) = delete;

    // Moves the terminal's two wires to other pins (the USART's pins were remapped): the old RX
    // pin is let go, the new one takes the line's level now, frames being typed go on there.
    void move_to(GpioPin& board_rx, GpioPin& board_tx);

    // Both directions. Bytes already queued keep the rate they were queued with.
    void set_baud(uint32_t baud);
    uint32_t baud() const { return baud_; }
    Ticks bit_time() const;
    Ticks frame_time() const { return 10 * bit_time(); }

    // Queues bytes to type: the first starts at `at` (or once the bytes queued before it are out),
    // each next one `gap` of idle line after the stop bit of the one before.
    void type(std::string_view bytes, Ticks at, Ticks gap = 0);
    // When the last queued byte's stop bit ends (now, if nothing is queued).
    Ticks typing_done_at() const;
    struct Typed {
        Ticks start;
        uint8_t byte;
    };
    const std::vector<Typed>& typed() const { return typed_; }

    // What the terminal decoded from the board's TX line.
    struct Received {
        Ticks start;  // falling edge of the start bit
        uint8_t byte;
        bool framing_error;  // stop bit read low
    };
    const std::vector<Received>& received() const { return received_; }
    std::string text() const;
    size_t framing_errors() const;
    void clear_received() { received_.clear(); }
    // The two logs above are kept while recording (the default); long runs switch it off and
    // follow the timeline records instead.
    void set_recording(bool on) { recording_ = on; }

private:
    struct Transition {
        Ticks at;
        Level level;
        int byte;  // >= 0 on the start bit of a typed byte
    };
    void drive_next(Ticks at);
    void tx_line_changed(Ticks at, Level level);
    void decode(Ticks at);
    bool level_at(Ticks t) const;

    Scheduler& scheduler_;
    void hang_on(GpioPin& board_rx, GpioPin& board_tx);

    GpioPin* board_rx_;
    GpioPin* board_tx_ = nullptr;
    Timeline& timeline_;
    int driver_;
    // The driver slot the terminal has on each pin it was ever on, taken once.
    std::vector<std::pair<GpioPin*, int>> drivers_;
    Level rx_level_ = Level::High;  // what the terminal drives onto the board's RX now
    uint32_t baud_ = 9600;

    // Typing: the line's future level changes, in time order.
    std::deque<Transition> pending_;
    Ticks line_free_at_ = 0;
    Event drive_event_;
    std::vector<Typed> typed_;

    // Decoding: the frame being read, with the line's changes since its start edge.
    bool line_high_ = true;
    bool busy_ = false;
    Ticks frame_start_ = 0;
    uint32_t decode_baud_ = 9600;
    std::vector<std::pair<Ticks, bool>> changes_;
    Event decode_event_;
    std::vector<Received> received_;
    bool recording_ = true;
    std::string line_;
};

}  // namespace sim
