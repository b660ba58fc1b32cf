// The ARM back end as servo-sim's module servo-sim-arm.so (see modules.h): the board image on
// Unicorn, for --cpu arm, --elf and --gdb.
#pragma once

#include <memory>
#include <string>

#include "arm/debug_target.h"
#include "arm/image.h"
#include "core/cpu.h"

namespace servo_sim {

struct ArmBackend {
    const char* abi;
    std::shared_ptr<const sim::arm::ArmImage> (*load_image)(const std::string& path, std::string* error);
    sim::CpuFactory (*factory)(const std::shared_ptr<const sim::arm::ArmImage>& image);
    // The debug interface of a core `factory` made.
    sim::arm::DebugTarget* (*debug_target)(sim::Cpu& cpu);
};

inline constexpr const char* kArmBackendSymbol = "servo_sim_arm_backend";
inline constexpr const char* kArmBackendFile = "servo-sim-arm.so";

// The module's table, loaded on first use; null with a message in `error` if it cannot be.
const ArmBackend* load_arm_backend(std::string* error);

}  // namespace servo_sim
