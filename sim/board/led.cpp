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
    timeline_.add({at, "led", {{"name", name_}, {"lit", lit()}, {"driven", driven()}}});
}

}  // namespace sim
