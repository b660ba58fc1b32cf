// A picture of a finished run on one time axis: the servo's pulse width and horn angle, the
// LEDs, the keys, device resets, the serial lines, and the waveform of every pin the firmware
// used. Written as SVG, or as PNG through Debian's rsvg-convert.
#pragma once

#include <string>
#include <vector>

#include "core/records.h"
#include "core/signal.h"

namespace sim {
class Board;
}

namespace servo_sim {

// The records a plot draws, gathered as the run goes (the timeline keeps none in long runs).
class PlotLog {
public:
    void add(const sim::TimelineRecord& r);
    const std::vector<sim::TimelineRecord>& records() const { return records_; }
    // Records past this many are left out, and the plot says so.
    static constexpr size_t kMaxRecords = 200000;
    bool truncated() const { return truncated_; }

private:
    std::vector<sim::TimelineRecord> records_;
    bool truncated_ = false;
};

struct PlotInput {
    std::string title;
    sim::Ticks end = 0;  // the time axis runs from 0 to here
    const PlotLog* log = nullptr;
    std::vector<const sim::Signal*> pins;  // with their histories
};

// The servo, serial and LED pins, then every other pin the firmware used.
std::vector<const sim::Signal*> plotted_pins(sim::Board& board);

std::string plot_svg(const PlotInput& input);
// Whether `path` can be written, checked before a run so that a long run is not lost at its end.
bool can_write_plot(const std::string& path, std::string* error);
// Writes `path`: SVG, or PNG when it ends in ".png". False with a message when it cannot.
bool write_plot(const std::string& path, const PlotInput& input, std::string* error);

}  // namespace servo_sim
