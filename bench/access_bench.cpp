// Cost of one register access on the host back end, entered as the firmware enters it (the
// register proxies' sim_bus_read and sim_bus_write): the access point, the bus routing and the
// register bank, on registers whose models do nothing more. And the applications whose time is
// spent in such accesses, per simulated second.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "board/board.h"
#include "core/regs_hooks.h"

namespace {

constexpr uint32_t kRccApb2enr = 0x40021018u;
constexpr uint32_t kGpioaCrl = 0x40010800u, kGpioaCrh = 0x40010804u, kGpioaIdr = 0x40010808u;
constexpr uint32_t kAfioEvcr = 0x40010000u, kAfioMapr = 0x40010004u, kAfioExticr1 = 0x40010008u;
constexpr uint32_t kSysTickLoad = 0xE000E014u;

// The bit-band alias word of bit `bit` of the peripheral word at `address`.
constexpr uint32_t alias(uint32_t address, uint32_t bit) { return 0x42000000u + (address - 0x40000000u) * 32u + bit * 4u; }

// Runs `body` in the firmware's context on a board at reset, with GPIOA and AFIO clocked, and
// the pins keeping no history, as in a quiet run of servo-sim.
template <class Body>
void on_board(benchmark::State& state, Body body) {
    sim::Board board(*servo_find_app("servo"));
    for (char port = 'A'; port <= 'E'; ++port)
        for (int n = 0; n < 16; ++n) board.gpio(port).pin(n).signal().set_recording(false);
    board.call([&] {
        sim_bus_write(kRccApb2enr, (1u << 2) | (1u << 0), 4);
        for (auto _ : state) body();
    }, sim::seconds(1e6));
    state.SetItemsProcessed(state.iterations() * 2);
}

// Two registers in turn: the same read twice in a row would be taken for a poll loop.
void BM_ReadRegister(benchmark::State& state) {
    on_board(state, [] {
        benchmark::DoNotOptimize(sim_bus_read(kGpioaCrl, 4));
        benchmark::DoNotOptimize(sim_bus_read(kGpioaCrh, 4));
    });
}
BENCHMARK(BM_ReadRegister);

void BM_ReadAliasBit(benchmark::State& state) {
    on_board(state, [] {
        benchmark::DoNotOptimize(sim_bus_read(alias(kGpioaIdr, 13), 4));
        benchmark::DoNotOptimize(sim_bus_read(alias(kGpioaIdr, 0), 4));
    });
}
BENCHMARK(BM_ReadAliasBit);

void BM_WriteRegister(benchmark::State& state) {
    on_board(state, [] {
        sim_bus_write(kAfioExticr1, 0, 4);
        sim_bus_write(kAfioExticr1, 0, 2);
    });
}
BENCHMARK(BM_WriteRegister);

// A register the bus writes itself (no hook; EVCR's PIN and PORT fields), as a word.
void BM_WritePlainRegister(benchmark::State& state) {
    on_board(state, [] {
        sim_bus_write(kAfioEvcr, 0x05u, 4);
        sim_bus_write(kAfioEvcr, 0x13u, 4);
    });
}
BENCHMARK(BM_WritePlainRegister);

// A core register whose model has a write hook (SysTick LOAD, counter stopped).
void BM_WriteCoreRegister(benchmark::State& state) {
    on_board(state, [] {
        sim_bus_write(kSysTickLoad, 9000u, 4);
        sim_bus_write(kSysTickLoad, 72000u, 4);
    });
}
BENCHMARK(BM_WriteCoreRegister);

// The key scan's debug-port writes: SWJ_CFG to full SWJ and back to off, so that PA13..PA15,
// PB3 and PB4 change hands each time and PA14 and PB4 change level.
void BM_DebugPortHandOver(benchmark::State& state) {
    on_board(state, [] {
        sim_bus_write(kAfioMapr, 0u << 24, 4);
        sim_bus_write(kAfioMapr, 4u << 24, 4);
    });
}
BENCHMARK(BM_DebugPortHandOver);

// Whole applications from power-on, `seconds` of virtual time each.
void BM_Application(benchmark::State& state, const char* app) {
    const sim::Ticks duration = sim::seconds(static_cast<double>(state.range(0)));
    for (auto _ : state) {
        sim::Board board(*servo_find_app(app));
        board.run(duration);
        benchmark::DoNotOptimize(board.now());
    }
    state.counters["sim_s_per_wall_s"] = benchmark::Counter(
        sim::to_seconds(duration) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Application, keys, "keys")->ArgName("seconds")->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Application, iwdg, "iwdg")->ArgName("seconds")->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Application, wwdg, "wwdg")->ArgName("seconds")->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
