#include "pwr.h"

namespace sim {

namespace {
constexpr Access kR = Access::ReadOnly, kW = Access::WriteOnly, kRw = Access::ReadWrite;
constexpr bool kNotModelled = false;

// In Pwr::R order. Stop and Standby need the core's deep sleep, which is not modelled: LPDS and
// PDDS are reported, as is EWUP, which would hand PA0 to the wake-up function. CWUF and CSBF
// clear flags that are never set.
BankLayout pwr_layout() {
    static constexpr RegisterDef layout[] = {
        {0x00, "CR", 0,
         {{"LPDS", 0, 1, kRw, kNotModelled}, {"PDDS", 1, 1, kRw, kNotModelled}, {"CWUF", 2, 1, kW},
          {"CSBF", 3, 1, kW}, {"PVDE", 4, 1}, {"PLS", 5, 3}, {"DBP", 8, 1}}},
        {0x04, "CSR", 0, {{"WUF", 0, 1, kR}, {"SBF", 1, 1, kR}, {"PVDO", 2, 1, kR}, {"EWUP", 8, 1, kRw, kNotModelled}}},
    };
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}
}  // namespace

Pwr::Pwr() : BankedPeripheral("PWR", kBase, 0x400, pwr_layout()) {}

void Pwr::reset() {
    const bool had_access = backup_access();
    BankedPeripheral::reset();
    if (had_access) backup_access_changed(false);
}

void Pwr::register_written(int r, const RegisterBank::WriteResult& w) {
    if (r == R::CR && ((w.old_value ^ reg(R::CR)) & kCrDbp)) backup_access_changed(backup_access());
}

}  // namespace sim
