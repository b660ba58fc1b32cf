#include "time.h"

#include <cinttypes>
#include <cstdio>

namespace sim {

std::string format_time(Ticks t) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64 " s", t / kTicksPerSecond,
                  ticks_to_cycles(t % kTicksPerSecond, 1000000));
    return text;
}

}  // namespace sim
