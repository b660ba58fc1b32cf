// The chip's core models in virtual time without firmware, for tests of models at their
// registers: reset, write, let time pass, read. The scheduler, NVIC and SCB, the RCC every model
// takes its clock from, a bus, and the host back end's access points for accesses that cost bus
// time as the firmware's do. A test adds the models it examines with attach().
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/bus.h"
#include "core/host_cpu.h"
#include "core/nvic.h"
#include "core/scheduler.h"
#include "periph/rcc.h"

namespace test_support {

class ModelRig {
public:
    explicit ModelRig(const sim::CrystalConfig& crystal = {});

    // Puts a model on the bus, to be reset with the rig's own.
    void attach(sim::Peripheral& model);
    // Every model back to its reset values (the RCC's reset flags stay, as on the chip).
    void reset();

    // Register accesses by address, at no cost in time.
    uint32_t read(uint32_t address, uint32_t size = 4) { return bus.read(address, size); }
    void write(uint32_t address, uint32_t value, uint32_t size = 4) { bus.write(address, value, size); }

    sim::Ticks now() const { return scheduler.now(); }
    // Virtual time passes to `t`, with every event due by then.
    void run_to(sim::Ticks t);
    void run_for(sim::Ticks d) { run_to(now() + d); }
    // Event by event until `done` holds; fails the test when nothing is left to wait for.
    void run_until(const std::function<bool()>& done);

    // What SystemInit leaves: the crystal, PLL x9 (SYSCLK and HCLK 72 MHz), APB1 at HCLK / 2
    // (TIM3's clock doubled back to 72 MHz), the switch to the PLL, each step awaited.
    void clock_72mhz();

    sim::Scheduler scheduler;
    sim::Diagnostics diagnostics;
    sim::Bus bus{diagnostics};
    sim::Nvic nvic;
    sim::Scb scb{nvic};
    sim::Rcc rcc;
    sim::HostCpu cpu{scheduler, bus, nvic, scb};

private:
    std::vector<sim::Peripheral*> models_;
};

}  // namespace test_support
