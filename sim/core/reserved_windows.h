#pragma once

namespace sim {
// Reserves the device address windows (peripherals and their bit-band alias, SRAM and its alias,
// the core's private bus) as inaccessible host memory, so that a register touched without its
// proxy faults at once with the device address instead of reading host memory. Idempotent.
void reserve_device_windows();
}  // namespace sim
