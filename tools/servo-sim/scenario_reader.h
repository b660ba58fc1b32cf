// The scenario reader as servo-sim's module servo-sim-scenario.so (see modules.h): scenario files
// parsed with yaml-cpp and checked, for --scenario.
#pragma once

#include <string>

#include "core/firmware_image.h"
#include "scenario.h"

namespace servo_sim {

// The applications a scenario may name: the program's registry.
struct ScenarioApps {
    const firmware_image* (*find)(const char* name);
    const char* (*names)();
};

struct ScenarioReader {
    const char* abi;
    // load_scenario (scenario.h), with the applications to check `app` against.
    ScenarioLoad (*load)(const std::string& path, const ScenarioApps& apps);
};

inline constexpr const char* kScenarioReaderSymbol = "servo_sim_scenario_reader";
inline constexpr const char* kScenarioReaderFile = "servo-sim-scenario.so";

}  // namespace servo_sim
