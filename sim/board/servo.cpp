#include "servo.h"

#include <algorithm>

namespace sim {

Servo::Servo(Scheduler& scheduler, Signal& signal, Timeline& timeline)
    : scheduler_(scheduler), timeline_(timeline), hold_(timeline.add_hold()), held_check_([this](Ticks at) { held(at); }) {
    high_ = signal.level() == Level::High;
    signal.changes.connect<&Servo::on_change>(*this);
}

[[gnu::always_inline]] inline void Servo::measured(const Period& p) {
    // A new value counts once two consecutive periods agree: the period in which a compare
    // write lands matches neither the old value nor the new one.
    const bool unlike = !is_reported(p.high, p.length);
    if (unlike && previous_.high == p.high && previous_.length == p.length)
        report(previous_.start, p.high, p.length, previous_.compare, "");
    previous_ = p;
    update_unconfirmed();
}

void Servo::on_change(Ticks at, Level level) {
    // The servo's input sees high or not high: an undriven line counts as low.
    const bool high = level == Level::High;
    if (high == high_) return;
    high_ = high;
    last_edge_ = at;
    if (high) {
        if (fall_ > rise_) {  // never after none (kNever)
            const Period p{rise_, fall_ - rise_, at - rise_, fall_compare_};
            if (recording_) periods_.push_back(p);
            measured(p);
        }
        rise_ = at;
    } else {
        fall_ = at;
        if (compare_source) fall_compare_ = compare_source();
    }
    // A whole period of the steady pulse without an edge means the pin is held; while that check
    // is pending, the last edge may still be stamped. A measured period unlike the one reported
    // may be confirmed by the next, stamped at its start.
    Ticks earliest = unconfirmed_;
    if (reported_length_ != 0) {
        scheduler_.schedule(held_check_, at + reported_length_);
        earliest = std::min(earliest, at);
    }
    timeline_.set_hold(hold_, earliest);
}

void Servo::held(Ticks at) {
    (void)at;
    const Ticks length = reported_length_;
    const Ticks high = high_ ? length : 0;
    // Pulses that resume start a fresh measurement from their first rising edge.
    rise_ = kNever;
    previous_ = {0, 0, 0};
    if (!is_reported(high, length))
        report(last_edge_, high, length, compare_source ? compare_source() : 0, high_ ? "high" : "low");
    update_unconfirmed();
    timeline_.set_hold(hold_, unconfirmed_);
}

void Servo::report(Ticks at, Ticks high, Ticks length, int64_t compare, const char* held) {
    reported_high_ = high;
    reported_length_ = length;
    if (!timeline_.wants("servo")) return;
    // Built where it waits for the hold to pass: a record for each change of a sweep.
    TimelineFields& fields = timeline_.open(at, "servo").fields;
    if (compare_source) fields.emplace_back("compare", compare);
    fields.emplace_back("high_us", to_micros(high));
    fields.emplace_back("period_ms", to_micros(length) / 1000.0);
    fields.emplace_back("duty", 100.0 * static_cast<double>(high) / static_cast<double>(length));
    fields.emplace_back("held", std::string(held));
    timeline_.close();
}

}  // namespace sim
