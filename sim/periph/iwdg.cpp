/*
 * Derives the watchdog count from elapsed simulated time: a load stores a value and its moment,
 * and the current count is worked out from that pair, the prescaler and the time the LSI became
 * ready. Key, prescaler and reload writes arrive through register_written(); those that alter a
 * running count move the pair and then schedule the expiry again. Prescaler and reload writes also
 * keep the previous value and the write time, from which the status flags, the register readings
 * and the refusal of further writes all follow.
 */
#include "iwdg.h"

#include <algorithm>

namespace sim {

namespace {
// In IndependentWatchdog::R order.
BankLayout iwdg_layout() {
    static constexpr RegisterDef layout[] = {
        {0x00, "KR", 0, {{"KEY", 0, 16, Access::WriteOnly}}},
        {0x04, "PR", 0, {{"PR", 0, 3}}},
        {0x08, "RLR", 0xFFF, {{"RL", 0, 12}}},
        {0x0C, "SR", 0, {{"PVU", 0, 1, Access::ReadOnly}, {"RVU", 1, 1, Access::ReadOnly}}},
    };
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}
}  // namespace

IndependentWatchdog::IndependentWatchdog(Scheduler& scheduler, Rcc& rcc)
    : BankedPeripheral("IWDG", kBase, 0x400, iwdg_layout()),
      scheduler_(scheduler),
      rcc_(rcc),
      expire_event_([this](Ticks at) { expire(at); }) {}

void IndependentWatchdog::reset() {
    // expire() does not check running_, so an event left scheduled here would request a device
    // reset from a stopped watchdog.
    scheduler_.cancel(expire_event_);
    BankedPeripheral::reset();
    access_open_ = false;
    running_ = false;
    pr_ = 0;
    rlr_ = 0xFFF;
    loaded_count_ = 0xFFF;
    loaded_at_ = scheduler_.now();
    pr_written_at_ = kNever;
    rlr_written_at_ = kNever;
    pr_before_ = 0;
    rlr_before_ = 0xFFF;
}

Ticks IndependentWatchdog::count_period() const {
    // PR codes 6 and 7 both divide by 256.
    return rcc_.clocks().lsi.to_ticks(4ull << std::min<uint32_t>(pr_, 6));
}

Ticks IndependentWatchdog::count_origin() const {
    const Ticks ready = rcc_.lsi_ready_time();
    return ready == kNever ? kNever : std::max(loaded_at_, ready);
}

uint32_t IndependentWatchdog::counter() const {
    if (!running_) return loaded_count_;
    const Ticks origin = count_origin();
    const Ticks now = scheduler_.now();
    if (origin == kNever || now < origin) return loaded_count_;
    const uint64_t counts = (now - origin) / count_period();
    // Clamping keeps the unsigned subtraction from wrapping: with 5 loaded and 7 periods elapsed,
    // 5 is subtracted and the count stays at 0.
    return loaded_count_ - static_cast<uint32_t>(std::min<uint64_t>(counts, loaded_count_));
}

void IndependentWatchdog::load_counter(Ticks at) {
    loaded_count_ = rlr_;
    loaded_at_ = at;
    schedule_expiry();
}

void IndependentWatchdog::schedule_expiry() {
    const Ticks origin = count_origin();
    if (!running_ || origin == kNever) {
        scheduler_.cancel(expire_event_);
        return;
    }
    // The reset comes when the count of 0 ends: (RLR + 1) counts after the load, which is the
    // timeout of RM0008's table (0.1 ms for RLR 0 at /4 and 40 kHz).
    scheduler_.schedule(expire_event_, origin + (static_cast<Ticks>(loaded_count_) + 1) * count_period());
}

void IndependentWatchdog::expire(Ticks at) {
    (void)at;
    // Cleared before the request, because the handler may not return.
    running_ = false;
    reset_request();
}

// An update waits for the LSI: written at 100 with the LSI ready at 400, it completes 5 LSI
// periods after 400. While the LSI is off the result is kNever, so the flag stays set and further
// writes to that register are ignored.
Ticks IndependentWatchdog::update_done(Ticks written_at) const {
    const Ticks ready = rcc_.lsi_ready_time();
    if (ready == kNever) return kNever;
    return std::max(written_at, ready) + rcc_.clocks().lsi.to_ticks(kUpdateLsiCycles);
}

// The flags are computed, not stored. At the completion time itself they already read 0, which
// agrees with stable_until().
uint32_t IndependentWatchdog::status(Ticks t) const {
    uint32_t sr = 0;
    if (pr_written_at_ != kNever && t < update_done(pr_written_at_)) sr |= kSrPvu;
    if (rlr_written_at_ != kNever && t < update_done(rlr_written_at_)) sr |= kSrRvu;
    return sr;
}

uint32_t IndependentWatchdog::register_value(int r) const {
    const uint32_t sr = status(scheduler_.now());
    switch (r) {
        case R::PR: return (sr & kSrPvu) ? pr_before_ : pr_;
        case R::RLR: return (sr & kSrRvu) ? rlr_before_ : rlr_;
        case R::SR: return sr;
        default: return 0;
    }
}

bool IndependentWatchdog::accepts(uint32_t update_flag) const {
    return access_open_ && (status(scheduler_.now()) & update_flag) == 0;
}

void IndependentWatchdog::register_written(int r, const RegisterBank::WriteResult& w) {
    const Ticks now = scheduler_.now();
    switch (r) {
        case R::KR: write_key(w.written & 0xFFFFu); return;
        case R::PR:
            if (!accepts(kSrPvu)) return;
            // counter() depends on loaded_at_ and pr_, so it must run before either changes. With
            // 4095 loaded and 10 counts elapsed, counting resumes from 4085; the unfinished part
            // of a count is dropped.
            if (running_) {
                // A new rate from now on: count on from the value reached.
                loaded_count_ = counter();
                loaded_at_ = now;
            }
            pr_before_ = pr_;
            pr_ = reg(R::PR);
            pr_written_at_ = now;
            schedule_expiry();
            return;
        case R::RLR:
            // Takes effect at the next reload.
            if (!accepts(kSrRvu)) return;
            // No rescheduling is needed, since the running count and its expiry depend on
            // loaded_count_, not on rlr_.
            rlr_before_ = rlr_;
            rlr_ = reg(R::RLR);
            rlr_written_at_ = now;
            return;
        default: return;
    }
}

void IndependentWatchdog::write_key(uint32_t key) {
    // Any key but 0x5555 closes PR and RLR again (RM0008: "a write access to this register
    // with a different value will break the sequence").
    access_open_ = key == kKeyAccess;
    const Ticks now = scheduler_.now();
    // A reload while stopped still sets the value that a later start counts from. A start key
    // while already running leaves the count alone.
    if (key == kKeyReload) {
        load_counter(now);
    } else if (key == kKeyStart && !running_) {
        running_ = true;
        // Comes before schedule_expiry(), which cancels the event if the LSI has no ready time.
        rcc_.force_lsi_on();
        loaded_at_ = now;
        schedule_expiry();
    }
}

// Gives the earliest pending completion: for SR, with PR done at 500 and RLR at 800, that is 500.
// With nothing pending it is kNever.
Ticks IndependentWatchdog::stable_until(uint32_t offset) {
    // PR, RLR and SR change their reading when an update reaches the LSI domain; KR reads 0.
    const int r = bank().find(offset);
    if (r == RegisterBank::kNone) return kNoSkip;
    const Ticks now = scheduler_.now();
    Ticks until = kNever;
    auto consider = [&](Ticks written) {
        if (written == kNever) return;
        const Ticks done = update_done(written);
        if (done > now) until = std::min(until, done);
    };
    if (r == R::PR || r == R::SR) consider(pr_written_at_);
    if (r == R::RLR || r == R::SR) consider(rlr_written_at_);
    return until;
}

}  // namespace sim
