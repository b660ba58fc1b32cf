#include "iwdg.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint32_t kKr = 0x00, kPr = 0x04, kRlr = 0x08, kSr = 0x0C;
}  // namespace

IndependentWatchdog::IndependentWatchdog(Scheduler& scheduler, Rcc& rcc)
    : Peripheral("IWDG", kBase, 0x400),
      scheduler_(scheduler),
      rcc_(rcc),
      expire_event_([this](Ticks at) { expire(at); }) {}

void IndependentWatchdog::reset() {
    scheduler_.cancel(expire_event_);
    access_open_ = false;
    running_ = false;
    pr_ = 0;
    rlr_ = 0xFFF;
    loaded_count_ = 0xFFF;
    loaded_at_ = scheduler_.now();
    pr_written_at_ = kNever;
    rlr_written_at_ = kNever;
}

Ticks IndependentWatchdog::count_period() const {
    // PR codes 6 and 7 both divide by 256.
    return cycles_to_ticks(4ull << std::min<uint32_t>(pr_, 6), rcc_.clocks().lsi);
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
    running_ = false;
    if (on_expire_) on_expire_();
}

Ticks IndependentWatchdog::update_done(Ticks written_at) const {
    const Ticks ready = rcc_.lsi_ready_time();
    if (ready == kNever) return kNever;
    return std::max(written_at, ready) + cycles_to_ticks(kUpdateLsiCycles, rcc_.clocks().lsi);
}

uint32_t IndependentWatchdog::status(Ticks t) const {
    uint32_t sr = 0;
    if (pr_written_at_ != kNever && t < update_done(pr_written_at_)) sr |= kSrPvu;
    if (rlr_written_at_ != kNever && t < update_done(rlr_written_at_)) sr |= kSrRvu;
    return sr;
}

uint32_t IndependentWatchdog::read(uint32_t offset, uint32_t size) {
    uint32_t v;
    switch (offset & ~3u) {
        case kKr: v = 0; break;  // write-only
        case kPr: v = pr_; break;
        case kRlr: v = rlr_; break;
        case kSr: v = status(scheduler_.now()); break;
        default: return unmodelled(offset, size, false);
    }
    return v >> ((offset & 3u) * 8u);
}

void IndependentWatchdog::write(uint32_t offset, uint32_t value, uint32_t size) {
    const Ticks now = scheduler_.now();
    switch (offset & ~3u) {
        case kKr: {
            const uint32_t key = merge_lane(0, offset, value, size) & 0xFFFFu;
            // Any key but 0x5555 closes PR and RLR again (RM0008: "a write access to this
            // register with a different value will break the sequence").
            access_open_ = key == kKeyAccess;
            if (key == kKeyReload) {
                load_counter(now);
            } else if (key == kKeyStart && !running_) {
                running_ = true;
                rcc_.force_lsi_on();
                loaded_at_ = now;
                schedule_expiry();
            }
            return;
        }
        case kPr:
            if (!access_open_) return;
            if (running_) {
                // A new rate from now on: count on from the value reached.
                loaded_count_ = counter();
                loaded_at_ = now;
            }
            pr_ = merge_lane(pr_, offset, value, size) & 7u;
            pr_written_at_ = now;
            schedule_expiry();
            return;
        case kRlr:
            // Takes effect at the next reload.
            if (!access_open_) return;
            rlr_ = merge_lane(rlr_, offset, value, size) & 0xFFFu;
            rlr_written_at_ = now;
            return;
        case kSr:
            return;  // read-only
        default:
            unmodelled(offset, size, true, value);
    }
}

Ticks IndependentWatchdog::stable_until(uint32_t offset) {
    if ((offset & ~3u) != kSr) return kNever;  // only accesses change KR, PR and RLR reads
    const Ticks now = scheduler_.now();
    Ticks until = kNever;
    for (Ticks written : {pr_written_at_, rlr_written_at_}) {
        if (written == kNever) continue;
        const Ticks done = update_done(written);
        if (done > now) until = std::min(until, done);
    }
    return until;
}

}  // namespace sim
