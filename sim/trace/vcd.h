// VCD waveform files of board signals, for PulseView, GTKWave and sigrok-cli.
//
// The timescale is 1 ps. A base tick (1/1.152 GHz, 868.06 ps) and a 72 MHz cycle (16 ticks,
// 13888.9 ps) are not whole numbers of picoseconds, so each change time is rounded to the
// nearest picosecond: every edge lands within half a picosecond of its exact time, distinct
// ticks keep distinct stamps, and the order of the edges is kept.
#pragma once

#include <string>
#include <vector>

#include "core/signal.h"
#include "core/time.h"

namespace sim {

// Ticks to picoseconds, rounded to nearest.
uint64_t ticks_to_ps(Ticks t);

// Whether a VCD can be written at `path` (its directory takes a new file, and the path is not a
// directory), so that a run does not find out only at its end.
bool check_writable(const std::string& path, std::string* error);

// Writes one 1-bit wire per signal, named after it, with its level at time 0 and every change up
// to `end`, 'z' for an undriven line. The file appears at `path` only once complete (written
// beside it under a temporary name, then renamed). On failure, returns false with a message.
bool write_vcd(const std::string& path, const std::vector<const Signal*>& signals, Ticks end, std::string* error);

}  // namespace sim
