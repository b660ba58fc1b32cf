#include "led.h"

namespace sim {

Led::Led(std::string name, Signal& signal, Timeline& timeline)
    : name_(std::move(name)), timeline_(timeline), level_(signal.level()) {
    signal.changes.connect<&Led::on_change>(*this);
}

void Led::on_change(Ticks at, Level level) {
    if (level == level_) return;
    level_ = level;
    if (!timeline_.wants("led")) return;
    if (!records_) make_records();
    TimelineRecord& r = (*records_)[!driven() ? kUndriven : lit() ? kLit : kDark];
    r.at = at;
    timeline_.add_kept(r);
}

void Led::make_records() {
    // Made once: a change sets its state's record's time, and the timeline copies it only where
    // it must keep it.
    records_ = std::make_unique<std::array<TimelineRecord, 3>>();
    for (size_t state = 0; state < records_->size(); ++state) {
        TimelineRecord& r = (*records_)[state];
        r = {0, "led", {}};
        r.fields.emplace_back("name", name_);
        r.fields.emplace_back("lit", state == kLit);
        r.fields.emplace_back("driven", state != kUndriven);
    }
}

}  // namespace sim
