// Command line of servo-sim.
#pragma once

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
    std::string vcd_path;
    bool crystal = true;
    bool json = false;
    std::string app = "servo";
    std::vector<KeyPress> presses;
    sim::Ticks bounce = 0;  // contact bounce of every press and release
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

}  // namespace servo_sim
