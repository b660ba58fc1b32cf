// One run of servo-sim: the board built from the options, driven, shown and summarised.
#pragma once

#include <string>

#include "options.h"

namespace servo_sim {

// Runs the board as the options say; returns the exit status.
int run(const Options& options);

// Writes `text` to standard output; the exit status: 0, or 1 (with a message) if it cannot.
int print_or_fail(const std::string& text);

}  // namespace servo_sim
