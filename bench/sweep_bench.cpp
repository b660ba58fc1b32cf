// Cost of simulating the servo sweep: wall time per simulated second, and how it grows with the
// simulated duration (it should follow the number of events, not the number of CPU cycles).
//
// --stretch=SECONDS adds a run of the no-crystal sweep over exactly that much virtual time: the
// stretch scripts/bench lets QEMU execute, so that the two wall times compare like for like.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"

namespace {

const firmware_image& servo() { return *servo_find_app("servo"); }

// One power-on run of `duration`. Reports the PA7 edges of a run (the events that dominate the
// sweep) and the CPU cycles it stands for, so that the cost per edge and per cycle can be read off.
void sweep(benchmark::State& state, sim::Ticks duration, bool crystal) {
    uint64_t edges = 0;
    uint64_t cycles = 0;
    for (auto _ : state) {
        sim::BoardConfig config;
        config.crystal.present = crystal;
        sim::Board board(servo(), config);
        uint64_t run_edges = 0;
        board.pin("PA7").signal().changes.connect([&](sim::Ticks, sim::Level) { ++run_edges; });
        board.run(duration);
        benchmark::DoNotOptimize(board.now());
        edges = run_edges;
        cycles = board.cpu().hclk().cycles_in(duration);
    }
    const double seconds = sim::to_seconds(duration);
    state.counters["sim_s_per_wall_s"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["pa7_edges"] = static_cast<double>(edges);
    state.counters["cpu_cycles"] = static_cast<double>(cycles);
}

void BM_SweepSimulatedSeconds(benchmark::State& state) {
    sweep(state, sim::seconds(static_cast<double>(state.range(0))), state.range(1) != 0);
}

BENCHMARK(BM_SweepSimulatedSeconds)
    ->ArgNames({"seconds", "crystal"})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

void register_arm_stretch(sim::Ticks duration);

int main(int argc, char** argv) {
    std::vector<char*> args;
    double stretch = 0;
    for (int i = 0; i < argc; ++i) {
        static const char kStretch[] = "--stretch=";
        if (std::strncmp(argv[i], kStretch, sizeof kStretch - 1) == 0) {
            char* end = nullptr;
            stretch = std::strtod(argv[i] + sizeof kStretch - 1, &end);
            if (end == argv[i] + sizeof kStretch - 1 || *end != '\0' || !(stretch > 0) || stretch > 1e6) {
                std::fprintf(stderr, "servo_bench: --stretch needs a duration in seconds (0 to 1e6], got %s\n",
                             argv[i] + sizeof kStretch - 1);
                return 2;
            }
        } else {
            args.push_back(argv[i]);
        }
    }
    if (stretch > 0) {
        const sim::Ticks duration = sim::seconds(stretch);
        benchmark::RegisterBenchmark("BM_SweepNoCrystalStretch",
                                     [duration](benchmark::State& state) { sweep(state, duration, false); })
            ->Unit(benchmark::kMillisecond);
        register_arm_stretch(duration);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
