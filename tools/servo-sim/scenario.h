// Scenario files: a YAML list of steps in time order (press and release a key, type serial text,
// wait for an event, expect or forbid events) with the run options they need, and the runner
// that plays them on the board through the same inputs as --press and --serial-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "expect.h"

namespace sim {
class Board;
struct TimelineRecord;
}  // namespace sim

namespace servo_sim {

struct Step {
    enum class Action { press, release, type, wait_for, expect, forbid };
    Action action = Action::press;
    std::string where;  // FILE:LINE, for messages
    // When: `at` seconds from the start, or `after` seconds from the step before (or from the
    // event a wait-for waited for).
    std::optional<sim::Ticks> at;
    sim::Ticks after = 0;
    std::string key;                   // press, release
    std::optional<sim::Ticks> bounce;  // press, release
    std::string text;                  // type: the bytes
    Pattern pattern;                   // wait-for, expect, forbid
    std::optional<sim::Ticks> within;  // expect, forbid: window from the step; wait-for: time-out
};

struct Scenario {
    std::optional<std::string> app;
    std::optional<std::string> image;  // an ARM image's path, relative to the current directory
    std::optional<std::string> cpu;    // the back end: host or arm
    std::optional<sim::Ticks> duration;
    std::optional<uint32_t> baud;
    std::optional<sim::Ticks> bounce;
    bool crystal = true;
    std::vector<Step> steps;
};

struct ScenarioLoad {
    std::optional<Scenario> scenario;
    std::string error;  // "FILE:LINE:COLUMN: what is wrong"
};

// Reads and checks a scenario file; an image's path is taken relative to the file.
ScenarioLoad load_scenario(const std::string& path);

struct Options;
// Takes the scenario's run options where the command line gives none. Returns what stops the
// scenario from running here, or nothing.
std::string apply_run_options(const Scenario& s, Options& o);

// Plays a scenario's steps on a board as virtual time passes: stimuli are scheduled as soon as
// their time is known, and a wait-for holds the steps after it until its event or its time-out.
class ScenarioRunner {
public:
    ScenarioRunner(sim::Board& board, Checks& checks, std::vector<Step> steps, sim::Ticks default_bounce);
    // Schedules the steps up to the first wait-for; call before the run.
    void start();
    // Every timeline record, after the checks have seen it.
    void observe(const sim::TimelineRecord& r);

private:
    void advance(sim::Ticks base);
    void apply(const Step& step, sim::Ticks at);

    sim::Board& board_;
    Checks& checks_;
    std::vector<Step> steps_;
    sim::Ticks default_bounce_;
    size_t next_ = 0;
    std::optional<size_t> waiting_;  // the wait-for check the steps wait on
    uint64_t wait_serial_ = 0;       // tells a stale time-out from the current one
};

}  // namespace servo_sim
