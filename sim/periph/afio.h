// Alternate-function I/O: the remap register MAPR with the serial-wire/JTAG configuration SWJ_CFG,
// which decides whether the debug port or the GPIO port owns PA13, PA14, PA15, PB3 and PB4; the
// EXTI line sources EXTICR1..4; the event output EVCR; MAPR2.
#pragma once

#include <array>
#include <cstdint>

#include "core/register_bank.h"
#include "core/scheduler.h"
#include "core/wire.h"
#include "periph/gpio.h"

namespace sim {

class Afio : public BankedPeripheral {
public:
    static constexpr uint32_t kBase = 0x40010000u;
    static constexpr uint32_t kEvcr = 0x00, kMapr = 0x04, kExticr1 = 0x08, kMapr2 = 0x1C;

    // MAPR SWJ_CFG, bits 26:24. A write of one of the other codes has no effect.
    enum class DebugPort : uint8_t {
        FullSwj = 0,      // 000: JTAG and serial wire, all five pins
        SwjNoNjtrst = 1,  // 001: as 000 without NJTRST: PB4 free
        SwOnly = 2,       // 010: JTAG off, serial wire on: only PA13 and PA14 taken
        Off = 4,          // 100: both off: all five pins free
    };

    explicit Afio(Scheduler& scheduler);

    // The pins the debug port takes: PA13 JTMS/SWDIO, PA14 JTCK/SWCLK, PA15 JTDI, PB3 JTDO, PB4 NJTRST.
    void attach_debug_pins(GpioPin& pa13, GpioPin& pa14, GpioPin& pa15, GpioPin& pb3, GpioPin& pb4);

    // MAPR's whole-word writes (the key scan's debug-port hand-overs) take a path of their own,
    // which the bus calls directly.
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    WordWrite word_write(uint32_t offset) override { return offset == kMapr ? &mapr_word_written : nullptr; }
    void reset() override;
    Ticks stable_until(uint32_t offset) override {
        (void)offset;
        return kNever;  // registers change only when written
    }

    // SWJ_CFG as last written (the register itself reads it as 0).
    uint32_t swj_cfg() const { return swj_cfg_; }
    DebugPort debug_port() const;
    // Whether the debug port holds `pin` (one of the five) now.
    bool debug_owns(const GpioPin& pin) const;
    // MAPR's remap bits (without SWJ_CFG), for the models whose pins they move.
    uint32_t remap() const { return reg(R::MAPR); }
    // Fired with the remap bits before and after whenever a write or a reset changes them (and
    // only then: the debug-port writes of a key scan leave the remapped pins alone).
    Wire<uint32_t, uint32_t> remap_changed;

    // EXTI line 0..15 -> the port feeding it: 0 for A, 1 for B ... (EXTICRx field of the line).
    int exti_port(int line) const { return static_cast<int>((reg(R::EXTICR1 + line / 4) >> (4 * (line % 4))) & 0xFu); }
    // Fired with the line number whenever a line's source port changes.
    Wire<int> exti_source_changed;

private:
    // Register indices, in the order of the layout.
    struct R {
        enum : uint8_t { EVCR, MAPR, EXTICR1, EXTICR2, EXTICR3, EXTICR4, MAPR2 };
    };
    void register_written(int r, const RegisterBank::WriteResult& w) override;
    // SWJ_CFG written with `swj`: the debug port's pins change hands.
    void swj_set(uint32_t swj);
    void sources_changed(int index, uint32_t old_value, uint32_t new_value);
    void remap_written(uint32_t old_value);

    // Hands over the pins between those claims_.held holds and those `held` (a mask of
    // debug_pins_) takes.
    void hand_over(Ticks at, uint32_t held);

    // The hand-over of a debug-port write, worked out for the code in force and the one written
    // while the claims' stamp stays: each pin's quiet switch.
    struct Step {
        GpioPin* pin;
        GpioPin::QuietSwitch s;
    };
    struct alignas(128) Plan {
        uint64_t stamp;  // claims_.stamp it holds for; with kLoud added, one with someone to tell
        uint8_t to;      // SWJ_CFG after: the code written, or the one in force for a reserved code
        uint8_t held;    // claims_.held after
        uint8_t count;
        std::array<Step, 5> steps;
    };
    static constexpr uint64_t kLoud = uint64_t{1} << 63;
    static constexpr uint64_t kUnplanned = ~uint64_t{0};

    // MAPR's word writes: the whole write where no remap bit changes and nothing is reported.
    static void mapr_word_written(Peripheral& afio, uint32_t value);
    void write_mapr_word(uint32_t value);
    // The rest, out of line: a reported write, a remap change, a hand-over without its plan.
    [[gnu::noinline]] void write_mapr_word_slowly(uint32_t value);
    [[gnu::noinline]] void swj_unplanned(uint32_t swj);
    void make_plan(Plan& plan, uint32_t swj);
    void follow(const Plan& plan);
    // MAPR stored: what a word write that changes no remap bit and reports nothing writes beside
    // SWJ_CFG, in mapr_quiet_.
    void mapr_stored();

    Scheduler& scheduler_;
    uint32_t swj_cfg_ = 0;
    // MAPR's stored value while it holds no unmodelled remap bit (whose writes are reported), else
    // a value no such write has (SWJ_CFG's bits).
    uint32_t mapr_quiet_ = 0;
    PinClaims claims_;  // bit i: debug_pins_[i]
    std::array<GpioPin*, 5> debug_pins_{};
    std::array<Plan, 64> plans_;  // by the code in force x 8 + the code written
};

}  // namespace sim
