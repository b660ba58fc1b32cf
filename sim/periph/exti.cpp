#include "exti.h"

#include <bit>

namespace sim {

namespace {
// Each request is the OR over its lines of (pending AND unmasked), in the order of Exti::irq.
constexpr uint32_t kRequestLines[Exti::kRequests] = {
    1u << 0, 1u << 1, 1u << 2, 1u << 3, 1u << 4,  // EXTI0..EXTI4
    0x03E0u,                                        // EXTI9_5
    0xFC00u,                                        // EXTI15_10
    1u << 16, 1u << 17, 1u << 18,                   // PVD, RTC alarm, USB wake-up
};

// In Exti::R order: one bit per line, 0..18.
BankLayout exti_layout() {
    static constexpr RegisterDef layout[] = {
        {0x00, "IMR", 0, {{"MR", 0, Exti::kLines}}},
        {0x04, "EMR", 0, {{"MR", 0, Exti::kLines}}},
        {0x08, "RTSR", 0, {{"TR", 0, Exti::kLines}}},
        {0x0C, "FTSR", 0, {{"TR", 0, Exti::kLines}}},
        {0x10, "SWIER", 0, {{"SWIER", 0, Exti::kLines}}},
        {0x14, "PR", 0, {{"PR", 0, Exti::kLines, Access::Write1Clear}}},
    };
    static constexpr PreparedLayout prepared(layout);
    return {layout, prepared};
}
}  // namespace

Exti::Exti(Afio& afio) : BankedPeripheral("EXTI", kBase, 0x400, exti_layout()), afio_(afio) {
    afio_.exti_source_changed.connect<&Exti::source_changed>(*this);
    for (int line = 0; line < 16; ++line) source_port_[line] = static_cast<uint8_t>(afio_.exti_port(line));
}

void Exti::attach_port(int index, Gpio& port) {
    ports_[index] = &port;
    listen(index, listening_);
    for (int line = 0; line < 16; ++line)
        if (afio_.exti_port(line) == index) line_level(line, selected_input(line));
}

bool Exti::selected_input(int line) const {
    const int port = afio_.exti_port(line);
    if (port >= kPorts || ports_[port] == nullptr) return false;  // no such port: the line stays low
    return ports_[port]->pin(line).input();
}

void Exti::pin_input(int source, Ticks at, bool level) {
    (void)at;
    const auto pin = static_cast<unsigned>(source) % 16u;
    if ((watched_ >> pin & 1u) == 0) return;  // a PWM pin's edges, say
    if (source_port_[pin] == static_cast<unsigned>(source) / 16u) line_level(static_cast<int>(pin), level);
}

void Exti::listen(int port, uint32_t lines) {
    for (; lines != 0; lines &= lines - 1) {
        const int n = std::countr_zero(lines);
        ports_[port]->pin(n).input_changes.connect<&Exti::pin_input>(*this, port * 16 + n);
    }
}

void Exti::watch() {
    const uint32_t watched = (rtsr() | ftsr()) & imr() & 0xFFFFu;
    if (const uint32_t unheard = watched & ~listening_; unheard != 0) {
        for (int port = 0; port < kPorts; ++port)
            if (ports_[port] != nullptr) listen(port, unheard);
        listening_ |= unheard;
    }
    for (uint32_t starts = watched & ~watched_; starts != 0; starts &= starts - 1) {
        const int line = std::countr_zero(starts);
        const uint32_t bit = 1u << line;
        level_ = selected_input(line) ? level_ | bit : level_ & ~bit;
    }
    watched_ = watched;
}

// The edge detector sits behind the AFIO multiplexer, so switching a line to a pin at another
// level is an edge too.
void Exti::source_changed(int line) {
    source_port_[line] = static_cast<uint8_t>(afio_.exti_port(line));
    line_level(line, selected_input(line));
}

void Exti::line_level(int line, bool level) {
    const uint32_t bit = 1u << line;
    if (((level_ & bit) != 0) == level) return;
    level_ ^= bit;
    if ((level ? rtsr() : ftsr()) & bit) trigger(bit);
}

// The interrupt path: a selected edge (or a software trigger) sets the pending bit of an unmasked
// line, whether or not it is set already, and whether or not its handler is running. The event
// path (EMR, a pulse to the core's event input) has no consumer on this board.
void Exti::trigger(uint32_t lines) {
    lines &= imr();
    if (lines == 0) return;
    for (int line = 0; line < kLines; ++line)
        if (lines & (1u << line)) ++triggers_[line];
    reg(R::PR) |= lines;
    update_requests();
}

void Exti::update_requests() {
    const uint32_t requests = pr() & imr();
    for (int i = 0; i < kRequests; ++i) irq[i]((requests & kRequestLines[i]) != 0);
}

void Exti::register_written(int r, const RegisterBank::WriteResult& w) {
    switch (r) {
        case R::IMR:
            watch();
            update_requests();
            return;
        case R::RTSR:
        case R::FTSR: watch(); return;
        case R::SWIER:
            // A 1 written over a 0 triggers the line; the bit stays set until its pending bit
            // is cleared.
            trigger(reg(R::SWIER) & ~w.old_value);
            return;
        case R::PR:
            // rc_w1: a 1 clears the pending bit, and the line's SWIER bit with it.
            reg(R::SWIER) &= ~w.written;
            update_requests();
            return;
        default: return;
    }
}

void Exti::reset() {
    // The request lines show pending AND unmasked as last worked out: with none up, all stay low.
    const bool requests_up = (pr() & imr()) != 0;
    BankedPeripheral::reset();
    triggers_.fill(0);
    // No line is watched now, and a line takes its input's level when it starts being watched
    // (watch()): the levels of lines nobody watches are never looked at.
    watched_ = 0;
    level_ = 0;
    if (requests_up) update_requests();
}

}  // namespace sim
