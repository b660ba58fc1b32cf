// Independent watchdog: a 12-bit down-counter on the LSI through a prescaler, commanded through
// its key register. Once started only a reset stops it; reaching the end of its count resets the
// device. The counter is computed from time; the expiry is its only event.
#pragma once

#include "core/register_bank.h"
#include "core/scheduler.h"
#include "core/wire.h"
#include "periph/rcc.h"

namespace sim {

class IndependentWatchdog : public BankedPeripheral {
public:
    static constexpr uint32_t kBase = 0x40003000u;

    static constexpr uint32_t kKeyAccess = 0x5555u;
    static constexpr uint32_t kKeyReload = 0xAAAAu;
    static constexpr uint32_t kKeyStart = 0xCCCCu;
    static constexpr uint32_t kSrPvu = 1u << 0;
    static constexpr uint32_t kSrRvu = 1u << 1;
    // A prescaler or reload write reaches the LSI domain after this many LSI periods (RM0008:
    // "up to 5 RC 40 kHz cycles"); PVU or RVU reads 1 until then, the register reads its old
    // value, and a further write to it is ignored ("can be updated only when PVU is reset").
    static constexpr uint64_t kUpdateLsiCycles = 5;

    IndependentWatchdog(Scheduler& scheduler, Rcc& rcc);

    void reset() override;
    Ticks stable_until(uint32_t offset) override;

    // The device reset the watchdog asks for when its count runs out; the board's does not
    // return. Without one the watchdog only stops.
    Wire<> reset_request;

    bool running() const { return running_; }
    bool access_open() const { return access_open_; }
    uint32_t prescaler_code() const { return pr_; }
    uint32_t reload() const { return rlr_; }
    // The down-counter now (the reload value until the LSI runs).
    uint32_t counter() const;
    // When the running count runs out, kNever when stopped.
    Ticks expires_at() const { return expire_event_.scheduled() ? expire_event_.when() : kNever; }
    // One count with the prescaler in force: 4 x 2^PR LSI periods, codes 6 and 7 both /256.
    Ticks count_period() const;

private:
    struct R {
        enum : uint8_t { KR, PR, RLR, SR };
    };
    uint32_t register_value(int r) const override;
    void register_written(int r, const RegisterBank::WriteResult& w) override;
    void write_key(uint32_t key);
    // Takes a PR or RLR write when the access is open and no update of it is in progress.
    bool accepts(uint32_t update_flag) const;

    // Reloads the counter from RLR at `at`; the prescaler starts a fresh count then.
    void load_counter(Ticks at);
    // When counting from the last load starts: at the load, or once the LSI is ready.
    Ticks count_origin() const;
    void schedule_expiry();
    void expire(Ticks at);
    // When an update written at `written_at` reaches the LSI domain (kNever while the LSI is off).
    Ticks update_done(Ticks written_at) const;
    uint32_t status(Ticks t) const;

    Scheduler& scheduler_;
    Rcc& rcc_;
    Event expire_event_;

    bool access_open_ = false;
    bool running_ = false;
    uint32_t pr_ = 0;
    uint32_t rlr_ = 0xFFF;
    uint32_t loaded_count_ = 0xFFF;  // counter value at the last load
    Ticks loaded_at_ = 0;
    Ticks pr_written_at_ = kNever;
    Ticks rlr_written_at_ = kNever;
    uint32_t pr_before_ = 0;  // what PR and RLR read while their update is in progress
    uint32_t rlr_before_ = 0xFFF;
};

}  // namespace sim
