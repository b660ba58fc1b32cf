// The functions the firmware's register proxies call (defined by the host glue).
#pragma once

#include <cstdint>

extern "C" uint32_t sim_bus_read(uint32_t address, uint32_t size);
extern "C" void sim_bus_write(uint32_t address, uint32_t value, uint32_t size);
extern "C" [[noreturn]] void sim_endless_loop(const char* where);
extern "C" void sim_core_cycles(uint32_t cycles);
