// Renderings of the board's records (core/records.h) for tools.
#pragma once

#include <string>

#include "core/records.h"

namespace sim {

// JSON Lines rendering of one record: {"t":1.234567890,"event":"kind",...}.
std::string to_json(const TimelineRecord& r);
// The same appended to `out`, whose capacity a caller reuses from record to record.
void append_json(std::string& out, const TimelineRecord& r);

// Exactly what printf's "%.*f" gives for `value` with `precision` decimals, written at `out`
// (kFixedTextMax bytes) without a terminating zero; returns the end. Precisions 1 to 3 of
// values the timeline shows take an integer path, the others the standard library's.
inline constexpr size_t kFixedTextMax = 400;
char* put_fixed(char* out, double value, int precision);
// Exactly what printf's "%.9g" gives (the JSON numbers), the same way: an integer path for the
// usual magnitudes, the standard library's for the others.
char* put_general_9(char* out, double value);

}  // namespace sim
