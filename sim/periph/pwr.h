// Power control: the backup-domain write access (DBP) the RCC's BDCR depends on, the low-power
// mode selection and the voltage detector's configuration. The supply is a steady 3.3 V: the
// detector's output PVDO stays 0 (above every threshold), and the device never enters Stop or
// Standby, so the wake-up and standby flags are never set.
#pragma once

#include "core/register_bank.h"
#include "core/wire.h"

namespace sim {

class Pwr : public BankedPeripheral {
public:
    static constexpr uint32_t kBase = 0x40007000u;
    static constexpr uint32_t kCrDbp = 1u << 8;

    Pwr();
    void reset() override;

    // DBP: the backup domain (RCC_BDCR, the backup registers, the RTC) accepts writes.
    bool backup_access() const { return (reg(R::CR) & kCrDbp) != 0; }
    // DBP's level, at every change (a write, a reset).
    Wire<bool> backup_access_changed;

    Ticks stable_until(uint32_t offset) override {
        (void)offset;
        return kNever;  // nothing changes but by a write
    }

private:
    struct R {
        enum : uint8_t { CR, CSR };
    };
    void register_written(int r, const RegisterBank::WriteResult& w) override;
};

}  // namespace sim
