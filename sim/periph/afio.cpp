#include "afio.h"

#include <bit>

namespace sim {

namespace {
constexpr uint32_t kSwjShift = 24;
constexpr uint32_t kSwjMask = 7u << kSwjShift;
constexpr bool kNotModelled = false;
constexpr Access kRw = Access::ReadWrite;

// AFIO registers of a medium-density device, in Afio::R order. The remaps that move no pin of
// this model are kept and reported; MAPR2's remaps (TIM9..14, FSMC) do not exist here.
constexpr RegisterDef kLayout[] = {
    {0x00, "EVCR", 0, {{"PIN", 0, 4}, {"PORT", 4, 3}, {"EVOE", 7, 1, kRw, kNotModelled}}},
    {0x04, "MAPR", 0, {{"SPI1_REMAP", 0, 1, kRw, kNotModelled}, {"I2C1_REMAP", 1, 1, kRw, kNotModelled},
                       {"USART1_REMAP", 2, 1}, {"USART2_REMAP", 3, 1, kRw, kNotModelled},
                       {"USART3_REMAP", 4, 2, kRw, kNotModelled}, {"TIM1_REMAP", 6, 2, kRw, kNotModelled},
                       {"TIM2_REMAP", 8, 2, kRw, kNotModelled}, {"TIM3_REMAP", 10, 2},
                       {"TIM4_REMAP", 12, 1, kRw, kNotModelled}, {"CAN_REMAP", 13, 2, kRw, kNotModelled},
                       {"PD01_REMAP", 15, 1}, {"TIM5CH4_IREMAP", 16, 1, kRw, kNotModelled},
                       {"ADC1_ETRGINJ_REMAP", 17, 1, kRw, kNotModelled},
                       {"ADC1_ETRGREG_REMAP", 18, 1, kRw, kNotModelled},
                       {"ADC2_ETRGINJ_REMAP", 19, 1, kRw, kNotModelled},
                       {"ADC2_ETRGREG_REMAP", 20, 1, kRw, kNotModelled},
                       {"SWJ_CFG", 24, 3, Access::WriteOnly}}},
    {0x08, "EXTICR1", 0, {{"EXTI0", 0, 4}, {"EXTI1", 4, 4}, {"EXTI2", 8, 4}, {"EXTI3", 12, 4}}},
    {0x0C, "EXTICR2", 0, {{"EXTI4", 0, 4}, {"EXTI5", 4, 4}, {"EXTI6", 8, 4}, {"EXTI7", 12, 4}}},
    {0x10, "EXTICR3", 0, {{"EXTI8", 0, 4}, {"EXTI9", 4, 4}, {"EXTI10", 8, 4}, {"EXTI11", 12, 4}}},
    {0x14, "EXTICR4", 0, {{"EXTI12", 0, 4}, {"EXTI13", 4, 4}, {"EXTI14", 8, 4}, {"EXTI15", 12, 4}}},
    {0x1C, "MAPR2", 0, {}},
};
constexpr PreparedLayout kPrepared(kLayout);

BankLayout afio_layout() { return {kLayout, kPrepared}; }

// MAPR as the bank keeps it: no field clears on a write or a read, and no bit but the
// read-write ones is ever stored (none at reset). A whole-word write stores its read-write bits,
// so the key scan's path does the store itself.
constexpr BankRegister kMaprBank = kPrepared.registers[1];
static_assert(kLayout[1].offset == Afio::kMapr);
static_assert(kMaprBank.write1_clear == 0 && kMaprBank.write0_clear == 0 && kMaprBank.read_clear == 0);
constexpr uint32_t kMaprStored = kMaprBank.read_write;
static_assert((kMaprBank.value & ~kMaprStored) == 0);
static_assert((kMaprBank.reserved & 0xF8000000u) == 0xF8000000u);  // nothing above SWJ_CFG

// Pins taken by each SWJ_CFG code, a bit each in the order PA13, PA14, PA15, PB3, PB4; kReserved
// for a reserved code, whose write has no effect.
constexpr uint8_t kReserved = 0xFF;
constexpr std::array<uint8_t, 8> kHeldBySwj = {0x1F, 0x0F, 0x03, kReserved, 0x00, kReserved, kReserved, kReserved};
}  // namespace

// Inlined into each caller.
[[gnu::always_inline]] inline void Afio::hand_over(Ticks at, uint32_t held) {
    // Each configuration takes a prefix of the five pins: only those between the two ends change
    // hands, and of those only the ones whose mode in force changes are touched (none before the
    // pins are attached, when no pin has its bit in `differs`), all taken or all released.
    const uint32_t moved = (claims_.held ^ held) & claims_.differs;
    claims_.held = held;
    if (const uint32_t taken = moved & held; taken != 0) {
        for (uint32_t left = taken; left != 0; left &= left - 1)
            debug_pins_[static_cast<unsigned>(std::countr_zero(left))]->taken(at);
        return;
    }
    for (uint32_t left = moved; left != 0; left &= left - 1)
        debug_pins_[static_cast<unsigned>(std::countr_zero(left))]->released(at);
}

[[gnu::always_inline]] inline void Afio::swj_set(uint32_t swj) {
    // A reserved code leaves the configuration alone.
    if (swj == swj_cfg_) return;
    const uint32_t held = kHeldBySwj[swj];
    if (held == kReserved) [[unlikely]] return;
    swj_cfg_ = swj;
    hand_over(scheduler_.now(), held);
}

// A plan's steps, each pin's few stores: nobody is told of any, so their order is free. The key
// scan's plans have one step or two, made before the loop.
[[gnu::always_inline]] inline void Afio::follow(const Plan& plan) {
    swj_cfg_ = plan.to;
    claims_.held = plan.held;
    const Ticks at = scheduler_.now();
    const Step* step = plan.steps.data();
    const unsigned count = plan.count;
    if (count == 0) return;
    step[0].pin->switch_quietly(at, step[0].s);
    if (count == 1) return;
    step[1].pin->switch_quietly(at, step[1].s);
    if (count == 2) [[likely]] return;
    for (const Step *s = step + 2, *end = step + count; s != end; ++s) s->pin->switch_quietly(at, s->s);
}

Afio::Afio(Scheduler& scheduler) : BankedPeripheral("AFIO", kBase, 0x400, afio_layout()), scheduler_(scheduler) {
    for (Plan& plan : plans_) plan.stamp = kUnplanned;
    // Every register reads as stored; MAPR's and the EXTI source registers' writes act.
    for (int r = R::EVCR; r <= R::MAPR2; ++r)
        set_hooks(r, r == R::MAPR || (r >= R::EXTICR1 && r <= R::EXTICR4) ? kWriteHook : kNoHooks);
}

void Afio::attach_debug_pins(GpioPin& pa13, GpioPin& pa14, GpioPin& pa15, GpioPin& pb3, GpioPin& pb4) {
    // The debug port's own pulls: JTMS/SWDIO up, JTCK/SWCLK down, JTDI up, NJTRST up; JTDO is an
    // output of the TAP, undriven while no debugger shifts data through it.
    debug_pins_ = {&pa13, &pa14, &pa15, &pb3, &pb4};
    constexpr PinMode modes[] = {PinMode::InputPullUp, PinMode::InputPullDown, PinMode::InputPullUp,
                                 PinMode::InputFloating, PinMode::InputPullUp};
    const uint32_t held = claims_.held;
    claims_.held = 0;  // none held yet: the configuration in force takes its pins now
    for (size_t i = 0; i < debug_pins_.size(); ++i) debug_pins_[i]->claim(claims_, 1u << i, modes[i]);
    hand_over(scheduler_.now(), held);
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
    for (size_t i = 0; i < debug_pins_.size(); ++i)
        if (debug_pins_[i] == &pin) return (claims_.held >> i) & 1u;
    return false;
}

// A whole word with nothing to report and the remap bits as they are (the key scan's): the
// bank's rules leave the register as it is, and SWJ_CFG's hand-over follows its plan.
[[gnu::always_inline]] inline void Afio::write_mapr_word(uint32_t value) {
    if ((value & ~kSwjMask) != mapr_quiet_) [[unlikely]] {
        write_mapr_word_slowly(value);
        return;
    }
    const uint32_t swj = value >> kSwjShift;  // the bits above SWJ_CFG are reserved: 0 here
    const Plan& plan = plans_[swj_cfg_ * 8u + swj];
    if (plan.stamp != claims_.stamp) [[unlikely]] {
        swj_unplanned(swj);
        return;
    }
    follow(plan);
}

void Afio::mapr_stored() {
    const uint32_t stored = reg(R::MAPR);
    mapr_quiet_ = (stored & kMaprBank.unmodelled) == 0 ? stored : kSwjMask;
}

void Afio::mapr_word_written(Peripheral& afio, uint32_t value) { static_cast<Afio&>(afio).write_mapr_word(value); }

void Afio::write_mapr_word_slowly(uint32_t value) {
    if (bank().to_report(R::MAPR, value)) {
        BankedPeripheral::write(kMapr, value, 4);
        return;
    }
    const uint32_t old = reg(R::MAPR);
    reg(R::MAPR) = value & kMaprStored;
    mapr_stored();
    if (reg(R::MAPR) != old) remap_written(old);
    swj_set((value & kSwjMask) >> kSwjShift);
}

void Afio::swj_unplanned(uint32_t swj) {
    Plan& plan = plans_[swj_cfg_ * 8u + swj];
    if (plan.stamp != (claims_.stamp | kLoud)) make_plan(plan, swj);
    if (plan.stamp == claims_.stamp)
        follow(plan);
    else
        swj_set(swj);  // someone to tell, or no plan to make: the pins' own hand-over
}

void Afio::make_plan(Plan& plan, uint32_t swj) {
    plan.stamp = kUnplanned;
    // Until the first hand-over after the pins are attached, what is held is no code's.
    if (claims_.held != kHeldBySwj[swj_cfg_]) return;
    const bool reserved = kHeldBySwj[swj] == kReserved;
    const uint32_t held = reserved ? claims_.held : kHeldBySwj[swj];
    plan.to = static_cast<uint8_t>(reserved ? swj_cfg_ : swj);
    plan.held = static_cast<uint8_t>(held);
    const uint32_t moved = (claims_.held ^ held) & claims_.differs;
    const bool take = (moved & held) != 0;
    plan.count = 0;
    for (uint32_t left = moved; left != 0; left &= left - 1) {
        GpioPin* pin = debug_pins_[static_cast<unsigned>(std::countr_zero(left))];
        const std::optional<GpioPin::QuietSwitch> s = pin->quiet_switch(take);
        if (!s) {
            plan.stamp = claims_.stamp | kLoud;
            return;
        }
        plan.steps[plan.count++] = {pin, *s};
    }
    plan.stamp = claims_.stamp;
}

void Afio::write(uint32_t offset, uint32_t value, uint32_t size) {
    if (offset == kMapr && size == 4) [[likely]] {
        write_mapr_word(value);
        return;
    }
    BankedPeripheral::write(offset, value, size);
}

void Afio::register_written(int r, const RegisterBank::WriteResult& w) {
    if (r == R::MAPR) {
        // A write of another width, or one to report: as the word path, after the bank's store.
        // One that does not reach the SWJ_CFG lane leaves the configuration alone.
        mapr_stored();
        if (reg(R::MAPR) != w.old_value) remap_written(w.old_value);
        if ((w.lane & kSwjMask) != 0) swj_set((w.written & kSwjMask) >> kSwjShift);
    } else if (r >= R::EXTICR1 && r <= R::EXTICR4) {
        sources_changed(r - R::EXTICR1, w.old_value, reg(r));
    }
}

void Afio::remap_written(uint32_t old_value) { remap_changed(old_value, reg(R::MAPR)); }

void Afio::sources_changed(int index, uint32_t old_value, uint32_t new_value) {
    uint32_t moved = (old_value ^ new_value) & 0xFFFFu;
    moved |= moved >> 2;
    moved |= moved >> 1;  // bit 4f: field f moved
    for (moved &= 0x1111u; moved != 0; moved &= moved - 1) exti_source_changed(index * 4 + std::countr_zero(moved) / 4);
}

void Afio::reset() {
    uint32_t old_sources[4];
    for (int i = 0; i < 4; ++i) old_sources[i] = reg(R::EXTICR1 + i);
    const uint32_t old_remap = reg(R::MAPR);
    BankedPeripheral::reset();
    mapr_stored();
    for (int i = 0; i < 4; ++i) sources_changed(i, old_sources[i], 0);
    if (old_remap != 0) remap_changed(old_remap, 0);
    swj_cfg_ = 0;
    hand_over(scheduler_.now(), kHeldBySwj[0]);
}

}  // namespace sim
