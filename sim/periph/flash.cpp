#include "flash.h"

namespace sim {

namespace {
constexpr uint32_t kAcr = 0x00;
constexpr uint32_t kLatency = 7u, kHlfcya = 1u << 3, kPrftbe = 1u << 4, kPrftbs = 1u << 5;
constexpr uint32_t kAcrReset = kPrftbe | kPrftbs;
constexpr uint32_t kCyclesPerAccess = 4;
}  // namespace

FlashInterface::FlashInterface() : Peripheral("FLASH", kBase, 0x400) {}

void FlashInterface::reset() {
    const bool changed = acr_ != kAcrReset;
    acr_ = kAcrReset;
    if (changed && on_change) on_change();
}

uint32_t FlashInterface::cycles_per_access() const {
    return prefetch_enabled() ? kCyclesPerAccess : kCyclesPerAccess + latency();
}

uint32_t FlashInterface::required_latency(uint64_t sysclk_hz) {
    if (sysclk_hz <= 24000000) return 0;
    if (sysclk_hz <= 48000000) return 1;
    return 2;
}

void FlashInterface::set_sysclk(uint64_t hz) {
    const bool was_sufficient = wait_states_sufficient();
    sysclk_ = hz;
    check_wait_states(was_sufficient);
}

void FlashInterface::check_wait_states(bool was_sufficient) const {
    if (was_sufficient && !wait_states_sufficient() && on_too_few_wait_states)
        on_too_few_wait_states(sysclk_, latency());
}

uint32_t FlashInterface::read(uint32_t offset, uint32_t size) {
    if ((offset & ~3u) != kAcr) return unmodelled(offset, size, false);
    const uint32_t v = acr_ >> ((offset & 3u) * 8u);
    return size == 4 ? v : v & (size == 2 ? 0xFFFFu : 0xFFu);
}

void FlashInterface::write(uint32_t offset, uint32_t value, uint32_t size) {
    if ((offset & ~3u) != kAcr) {
        unmodelled(offset, size, true, value);
        return;
    }
    uint32_t v = merge_lane(acr_, offset, value, size) & (kLatency | kHlfcya | kPrftbe);
    if (v & kPrftbe) v |= kPrftbs;  // the buffer's status follows its enable
    if (v == acr_) return;
    const bool was_sufficient = wait_states_sufficient();
    acr_ = v;
    check_wait_states(was_sufficient);
    if (on_change) on_change();
}

Ticks FlashInterface::stable_until(uint32_t offset) {
    (void)offset;
    return kNever;  // only accesses change ACR
}

}  // namespace sim
