/*
 * Gets the ARM module's exported table through load_module and gives it its type.
 */
#include "arm_backend.h"

#include "modules.h"

namespace servo_sim {

const ArmBackend* load_arm_backend(std::string* error) {
    return static_cast<const ArmBackend*>(load_module(kArmBackendFile, kArmBackendSymbol, "the ARM back end", error));
}

}  // namespace servo_sim
