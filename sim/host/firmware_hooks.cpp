// The host side of the firmware's link-level interface: register accesses, the endless-loop
// primitive and the runtime start-up all reach the active board. Its SysTick is known by its
// class, so that a delay's accesses reach the timer's own functions.
#include <cstdint>

#include "board/board.h"
#include "core/regs_hooks.h"

extern "C" uint32_t sim_bus_read(uint32_t address, uint32_t size) {
    return sim::Board::active_host().read<sim::SysTickTimer, &sim::Board::active_systick>(address, size);
}

extern "C" void sim_bus_write(uint32_t address, uint32_t value, uint32_t size) {
    sim::Board::active_host().write<sim::SysTickTimer, &sim::Board::active_systick>(address, value, size);
}

extern "C" void sim_endless_loop(const char* where) { sim::Board::active_host().endless_loop(where); }

extern "C" void sim_core_cycles(uint32_t cycles) { sim::Board::active_host().spend(cycles); }

// The runtime start-up the firmware's Reset_Handler hands over to: restore the RAM image and
// call main, as the board's start-up code does.
extern "C" void __main() { sim::Board::active_host().start_firmware(); }
