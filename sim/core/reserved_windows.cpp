#include "reserved_windows.h"

#include <sys/mman.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace sim {

namespace {

// Whether [base, base + size) lies wholly in mappings that allow no access at all. So it does
// under AddressSanitizer, whose shadow gap (PROT_NONE) covers 0xE0000000 on x86-64: there the
// window is taken already, and just as safe.
bool already_inaccessible(uintptr_t base, size_t size) {
    std::ifstream maps("/proc/self/maps");
    const uintptr_t end = base + size;
    uintptr_t covered = base;  // [base, covered) is known to be inaccessible
    std::string line;
    // Each line: "from-to perms offset device inode path", addresses in hex, in address order.
    while (covered < end && std::getline(maps, line)) {
        const char* const last = line.data() + line.size();
        uintptr_t from = 0;
        uintptr_t to = 0;
        auto [dash, e1] = std::from_chars(line.data(), last, from, 16);
        if (e1 != std::errc{} || dash == last || *dash != '-') return false;
        auto [space, e2] = std::from_chars(dash + 1, last, to, 16);
        if (e2 != std::errc{} || last - space < 4) return false;
        if (to <= covered) continue;
        if (from > covered) break;  // a hole
        if (space[1] != '-' || space[2] != '-' || space[3] != '-') break;  // readable, writable or executable
        covered = to;
    }
    return covered >= end;
}

}  // namespace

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
        // NOLINTNEXTLINE(performance-no-int-to-ptr): mmap takes the fixed device address as a pointer
        void* p = mmap(reinterpret_cast<void*>(w.base), w.size, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        const int error = p == MAP_FAILED ? errno : 0;
        if (error == EEXIST && already_inaccessible(w.base, w.size)) continue;
        if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) != w.base) {
            // Not fatal: proxies never touch this memory; only the safety net is missing.
            std::fprintf(stderr, "servo-sim: note: could not reserve 0x%08lx (errno %d)\n",
                         static_cast<unsigned long>(w.base), error);
            if (p != MAP_FAILED) munmap(p, w.size);
        }
    }
}

}  // namespace sim
