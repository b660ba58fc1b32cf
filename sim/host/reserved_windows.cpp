#include "reserved_windows.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace sim {

void reserve_device_windows() {
    static bool reserved = false;
    if (reserved) return;
    reserved = true;
    struct Window {
        uintptr_t base;
        size_t size;
    };
    const Window windows[] = {
        {0x20000000u, 64u << 20},  // SRAM and its bit-band alias
        {0x40000000u, 64u << 20},  // peripherals and their bit-band alias
        {0xE0000000u, 1u << 20},   // private peripheral bus: SysTick, NVIC, SCB
    };
    for (const Window& w : windows) {
        void* p = mmap(reinterpret_cast<void*>(w.base), w.size, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) != w.base) {
            // Not fatal: proxies never touch this memory; only the safety net is missing.
            std::fprintf(stderr, "servo-sim: note: could not reserve 0x%08lx (errno %d)\n",
                         static_cast<unsigned long>(w.base), errno);
            if (p != MAP_FAILED) munmap(p, w.size);
        }
    }
}

}  // namespace sim
