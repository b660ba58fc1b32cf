// Where a hobby servo puts its horn for a pulse width: linear from 500 us (0 degrees) to
// 2500 us (180 degrees), the range of a common 180-degree servo, which holds at its end stop
// when the pulse is outside it. The board view and the plot draw the same angle.
#pragma once

#include <algorithm>

namespace servo_sim {

struct ServoHorn {
    static constexpr double kMinPulseUs = 500.0;
    static constexpr double kMaxPulseUs = 2500.0;
    static constexpr double kMinDegrees = 0.0;
    static constexpr double kMaxDegrees = 180.0;

    static bool in_range(double high_us) { return high_us >= kMinPulseUs && high_us <= kMaxPulseUs; }
    static double degrees(double high_us) {
        const double clamped = std::clamp(high_us, kMinPulseUs, kMaxPulseUs);
        return kMinDegrees + (clamped - kMinPulseUs) * (kMaxDegrees - kMinDegrees) / (kMaxPulseUs - kMinPulseUs);
    }
};

}  // namespace servo_sim
