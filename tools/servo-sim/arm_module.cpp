// The table of servo-sim-arm.so (arm_backend.h).
#include "arm/arm_cpu.h"
#include "arm_backend.h"
#include "modules.h"

namespace {

// Null for a core that is not an ArmCpu.
sim::arm::DebugTarget* debug_target(sim::Cpu& cpu) { return dynamic_cast<sim::arm::ArmCpu*>(&cpu); }

}  // namespace

extern "C" {
// A namespace-scope const is internal in C++; declaring it extern first gives the definition below
// external linkage.
extern __attribute__((visibility("default"))) const servo_sim::ArmBackend servo_sim_arm_backend;
const servo_sim::ArmBackend servo_sim_arm_backend = {SERVO_MODULE_ABI, sim::arm::load_image, sim::arm::ArmCpu::factory,
                                                     debug_target};
}
