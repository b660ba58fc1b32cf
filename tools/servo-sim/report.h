// Rendering of the board's timeline for a person.
#pragma once

#include <cstdint>
#include <string>

#include "trace/timeline.h"

namespace servo_sim {

// One line of the human-readable timeline, or empty for records it does not show. Serial output
// shows once per line, with the record of its LF.
std::string describe(const sim::TimelineRecord& r);
// The same into `out` (cleared first), whose capacity a caller reuses from record to record;
// false for records it does not show.
bool describe(const sim::TimelineRecord& r, std::string& out);
// The same appended to `out`; on false, what it appended is to be dropped.
bool describe_into(const sim::TimelineRecord& r, std::string& out);

// The line of a record a run makes many of (servo, LED, reset, clock tree) written at `p`, which
// has room for kFrequentLineMost bytes: the end, or nullptr where describe_into is to make it
// (another kind, or values wider than the usual columns). No newline, no terminating zero.
inline constexpr size_t kFrequentLineMost = 400;
// The time column of the line last written, for lines of the same microsecond (an LED's
// blinks, a reset and what it does to the pins) to copy.
struct StampColumn {
    uint64_t micros = UINT64_MAX;  // none yet
    char text[16]{};
};
char* put_frequent_line(const sim::TimelineRecord& r, char* p, StampColumn* last = nullptr);

// put_frequent_line for a run's records one after the other, the last time column and the clock
// tree's line kept: a run that resets boots to the same clocks every time, and their line is
// copied while the record's fields stay those it was written from.
class FrequentLines {
public:
    char* put(const sim::TimelineRecord& r, char* p) {
        return sim::is_named(r.kind, "clocks") ? put_clock_tree(r, p) : put_frequent_line(r, p, &stamp_);
    }

private:
    char* put_clock_tree(const sim::TimelineRecord& r, char* p);
    StampColumn stamp_;
    sim::TimelineFields clock_fields_;
    std::string clock_line_;  // empty: none kept
};

// The timeline line for serial output that the run ended in the middle of: `last` is the
// serial_tx record of its last byte.
std::string describe_unfinished_line(const sim::TimelineRecord& last);

// Serial text in double quotes, control and non-ASCII bytes escaped (\r, \n, \t, \xHH).
std::string quoted(const std::string& bytes);

}  // namespace servo_sim
