/*
 * Drives the core models from a test by moving virtual time and accessing registers over the bus.
 * run_until() jumps from one scheduled event to the next through run_to(), and clock_72mhz() uses
 * it to wait for each ready flag.
 */
#include "model_rig.h"

#include <gtest/gtest.h>

namespace test_support {

namespace {
constexpr uint32_t kRccCr = sim::Rcc::kBase + 0x00, kRccCfgr = sim::Rcc::kBase + 0x04;
constexpr uint32_t kHseOn = 1u << 16, kHseRdy = 1u << 17, kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr uint32_t kPllSrcHse = 1u << 16, kPllMul9 = 7u << 18, kPpre1Div2 = 4u << 8;
constexpr uint32_t kSwPll = 2u, kSwsMask = 0xCu, kSwsPll = 8u;
}  // namespace

ModelRig::ModelRig(const sim::CrystalConfig& crystal) : rcc(scheduler, crystal) {
    for (sim::Peripheral* model : {static_cast<sim::Peripheral*>(&nvic), static_cast<sim::Peripheral*>(&scb),
                                   static_cast<sim::Peripheral*>(&rcc)})
        attach(*model);
    // Carries each RCC clock change over to the CPU's HCLK.
    rcc.clocks_changed.connect([this] { cpu.set_hclk(rcc.clocks().hclk); });
}

// Only the pointer is kept, so the model must still exist whenever reset() runs.
void ModelRig::attach(sim::Peripheral& model) {
    bus.attach(model);
    models_.push_back(&model);
}

void ModelRig::reset() {
    for (sim::Peripheral* model : models_) model->reset();
}

void ModelRig::run_to(sim::Ticks t) {
    scheduler.advance_to(t);
    scheduler.run_due();
}

void ModelRig::run_until(const std::function<bool()>& done) {
    // The bound of 100 events ends the wait when models keep scheduling but `done` never holds.
    for (int i = 0; i < 100 && !done(); ++i) {
        const sim::Ticks next = scheduler.next_time();
        ASSERT_NE(next, sim::kNever) << "nothing left to wait for";
        run_to(next);
    }
    ASSERT_TRUE(done());
}

void ModelRig::clock_72mhz() {
    write(kRccCr, read(kRccCr) | kHseOn);
    run_until([&] { return (read(kRccCr) & kHseRdy) != 0; });
    // Leaves the clock switch bits at zero, so the PLL is configured before it is enabled and
    // selected only once ready.
    write(kRccCfgr, kPllSrcHse | kPllMul9 | kPpre1Div2);
    write(kRccCr, read(kRccCr) | kPllOn);
    run_until([&] { return (read(kRccCr) & kPllRdy) != 0; });
    write(kRccCfgr, read(kRccCfgr) | kSwPll);
    run_until([&] { return (read(kRccCfgr) & kSwsMask) == kSwsPll; });
    ASSERT_EQ(rcc.clocks().sysclk.hz(), 72'000'000u);
    ASSERT_EQ(rcc.clocks().tim_pclk1.hz(), 72'000'000u);
}

}  // namespace test_support
