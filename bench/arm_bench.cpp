// The ARM back end: the servo board image over simulated seconds (poll and idle skipping on),
// and a loop nothing can skip, for the instructions executed per wall second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "arm/arm_cpu.h"
#include "arm/image.h"
#include "board/board.h"

namespace {

std::shared_ptr<const sim::arm::ArmImage> image(const std::string& relative) {
    std::string error;
    auto loaded = sim::arm::load_image(std::string(SERVO_BOARD_DIR) + "/" + relative, &error);
    if (!loaded) std::fprintf(stderr, "servo_bench: %s (build the board images first)\n", error.c_str());
    return loaded;
}

// One power-on run of the image; counts the instructions the engine executed.
void run_image(benchmark::State& state, const std::string& relative, sim::Ticks duration, bool crystal) {
    const auto img = image(relative);
    if (!img) {
        state.SkipWithError("no board image");
        return;
    }
    uint64_t instructions = 0;
    for (auto _ : state) {
        sim::BoardConfig config;
        config.crystal.present = crystal;
        sim::Board board(sim::arm::ArmCpu::factory(img), config);
        board.run(duration);
        instructions += dynamic_cast<sim::arm::ArmCpu&>(board.cpu()).instructions();
    }
    const double seconds = sim::to_seconds(duration);
    state.counters["sim_s_per_wall_s"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["instr_per_s"] = benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}

void BM_ArmServoImage(benchmark::State& state) {
    run_image(state, "servo.elf", sim::seconds(static_cast<double>(state.range(0))), true);
}
BENCHMARK(BM_ArmServoImage)->ArgNames({"seconds"})->Arg(1000)->Unit(benchmark::kMillisecond);

// 2 simulated seconds at the reset clock (8 MHz): 16 million cycles of straight-line work.
void BM_ArmUnskippableLoop(benchmark::State& state) { run_image(state, "arm-tests/spin.elf", sim::seconds(2), true); }
BENCHMARK(BM_ArmUnskippableLoop)->Unit(benchmark::kMillisecond);

}  // namespace

// The servo image without its crystal over the stretch QEMU executed (see sweep_bench.cpp).
void register_arm_stretch(sim::Ticks duration) {
    benchmark::RegisterBenchmark("BM_ArmNoCrystalStretch", [duration](benchmark::State& state) {
        run_image(state, "servo.elf", duration, false);
    })->Unit(benchmark::kMillisecond);
}
