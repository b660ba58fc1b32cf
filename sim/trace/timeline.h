// Renderings of the board's records (core/records.h) for tools.
#pragma once

#include <string>

#include "core/records.h"

namespace sim {

// JSON Lines rendering of one record: {"t":1.234567890,"event":"kind",...}.
std::string to_json(const TimelineRecord& r);
// The same appended to `out`, whose capacity a caller reuses from record to record.
void append_json(std::string& out, const TimelineRecord& r);

}  // namespace sim
