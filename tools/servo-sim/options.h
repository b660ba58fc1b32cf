// Command line of servo-sim.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/time.h"

namespace servo_sim {

struct Options {
    sim::Ticks duration = sim::seconds(4.0);
    std::string vcd_path;
    bool crystal = true;
    bool json = false;
    std::string app = "servo";
    bool help = false;
};

struct ParseResult {
    std::optional<Options> options;  // empty on error
    std::string error;               // one line, for stderr
};

ParseResult parse_options(const std::vector<std::string>& args);
std::string usage();

// Parses a duration in seconds: finite, positive and representable in virtual time.
std::optional<sim::Ticks> parse_seconds(const std::string& text, std::string* error);

}  // namespace servo_sim
