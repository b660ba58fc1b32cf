/*
 * Keeps the flash access control register and turns its settings into a cycle cost and reports. A
 * write that alters ACR runs through the rule check, then the wait-state check, then the change
 * signal, in that order. A new system clock goes through the same wait-state check.
 */
#include "flash.h"

namespace sim {

namespace {
constexpr uint32_t kHlfcya = 1u << 3, kPrftbe = 1u << 4, kPrftbs = 1u << 5;
constexpr uint32_t kCyclesPerAccess = 4;

// Only the access control register: programming, the lock and the option bytes are not
// modelled, so their offsets report every access.
BankLayout flash_layout() {
    static constexpr RegisterDef layout[] = {
        {0x00, "ACR", kPrftbe | kPrftbs,
         {{"LATENCY", 0, 3}, {"HLFCYA", 3, 1}, {"PRFTBE", 4, 1}, {"PRFTBS", 5, 1, Access::ReadOnly}}},
    };
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}
}  // namespace

FlashInterface::FlashInterface() : BankedPeripheral("FLASH", kBase, 0x400, flash_layout()) {
    set_hooks(0, kWriteHook);  // ACR reads are its stored value
}

void FlashInterface::reset() {
    // Taken first, as the bank's reset overwrites ACR; the clocks keep their values.
    const uint32_t old_acr = acr();
    BankedPeripheral::reset();
    if (acr() != old_acr) changed();
}

// With LATENCY 2 an access costs 6 cycles without prefetch and 4 with it.
uint32_t FlashInterface::cycles_per_access() const {
    return prefetch_enabled() ? kCyclesPerAccess : kCyclesPerAccess + latency();
}

uint32_t FlashInterface::required_latency(uint64_t sysclk_hz) {
    if (sysclk_hz <= 24000000) return 0;
    if (sysclk_hz <= 48000000) return 1;
    return 2;
}

void FlashInterface::set_sysclk(uint64_t hz) {
    // Judged before the clock moves, so only the step from enough to too few is reported: at
    // LATENCY 0, 8 to 72 MHz reports, 72 to 64 MHz does not.
    const bool was_sufficient = wait_states_sufficient();
    sysclk_ = hz;
    check_wait_states(was_sufficient);
}

void FlashInterface::check_wait_states(bool was_sufficient) {
    if (was_sufficient && !wait_states_sufficient()) too_few_wait_states(sysclk_, latency());
}

void FlashInterface::register_written(int r, const RegisterBank::WriteResult& w) {
    (void)r;
    // The buffer's status follows its enable.
    reg(0) = (acr() & ~kPrftbs) | ((acr() & kPrftbe) ? kPrftbs : 0);
    if (acr() == w.old_value) return;
    check_rules(w.old_value);
    // ACR already holds the new value, so the earlier latency must come from the old one.
    const uint32_t latency_before = w.old_value & 7u;
    const bool was_sufficient = latency_before >= required_latency(sysclk_);
    check_wait_states(was_sufficient);
    changed();
}

void FlashInterface::check_rules(uint32_t old_acr) {
    // Without a listener the message strings are never built.
    if (!forbidden_change.connected()) return;
    const uint64_t mhz = sysclk_ / 1000000;
    if (((old_acr ^ acr()) & kPrftbe) && (sysclk_ >= 24000000 || hclk_ != sysclk_))
        forbidden_change("prefetch buffer switched " + std::string(prefetch_enabled() ? "on" : "off") +
                            " with SYSCLK " + std::to_string(mhz) + " MHz and HCLK " + std::to_string(hclk_ / 1000000) +
                            " MHz: only below 24 MHz with HCLK = SYSCLK");
    // Only switching HLFCYA on counts; exactly 8 MHz passes.
    if ((acr() & ~old_acr & kHlfcya) && sysclk_ > 8000000)
        forbidden_change("half-cycle flash access enabled with SYSCLK " + std::to_string(mhz) +
                            " MHz: only with a clock of 8 MHz or less, not the PLL");
}

Ticks FlashInterface::stable_until(uint32_t offset) {
    (void)offset;
    return kNever;  // only accesses change ACR
}

}  // namespace sim
