// Checks on what the board does, for a run that passes or fails: event patterns matched against
// the timeline records as they come (the same records as the JSON events), whichever CPU runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/time.h"
#include "trace/timeline.h"

namespace servo_sim {

// A field's wanted value, a JSON value as written: a number (with an optional tolerance), a
// string, or true/false.
struct WantedValue {
    std::variant<double, std::string, bool> value;
    double tolerance = 0;
    std::string text;  // as written
};

struct FieldCondition {
    std::string key;
    WantedValue wanted;
};

// KIND FIELD=VALUE ... [@T | @T1..T2]: an event of that kind with those fields, at or before T
// or inside [T1, T2] (any time without a window).
struct Pattern {
    std::string kind;
    std::vector<FieldCondition> fields;
    sim::Ticks from = 0;
    sim::Ticks to = sim::kNever;  // inclusive
    bool windowed = false;
    std::string text;  // as written, for messages
};

std::optional<Pattern> parse_pattern(std::string_view text, std::string* error);
// A moment of the run in seconds, 0 or more.
std::optional<sim::Ticks> parse_time_point(std::string_view text, std::string* error);

// Fields of `r` that differ from the pattern's (the kind and the window are not looked at).
int mismatches(const Pattern& p, const sim::TimelineRecord& r);
bool in_window(const Pattern& p, sim::Ticks at);

enum class CheckKind { expect, forbid, until, wait_for };
const char* check_name(CheckKind kind);  // as written: expect, forbid, until, wait-for

// One check and, once decided, its outcome.
struct Check {
    enum class State { open, passed, failed };
    CheckKind kind = CheckKind::expect;
    Pattern pattern;
    std::string origin;       // where it was written: "--expect", "scenario.yaml:12"
    sim::Ticks armed_at = 0;  // it sees the records from then on
    State state = State::open;
    sim::Ticks decided_at = 0;
    std::optional<sim::TimelineRecord> match;    // the first record that matched in the window
    std::optional<sim::TimelineRecord> nearest;  // of the pattern's kind, the closest to matching
    int nearest_mismatches = 0;
};

// The checks of a run. Records come in time order; every check is decided by the run's end.
class Checks {
public:
    // Adds a check; returns its index. Checks added during the run see the records from `armed_at` on.
    size_t add(CheckKind kind, Pattern pattern, std::string origin, sim::Ticks armed_at = 0);
    const Check& operator[](size_t i) const { return checks_[i]; }
    size_t size() const { return checks_.size(); }

    // Looks at one record. Returns true when an `until` check matched it: the run should end.
    bool observe(const sim::TimelineRecord& r);
    // A wait-for whose time ran out: it fails at `at`.
    void time_out(size_t index, sim::Ticks at);
    // The run ended at `end`: open expectations fail, open forbids pass.
    void finish(sim::Ticks end);

    bool fault_seen() const { return fault_seen_; }
    std::optional<sim::Ticks> ended_by_until() const { return until_at_; }
    // 0 every check passed, 1 one failed, 3 the image faulted.
    int exit_status() const;

    // The reasons of the failed checks, one line each, in the order they were decided.
    std::vector<std::string> failure_messages() const;
    // An `expect` record per decided check (an until only when it ended the run), in the order
    // decided.
    std::vector<sim::TimelineRecord> outcome_records() const;

private:
    std::vector<Check> checks_;
    bool finished_ = false;
    bool fault_seen_ = false;
    std::optional<sim::Ticks> until_at_;
};

// Why a decided check failed, naming it and the nearest matching event.
std::string failure_message(const Check& c);

}  // namespace servo_sim
