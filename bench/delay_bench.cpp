// Cost of one SysTick delay on the host back end, in the register accesses the delay service
// makes for one run of the counter, entered as the firmware enters them: LOAD, VAL cleared, the
// counter enabled, CTRL polled until COUNTFLAG (the poll skipped to the crossing), the counter
// stopped, VAL cleared.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "board/board.h"
#include "core/regs_hooks.h"

namespace {

constexpr uint32_t kCtrl = 0xE000E010u, kLoad = 0xE000E014u, kVal = 0xE000E018u;
constexpr uint32_t kEnable = 1u << 0, kCountFlag = 1u << 16;

// `count` ticks of HCLK / 8: after reset HCLK is the 8 MHz internal oscillator, so 1 MHz.
void BM_SysTickDelay(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    sim::Board board(*servo_find_app("servo"));
    board.call([&] {
        for (auto _ : state) {
            sim_bus_write(kLoad, count, 4);
            sim_bus_write(kVal, 0, 4);
            sim_bus_write(kCtrl, kEnable, 4);
            uint32_t ctrl;
            do {
                ctrl = sim_bus_read(kCtrl, 4);
            } while ((ctrl & kEnable) != 0 && (ctrl & kCountFlag) == 0);
            sim_bus_write(kCtrl, 0, 4);
            sim_bus_write(kVal, 0, 4);
            benchmark::DoNotOptimize(ctrl);
        }
    }, sim::seconds(1e9));
}
BENCHMARK(BM_SysTickDelay)->ArgName("ticks")->Arg(10000);

}  // namespace
