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
    // Fields made in place: a braced list would be copied into the record once more.
    TimelineRecord r{at, "led", {}};
    r.fields.emplace_back("name", name_);
    r.fields.emplace_back("lit", lit());
    r.fields.emplace_back("driven", driven());
    timeline_.add(std::move(r));
}

}  // namespace sim
