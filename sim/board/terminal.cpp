#include "terminal.h"

#include <algorithm>

namespace sim {

namespace {
// Edge n of a frame that starts at 0: n bit times at `baud`, exact for rates that divide the base.
Ticks bit_edge(uint64_t n, uint32_t baud) { return cycles_to_ticks(n, baud); }
// Middle of bit n (0 is the start bit).
Ticks bit_middle(uint64_t n, uint32_t baud) { return cycles_to_ticks(2 * n + 1, 2ull * baud); }
}  // namespace

SerialTerminal::SerialTerminal(Scheduler& scheduler, GpioPin& board_rx, GpioPin& board_tx, Timeline& timeline)
    : scheduler_(scheduler),
      board_rx_(&board_rx),
      timeline_(timeline),
      driver_(0),
      drive_event_([this](Ticks at) { drive_next(at); }),
      decode_event_([this](Ticks at) { decode(at); }) {
    // A connected terminal holds its transmit line at the idle level.
    line_high_ = board_tx.level() != Level::Low;
    hang_on(board_rx, board_tx);
}

void SerialTerminal::hang_on(GpioPin& board_rx, GpioPin& board_tx) {
    board_rx_ = &board_rx;
    board_tx_ = &board_tx;
    const auto known = std::find_if(drivers_.begin(), drivers_.end(), [&](const auto& d) { return d.first == &board_rx; });
    driver_ = known != drivers_.end() ? known->second : drivers_.emplace_back(&board_rx, board_rx.add_external_driver()).second;
    board_rx.set_external(driver_, scheduler_.now(), rx_level_);
    board_tx.signal().changes.connect<&SerialTerminal::tx_line_changed>(*this);
    tx_line_changed(scheduler_.now(), board_tx.level());
}

void SerialTerminal::move_to(GpioPin& board_rx, GpioPin& board_tx) {
    if (&board_rx == board_rx_ && &board_tx == board_tx_) return;
    board_rx_->set_external(driver_, scheduler_.now(), std::nullopt);
    board_tx_->signal().changes.disconnect(this);
    hang_on(board_rx, board_tx);
}

void SerialTerminal::set_baud(uint32_t baud) {
    if (baud != 0) baud_ = baud;
}

Ticks SerialTerminal::bit_time() const { return bit_edge(1, baud_); }

Ticks SerialTerminal::typing_done_at() const { return std::max(line_free_at_, scheduler_.now()); }

// ---- typing ----

void SerialTerminal::type(std::string_view bytes, Ticks at, Ticks gap) {
    Ticks start = std::max({at, line_free_at_, scheduler_.now()});
    for (const char c : bytes) {
        const uint8_t byte = static_cast<uint8_t>(c);
        // Start bit, 8 data bits LSB first, stop bit; only level changes are queued.
        Level level = Level::High;
        for (int bit = 0; bit < 10; ++bit) {
            const Level next = bit == 0 ? Level::Low : bit == 9 ? Level::High : ((byte >> (bit - 1)) & 1u) ? Level::High : Level::Low;
            if (next != level) {
                pending_.push_back({start + bit_edge(static_cast<uint64_t>(bit), baud_), next, bit == 0 ? byte : -1});
                level = next;
            }
        }
        start += bit_edge(10, baud_) + gap;
        line_free_at_ = start - gap;
    }
    if (!pending_.empty()) scheduler_.schedule(drive_event_, pending_.front().at);
}

void SerialTerminal::drive_next(Ticks at) {
    while (!pending_.empty() && pending_.front().at <= at) {
        const Transition t = pending_.front();
        pending_.pop_front();
        if (t.byte >= 0) {
            if (recording_) typed_.push_back({t.at, static_cast<uint8_t>(t.byte)});
            if (timeline_.wants("serial_rx"))
                timeline_.add({t.at, "serial_rx", {{"byte", static_cast<int64_t>(t.byte)}}});
        }
        rx_level_ = t.level;
        board_rx_->set_external(driver_, t.at, t.level);
    }
    if (!pending_.empty()) scheduler_.schedule(drive_event_, pending_.front().at);
}

// ---- decoding the board's transmit line ----

void SerialTerminal::tx_line_changed(Ticks at, Level level) {
    // An undriven line reads as idle, as through the terminal's own pull-up.
    const bool high = level != Level::Low;
    if (high == line_high_) return;
    line_high_ = high;
    if (busy_) {
        changes_.push_back({at, high});
        return;
    }
    if (high) return;
    busy_ = true;
    frame_start_ = at;
    decode_baud_ = baud_;
    changes_.clear();
    changes_.push_back({at, false});
    scheduler_.schedule(decode_event_, at + bit_middle(9, decode_baud_));
}

bool SerialTerminal::level_at(Ticks t) const {
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it)
        if (it->first <= t) return it->second;
    return false;
}

void SerialTerminal::decode(Ticks at) {
    busy_ = false;
    const auto sample = [&](int bit) { return level_at(frame_start_ + bit_middle(static_cast<uint64_t>(bit), decode_baud_)); };
    if (sample(0)) {
        // The line was back up by the middle of the start bit: a glitch, not a frame.
        changes_.clear();
        return;
    }
    uint8_t byte = 0;
    for (int i = 0; i < 8; ++i)
        if (sample(1 + i)) byte |= static_cast<uint8_t>(1u << i);
    const bool framing_error = !sample(9);
    changes_.clear();
    if (recording_) received_.push_back({frame_start_, byte, framing_error});
    line_ += static_cast<char>(byte);
    timeline_.add({at,
                   "serial_tx",
                   {{"byte", static_cast<int64_t>(byte)}, {"text", line_}, {"framing_error", framing_error}}});
    if (byte == '\n') {
        // The line as a user would quote it: without its LF and the CR before it.
        const size_t end = line_.size() >= 2 && line_[line_.size() - 2] == '\r' ? line_.size() - 2 : line_.size() - 1;
        timeline_.add({at, "serial_line", {{"text", line_.substr(0, end)}}});
        line_.clear();
    }
}

std::string SerialTerminal::text() const {
    std::string out;
    for (const auto& r : received_) out += static_cast<char>(r.byte);
    return out;
}

size_t SerialTerminal::framing_errors() const {
    return static_cast<size_t>(std::count_if(received_.begin(), received_.end(), [](const Received& r) { return r.framing_error; }));
}

}  // namespace sim
