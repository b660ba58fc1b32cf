// Rendering of the board's timeline for a person.
#pragma once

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

// The timeline line for serial output that the run ended in the middle of: `last` is the
// serial_tx record of its last byte.
std::string describe_unfinished_line(const sim::TimelineRecord& last);

// Serial text in double quotes, control and non-ASCII bytes escaped (\r, \n, \t, \xHH).
std::string quoted(const std::string& bytes);

}  // namespace servo_sim
