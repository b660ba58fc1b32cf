// irq-probe on the board images: the exceptions each one's bring-up enables, at the preemption
// levels of its priority grouping (2: preemption 0..3), as the stack report reads them.
#include <gtest/gtest.h>

#include <string>

#include "support/servo_sim_run.h"

namespace {

using test_support::run_program;

struct Row {
    const char* image;
    const char* enabled;  // exception number: preemption levels
};

TEST(IrqProbe, ReportsTheExceptionsEachImageEnablesAtTheirPreemptionLevels) {
    const Row rows[] = {
        // USART1 (53) at 3 in every image; TIM3 (45) at 0; EXTI0 (22) and EXTI15_10 (56) at 2; WWDG (16) at 2.
        {"servo", "\"enabled\": {\"53\": [3]}"},
        {"timer", "\"enabled\": {\"45\": [0], \"53\": [3]}"},
        {"key-irq", "\"enabled\": {\"22\": [2], \"53\": [3], \"56\": [2]}"},
        {"wwdg", "\"enabled\": {\"16\": [2], \"53\": [3]}"},
    };
    for (const Row& r : rows) {
        const auto o = run_program(IRQ_PROBE_EXE, {std::string(SERVO_BOARD_DIR) + "/" + r.image + ".elf", "0.1"});
        ASSERT_EQ(o.status, 0) << r.image << ": " << o.err;
        EXPECT_NE(o.out.find(r.enabled), std::string::npos) << r.image << ": " << o.out;
        EXPECT_NE(o.out.find("\"prigroup\": [0, 5]"), std::string::npos) << "reset value, then grouping 2: " << o.out;
    }
}

TEST(IrqProbe, RefusesWhatItCannotRun) {
    EXPECT_EQ(run_program(IRQ_PROBE_EXE, {}).status, 2);
    EXPECT_EQ(run_program(IRQ_PROBE_EXE, {"/nonexistent.elf"}).status, 2);
    EXPECT_EQ(run_program(IRQ_PROBE_EXE, {std::string(SERVO_BOARD_DIR) + "/servo.elf", "0"}).status, 2);
}

}  // namespace
