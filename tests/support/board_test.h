// Fixture and helpers for tests that run firmware on the simulated board.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "board/board.h"

extern "C" const firmware_image firmware_image_fw_servo_open;

namespace test_support {

// A fresh board per test, running the servo image whose symbols the test can call. Any access
// to a register no model implements fails the test unless the test allows it.
class BoardTest : public ::testing::Test {
protected:
    sim::Board& make_board(sim::BoardConfig config = {}, const firmware_image& image = firmware_image_fw_servo_open);
    sim::Board& board() { return *board_; }
    void allow_unmodelled_accesses() { allow_unmodelled_ = true; }
    void TearDown() override;
    // The device resets recorded so far.
    std::vector<sim::TimelineRecord> resets() { return board().timeline().of_kind("reset"); }
    // Times of the changes of a pin's level after `from`.
    std::vector<sim::Ticks> changes_of(const char* pin, sim::Ticks from) {
        std::vector<sim::Ticks> out;
        for (const auto& c : board().pin(pin).signal().history())
            if (c.at > from) out.push_back(c.at);
        return out;
    }

    std::unique_ptr<sim::Board> board_;
    bool allow_unmodelled_ = false;
};

// What the applications' main does first, as firmware code (inside Board::call): SystemInit's
// 72 MHz clock tree and the delay service on it.
void clock_72mhz();

// An application image by name (servo, and the examples); fails the test when absent.
const firmware_image& app_image(const char* name);

// High pulses of a signal between two times: rise time and fall time of each complete pulse.
struct Pulse {
    sim::Ticks rise;
    sim::Ticks fall;
    sim::Ticks width() const { return fall - rise; }
};
std::vector<Pulse> high_pulses(const sim::Signal& s, sim::Ticks from, sim::Ticks to);

// Every value written to a register, with its time.
struct WriteLog {
    struct Entry {
        sim::Ticks at;
        uint32_t value;
    };
    std::vector<Entry> entries;
    void attach(sim::Board& board, uint32_t address);
    std::vector<uint32_t> values() const;
};

}  // namespace test_support
