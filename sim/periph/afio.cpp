#include "afio.h"

namespace sim {

namespace {
// Remap bits of a medium-density STM32F103 (SPI1 ... ADC2_ETRGREG, bits 20:0); 23:21 and 31:27 are
// reserved, and SWJ_CFG (26:24) is write-only.
constexpr uint32_t kMaprRemapMask = 0x001FFFFFu;
constexpr uint32_t kSwjShift = 24;
constexpr uint32_t kSwjMask = 7u << kSwjShift;
constexpr uint32_t kEvcrMask = 0xFFu;      // EVOE, PORT[2:0], PIN[3:0]
constexpr uint32_t kExticrMask = 0xFFFFu;  // four 4-bit line sources

// Pins taken by each configuration, in the order PA13, PA14, PA15, PB3, PB4.
constexpr int owned_count(Afio::DebugPort port) {
    switch (port) {
        case Afio::DebugPort::FullSwj: return 5;
        case Afio::DebugPort::SwjNoNjtrst: return 4;
        case Afio::DebugPort::SwOnly: return 2;
        case Afio::DebugPort::Off: return 0;
    }
    return 0;
}
}  // namespace

Afio::Afio(Scheduler& scheduler) : Peripheral("AFIO", kBase, 0x400), scheduler_(scheduler) {}

void Afio::attach_debug_pins(GpioPin& pa13, GpioPin& pa14, GpioPin& pa15, GpioPin& pb3, GpioPin& pb4) {
    // The debug port's own pulls: JTMS/SWDIO up, JTCK/SWCLK down, JTDI up, NJTRST up; JTDO is an
    // output of the TAP, undriven while no debugger shifts data through it.
    debug_pins_ = {{{&pa13, PinMode::InputPullUp},
                    {&pa14, PinMode::InputPullDown},
                    {&pa15, PinMode::InputPullUp},
                    {&pb3, PinMode::InputFloating},
                    {&pb4, PinMode::InputPullUp}}};
    apply_debug_port(scheduler_.now());
}

Afio::DebugPort Afio::debug_port() const {
    switch (swj_cfg_) {
        case 0: return DebugPort::FullSwj;
        case 1: return DebugPort::SwjNoNjtrst;
        case 2: return DebugPort::SwOnly;
        default: return DebugPort::Off;
    }
}

bool Afio::debug_owns(const GpioPin& pin) const {
    const int owned = owned_count(debug_port());
    for (int i = 0; i < owned; ++i)
        if (debug_pins_[i].pin == &pin) return true;
    return false;
}

void Afio::apply_debug_port(Ticks at) {
    const int owned = owned_count(debug_port());
    for (int i = 0; i < static_cast<int>(debug_pins_.size()); ++i) {
        const DebugPin& d = debug_pins_[i];
        if (d.pin == nullptr) continue;
        d.pin->set_override(at, i < owned ? std::optional<PinMode>(d.mode) : std::nullopt);
    }
}

uint32_t Afio::read(uint32_t offset, uint32_t size) {
    uint32_t value;
    switch (offset & ~3u) {
        case kEvcr: value = evcr_; break;
        case kMapr: value = mapr_; break;  // SWJ_CFG reads as 000 whatever was written
        case kExticr1:
        case kExticr1 + 4:
        case kExticr1 + 8:
        case kExticr1 + 12: value = exticr_[((offset & ~3u) - kExticr1) / 4]; break;
        case kMapr2: value = 0; break;  // its remaps (TIM9..14, FSMC) do not exist on this device
        default: return unmodelled(offset, size, false);
    }
    return value >> ((offset & 3u) * 8u);
}

void Afio::write(uint32_t offset, uint32_t value, uint32_t size) {
    const uint32_t word = offset & ~3u;
    switch (word) {
        case kEvcr: evcr_ = merge_lane(evcr_, offset, value, size) & kEvcrMask; break;
        case kMapr: {
            const uint32_t merged = merge_lane(mapr_, offset, value, size);
            mapr_ = merged & kMaprRemapMask;
            // A write that does not reach the SWJ_CFG byte lane leaves the configuration alone.
            const bool reaches_swj = size == 4 || (offset & 3u) == 3u || (size == 2 && (offset & 3u) == 2u);
            if (reaches_swj) {
                const uint32_t swj = (merged & kSwjMask) >> kSwjShift;
                if (swj != swj_cfg_) {
                    swj_cfg_ = swj;
                    apply_debug_port(scheduler_.now());
                }
            }
            break;
        }
        case kExticr1:
        case kExticr1 + 4:
        case kExticr1 + 8:
        case kExticr1 + 12: {
            const int index = static_cast<int>((word - kExticr1) / 4);
            const uint32_t old_value = exticr_[index];
            exticr_[index] = merge_lane(old_value, offset, value, size) & kExticrMask;
            for (int field = 0; field < 4; ++field) {
                if (((old_value ^ exticr_[index]) >> (4 * field)) & 0xFu)
                    for (const auto& f : source_listeners_) f(index * 4 + field);
            }
            break;
        }
        case kMapr2: break;  // no implemented bits
        default: unmodelled(offset, size, true, value); break;
    }
}

void Afio::reset() {
    evcr_ = 0;
    mapr_ = 0;
    const uint32_t old_sources[4] = {exticr_[0], exticr_[1], exticr_[2], exticr_[3]};
    exticr_.fill(0);
    for (int line = 0; line < 16; ++line)
        if ((old_sources[line / 4] >> (4 * (line % 4))) & 0xFu)
            for (const auto& f : source_listeners_) f(line);
    swj_cfg_ = 0;
    apply_debug_port(scheduler_.now());
}

}  // namespace sim
