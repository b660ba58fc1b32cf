// Rendering of the board's timeline for a person.
#pragma once

#include <string>

#include "trace/timeline.h"

namespace servo_sim {

// One line of the human-readable timeline, or empty for records it does not show.
std::string describe(const sim::TimelineRecord& r);

}  // namespace servo_sim
