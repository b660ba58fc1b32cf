// Cost of simulating the servo sweep: wall time per simulated second, and how it grows with the
// simulated duration (it should follow the number of events, not the number of CPU cycles).
#include <benchmark/benchmark.h>

#include "board/board.h"

namespace {

const firmware_image& servo() { return *servo_find_app("servo"); }

void BM_SweepSimulatedSeconds(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const bool crystal = state.range(1) != 0;
    for (auto _ : state) {
        sim::BoardConfig config;
        config.crystal.present = crystal;
        sim::Board board(servo(), config);
        board.run(sim::seconds(seconds));
        benchmark::DoNotOptimize(board.now());
    }
    state.counters["sim_s_per_wall_s"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SweepSimulatedSeconds)
    ->ArgNames({"seconds", "crystal"})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({10, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
