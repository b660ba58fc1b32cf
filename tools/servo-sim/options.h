// Command line of servo-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"

namespace servo_sim {

// A key press given on the command line: KEY@SECONDS[+HOLD].
struct KeyPress {
    std::string key;  // PA0, PA13 or PA15
    sim::Ticks at = 0;
    std::optional<sim::Ticks> hold;  // none: held to the end of the run
};

struct Options {
    sim::Ticks duration = sim::seconds(4.0);
    bool duration_given = false;
    std::string vcd_path;
    bool crystal = true;
    bool json = false;
    std::string app = "servo";
    std::vector<KeyPress> presses;
    sim::Ticks bounce = 0;  // contact bounce of every press and release
    // Bytes the serial terminal types, from `serial_at` on, at `baud` (its rate both ways).
    std::string serial_in;
    sim::Ticks serial_at = sim::millis(10);  // the console is open by then, with or without the crystal
    uint32_t baud = 9600;
    // A pseudo-terminal bridged to the serial line; the run keeps pace with wall time.
    bool pty = false;
    bool help = false;
};

struct ParseResult {
    std::optional<Options> options;  // empty on error
    std::string error;               // one line, for stderr
};

ParseResult parse_options(const std::vector<std::string>& args);
std::string usage();
// The one-line reminder printed after an error.
std::string usage_line();

// Parses a duration in seconds: finite, positive and representable in virtual time.
std::optional<sim::Ticks> parse_seconds(const std::string& text, std::string* error);
// Parses KEY@SECONDS[+HOLD].
std::optional<KeyPress> parse_press(const std::string& text, std::string* error);
// Turns the escapes \r \n \t \\ and \xHH of serial input into their bytes.
std::optional<std::string> parse_serial_text(const std::string& text, std::string* error);
// Parses a baud rate: a whole number from 1 to kMaxBaud.
std::optional<uint32_t> parse_baud(const std::string& text, std::string* error);
// The USART's fastest rate at 72 MHz (16 times oversampling).
inline constexpr uint32_t kMaxBaud = 4500000;

}  // namespace servo_sim
