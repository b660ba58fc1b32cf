// GPIO port registers and the pin model: configuration decoding, output latches, pulls against
// outside drivers, the lock sequence, and the LEDs that hang on the pins.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "board/led.h"
#include "core/scheduler.h"
#include "periph/gpio.h"
#include "trace/timeline.h"

namespace sim {
namespace {

using G = Gpio;

class GpioTest : public ::testing::Test {
protected:
    void configure(int pin, uint32_t nibble) {
        const uint32_t reg = pin < 8 ? G::kCrl : G::kCrh;
        const int shift = 4 * (pin % 8);
        port.write(reg, (port.read(reg, 4) & ~(0xFu << shift)) | (nibble << shift), 4);
    }
    void at(Ticks t) { scheduler.advance_to(t); }
    bool idr(int pin) { return (port.read(G::kIdr, 4) >> pin) & 1u; }

    Scheduler scheduler;
    Gpio port{'A', 0x40010800u, scheduler};
};

TEST_F(GpioTest, ConfigurationNibblesDecodeToModesAndLevels) {
    struct Case {
        uint32_t nibble;
        bool odr;        // output latch, or pull direction in pull mode
        Level alternate;  // what the peripheral drives in alternate-function mode
        PinMode mode;
        Level level;      // with nothing outside on the pin
    };
    const Case cases[] = {
        {0x0, true, Level::High, PinMode::Analog, Level::Z},
        {0x4, true, Level::High, PinMode::InputFloating, Level::Z},
        {0xC, true, Level::High, PinMode::InputFloating, Level::Z},  // reserved code
        {0x8, true, Level::Low, PinMode::InputPullUp, Level::High},
        {0x8, false, Level::High, PinMode::InputPullDown, Level::Low},
        {0x1, true, Level::Low, PinMode::OutputPushPull, Level::High},
        {0x2, false, Level::High, PinMode::OutputPushPull, Level::Low},
        {0x3, true, Level::Low, PinMode::OutputPushPull, Level::High},
        {0x7, true, Level::Low, PinMode::OutputOpenDrain, Level::Z},
        {0x5, false, Level::High, PinMode::OutputOpenDrain, Level::Low},
        {0xB, false, Level::High, PinMode::AltPushPull, Level::High},
        {0xA, true, Level::Low, PinMode::AltPushPull, Level::Low},
        {0xF, false, Level::High, PinMode::AltOpenDrain, Level::Z},
        {0xD, true, Level::Low, PinMode::AltOpenDrain, Level::Low},
    };
    int row = 0;
    for (const Case& c : cases) {
        const int n = (row++ * 5) % 16;  // spread over CRL and CRH
        SCOPED_TRACE(testing::Message() << "nibble " << c.nibble << " pin " << n);
        port.reset();
        port.pin(n).set_alternate(0, c.alternate);
        port.write(G::kOdr, c.odr ? 1u << n : 0u, 4);
        configure(n, c.nibble);
        EXPECT_EQ(port.pin(n).mode(), c.mode) << pin_mode_name(port.pin(n).mode());
        EXPECT_EQ(port.pin(n).level(), c.level);
        EXPECT_EQ(idr(n), c.level == Level::High);
        EXPECT_EQ(port.pin(n).used(), c.nibble != 0x4);
    }
}

TEST_F(GpioTest, PullDirectionFollowsOdrAndAnalogReadsZero) {
    configure(3, 0x8);
    port.write(G::kBsrr, 1u << 3, 4);
    EXPECT_EQ(port.pin(3).mode(), PinMode::InputPullUp);
    EXPECT_EQ(port.pin(3).level(), Level::High);
    port.write(G::kBrr, 1u << 3, 4);
    EXPECT_EQ(port.pin(3).mode(), PinMode::InputPullDown);
    EXPECT_EQ(port.pin(3).level(), Level::Low);

    const int driver = port.pin(4).add_external_driver();
    port.pin(4).set_external(driver, 0, Level::High);
    configure(4, 0x0);
    EXPECT_EQ(port.pin(4).level(), Level::High);  // the line is high, the input buffer is off
    EXPECT_FALSE(idr(4));
}

TEST_F(GpioTest, BsrrSetWinsOverResetAndHalfWordWritesReachTheirHalf) {
    port.write(G::kOdr, 0x00F0, 4);
    port.write(G::kBsrr, (1u << 3) | (1u << (16 + 3)) | (1u << (16 + 4)), 4);
    EXPECT_EQ(port.odr(), 0x00E8u);
    port.write(G::kBsrr + 2, 1u << 5, 2);  // the upper half alone: reset bits
    EXPECT_EQ(port.odr(), 0x00C8u);
    port.write(G::kBsrr, 1u << 0, 2);
    EXPECT_EQ(port.odr(), 0x00C9u);
    port.write(G::kBrr, 0xFFFF0080u, 4);  // BRR has no upper half
    EXPECT_EQ(port.odr(), 0x0049u);
    EXPECT_EQ(port.read(G::kBsrr, 4), 0u);
    EXPECT_EQ(port.read(G::kBrr, 4), 0u);
    port.write(G::kIdr, 0xFFFF, 4);  // read-only
    EXPECT_EQ(port.read(G::kIdr, 4), 0u);
}

TEST_F(GpioTest, OutsideDriversAgainstPullsAndOutputs) {
    GpioPin& p = port.pin(13);
    const int key = p.add_external_driver();
    const int other = p.add_external_driver();
    auto drive = [&](int driver, Ticks t, std::optional<Level> level) {
        at(t);
        p.set_external(driver, t, level);
    };
    port.write(G::kBsrr, 1u << 13, 4);
    configure(13, 0x8);  // pull-up
    EXPECT_EQ(p.level(), Level::High);
    drive(key, 100, Level::Low);  // a key to ground beats the pull-up
    EXPECT_EQ(p.level(), Level::Low);
    EXPECT_FALSE(idr(13));
    drive(other, 110, Level::High);  // two outside drivers that disagree: low
    EXPECT_EQ(p.level(), Level::Low);
    drive(key, 120, std::nullopt);
    drive(other, 120, std::nullopt);
    EXPECT_EQ(p.level(), Level::High);

    at(130);
    configure(13, 0x4);  // floating with nothing outside
    EXPECT_EQ(p.level(), Level::Z);
    EXPECT_FALSE(idr(13));
    drive(key, 140, Level::High);
    EXPECT_TRUE(idr(13));

    at(150);
    configure(13, 0x7);  // open drain, latch 1: released to the outside level
    EXPECT_EQ(p.level(), Level::High);
    at(160);
    port.write(G::kBrr, 1u << 13, 4);
    EXPECT_EQ(p.level(), Level::Low);
    at(170);
    configure(13, 0x3);  // push-pull drives its latch whatever is outside
    port.write(G::kBsrr, 1u << 13, 4);
    drive(key, 180, Level::Low);
    EXPECT_EQ(p.level(), Level::High);

    const std::vector<std::pair<Ticks, Level>> expected = {{0, Level::High},   {100, Level::Low}, {120, Level::High},
                                                           {130, Level::Z},    {140, Level::High}, {160, Level::Low},
                                                           {170, Level::High}};
    std::vector<std::pair<Ticks, Level>> history;
    for (const auto& c : p.signal().history()) history.emplace_back(c.at, c.level);
    EXPECT_EQ(history, expected);
}

TEST_F(GpioTest, AlternateOutputLevelsReachThePinAsResolvingItAgainWouldPutThem) {
    // A push-pull alternate output passes its level straight to the pin; open drain, a clock
    // and a mode without the alternate function weigh it against the outside. After each level
    // the pin is resolved again from scratch: it must not move, nor its input.
    struct Case {
        uint32_t nibble;
        std::optional<Level> outside;
        ClockRate clock;   // an alternate clock running during the levels
        bool clock_before;  // a clock started and stopped before them
    };
    const Case cases[] = {
        {0xB, std::nullopt, {}, false},           {0xB, Level::Low, {}, false},
        {0xB, std::nullopt, {}, true},            {0xB, std::nullopt, ClockRate(8'000'000), false},
        {0xF, std::nullopt, {}, false},           {0xF, Level::High, {}, false},
        {0x4, Level::High, {}, false},
    };
    const Level levels[] = {Level::High, Level::Low, Level::Z, Level::High, Level::High, Level::Low};
    // PA7 with a listener on its input, PA6 without one (its levels take a shorter path).
    for (const int n : {7, 6}) {
        GpioPin& p = port.pin(n);
        const bool listened = n == 7;
        const int driver = p.add_external_driver();
        std::vector<std::pair<Ticks, bool>> seen;
        if (listened) p.input_changes.connect([&](Ticks t, bool level) { seen.emplace_back(t, level); });
        Ticks t = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "pin " << n << " nibble " << c.nibble << " clock " << c.clock.hz());
            at(t += 10);
            port.reset();
            p.set_external(driver, t, c.outside);
            configure(n, c.nibble);
            if (c.clock_before) {
                p.set_alternate_clock(t, ClockRate(8'000'000));
                at(t += 10);
                p.set_alternate_clock(t, ClockRate());
            }
            p.set_alternate_clock(t, c.clock);
            for (const Level level : levels) {
                at(t += 10);
                const bool input_before = idr(n);
                const size_t told_before = seen.size();
                p.set_alternate(t, level);
                const Level shown = p.level();
                const bool input = idr(n);
                // The listeners hear of a change of the input, and of nothing else.
                if (listened) {
                    EXPECT_EQ(seen.size(), told_before + (input != input_before ? 1 : 0));
                }
                if (seen.size() > told_before) {
                    EXPECT_EQ(seen.back(), std::make_pair(t, input));
                }
                if (c.nibble == 0xB && !c.clock.running()) {
                    EXPECT_EQ(shown, level);
                    EXPECT_EQ(input, level == Level::High);
                }

                const size_t changes = p.signal().history().size();
                p.configure(t, p.configured_mode());
                EXPECT_EQ(p.level(), shown);
                EXPECT_EQ(p.signal().history().size(), changes);
                EXPECT_EQ(idr(n), input);
                if (listened) {
                    EXPECT_EQ(seen.size(), told_before + (input != input_before ? 1 : 0));
                }
            }
            p.set_alternate_clock(t, ClockRate());
        }
    }
}

TEST_F(GpioTest, InputListenersSeeChangesOfTheInputBitAtTheirTick) {
    GpioPin& p = port.pin(0);
    std::vector<std::pair<Ticks, bool>> seen;
    p.input_changes.connect([&](Ticks t, bool level) { seen.emplace_back(t, level); });
    const int key = p.add_external_driver();
    configure(0, 0x8);  // pull-down: low, as floating read, so no change
    p.set_external(key, 50, Level::High);
    p.set_external(key, 70, std::nullopt);
    p.set_external(key, 90, Level::Low);  // low against the pull-down: no change
    EXPECT_EQ(seen, (std::vector<std::pair<Ticks, bool>>{{50, true}, {70, false}}));
}

TEST_F(GpioTest, WordWritesPutInForceEveryNibbleTheyMoveAndLeaveTheOthers) {
    // A write decodes only the nibbles it moved: after each of these, every pin must still show
    // the mode its nibble and ODR bit select, whichever nibbles moved together (none, one, the
    // first or last of a register, all of them, a pull's direction by ODR in between).
    struct Step {
        uint32_t reg;
        uint32_t value;
    };
    const Step steps[] = {
        {G::kCrl, 0x44444444u}, {G::kCrl, 0x4444444Bu}, {G::kCrl, 0xB444444Bu}, {G::kCrh, 0x18888881u},
        {G::kOdr, 0x0000A5A5u}, {G::kCrl, 0x0123ABCDu}, {G::kCrh, 0x81888818u}, {G::kOdr, 0x00005A5Au},
        {G::kCrl, 0x8888888Bu}, {G::kCrh, 0x44444444u}, {G::kCrl, 0x88888888u},
    };
    for (const Step& s : steps) {
        port.write(s.reg, s.value, 4);
        const uint64_t nibbles = uint64_t{port.crh()} << 32 | port.crl();
        for (int n = 0; n < 16; ++n)
            EXPECT_EQ(port.pin(n).mode(), decode_pin_config((nibbles >> (4 * n)) & 0xFu, (port.odr() >> n) & 1u))
                << "pin " << n << " after 0x" << std::hex << s.value;
    }
}

TEST_F(GpioTest, ALatchWrittenAfterTheModeShowsWhatTheModeWrittenAfterTheLatchShows) {
    // The same nibble and ODR bit reached in both orders, against each outside level: a latch
    // write puts in force only what the mode makes of it (outputs and pulls), and must end
    // where the configuration write, which always puts the pin's mode in force, ends.
    const uint32_t nibbles[] = {0x0, 0x4, 0x8, 0x1, 0x5, 0xB, 0xF};
    const std::optional<Level> outsides[] = {std::nullopt, Level::High, Level::Low};
    for (const uint32_t nibble : nibbles) {
        for (const std::optional<Level>& outside : outsides) {
            for (const uint32_t odr : {1u, 0u}) {
                SCOPED_TRACE(testing::Message() << "nibble " << nibble << " odr " << odr << " outside "
                                                << (outside ? static_cast<int>(*outside) : -1));
                Gpio latch_last{'B', 0x40010C00u, scheduler};
                Gpio mode_last{'C', 0x40011000u, scheduler};
                for (Gpio* p : {&latch_last, &mode_last}) {
                    p->pin(3).set_external(p->pin(3).add_external_driver(), scheduler.now(), outside);
                    p->pin(3).set_alternate(scheduler.now(), Level::High);
                    p->write(G::kOdr, (odr ^ 1u) << 3, 4);  // the other latch first
                }
                const uint32_t crl = (0x44444444u & ~(0xFu << 12)) | (nibble << 12);
                latch_last.write(G::kCrl, crl, 4);
                latch_last.write(G::kOdr, odr << 3, 4);
                mode_last.write(G::kOdr, odr << 3, 4);
                mode_last.write(G::kCrl, crl, 4);
                EXPECT_EQ(latch_last.pin(3).mode(), mode_last.pin(3).mode());
                EXPECT_EQ(latch_last.pin(3).level(), mode_last.pin(3).level());
                EXPECT_EQ(latch_last.read(G::kIdr, 4), mode_last.read(G::kIdr, 4));
            }
        }
    }
}

TEST_F(GpioTest, UsedMarksOnlyPinsWhoseConfigurationChanged) {
    port.write(G::kCrl, 0x44444344u, 4);  // pin 2
    port.write(G::kCrh, 0x44444444u, 4);
    for (int n = 0; n < 16; ++n) EXPECT_EQ(port.pin(n).used(), n == 2) << n;
    port.write(G::kCrl, 0x44444444u, 4);  // back to floating: it was used
    port.reset();
    EXPECT_TRUE(port.pin(2).used());
    EXPECT_EQ(port.pin(2).mode(), PinMode::InputFloating);
}

TEST_F(GpioTest, LockSequenceFreezesTheChosenNibblesUntilReset) {
    const uint32_t lock = (1u << 1) | (1u << 9);
    // A broken sequence does not lock.
    port.write(G::kLckr, G::kLckk | lock, 4);
    port.write(G::kLckr, lock | 1u, 4);
    port.write(G::kLckr, G::kLckk | lock, 4);
    EXPECT_FALSE(port.locked());
    // 1, 0, 1, and a write where the read should come.
    port.write(G::kLckr, lock, 4);
    port.write(G::kLckr, G::kLckk | lock, 4);
    port.write(G::kLckr, lock, 4);
    EXPECT_EQ(port.read(G::kLckr, 4), lock);
    EXPECT_FALSE(port.locked());
    // The proper one: 1, 0, 1 with the same bits.
    port.write(G::kLckr, G::kLckk | lock, 4);
    port.write(G::kLckr, lock, 4);
    port.write(G::kLckr, G::kLckk | lock, 4);
    // The three writes arm the lock; the read that follows returns LCKK = 0 and locks.
    EXPECT_FALSE(port.locked());
    EXPECT_EQ(port.read(G::kLckr, 4), lock);
    EXPECT_TRUE(port.locked());
    EXPECT_EQ(port.read(G::kLckr, 4), G::kLckk | lock);

    port.write(G::kCrl, 0x33333333u, 4);
    port.write(G::kCrh, 0x33333333u, 4);
    EXPECT_EQ(port.crl(), 0x33333343u);
    EXPECT_EQ(port.crh(), 0x33333343u);
    EXPECT_EQ(port.pin(1).mode(), PinMode::InputFloating);
    port.write(G::kLckr, 0, 4);  // the register is frozen too
    EXPECT_EQ(port.read(G::kLckr, 4), G::kLckk | lock);
    port.write(G::kBsrr, 1u << 1, 4);  // the latch is not locked
    EXPECT_EQ(port.odr(), 1u << 1);

    port.reset();
    EXPECT_FALSE(port.locked());
    port.write(G::kCrl, 0x33333333u, 4);
    EXPECT_EQ(port.crl(), 0x33333333u);
}

TEST_F(GpioTest, ResetEndsALockAndAKeySequenceWithEverythingElseAtItsResetValue) {
    const uint32_t lock = 1u << 3;
    port.write(G::kLckr, G::kLckk | lock, 4);
    port.write(G::kLckr, lock, 4);
    port.write(G::kLckr, G::kLckk | lock, 4);
    EXPECT_EQ(port.read(G::kLckr, 4), lock);
    ASSERT_TRUE(port.locked());
    port.reset();
    EXPECT_FALSE(port.locked());
    EXPECT_EQ(port.read(G::kLckr, 4), 0u);
    // Two steps of the sequence, every register at its reset value again: after the reset the
    // third write is a first one, and the read does not lock.
    port.write(G::kLckr, G::kLckk, 4);
    port.write(G::kLckr, 0, 4);
    port.reset();
    port.write(G::kLckr, G::kLckk, 4);
    EXPECT_EQ(port.read(G::kLckr, 4), 0u);
    EXPECT_FALSE(port.locked());
}

TEST_F(GpioTest, StableUntilNeverForEveryRegister) {
    for (uint32_t offset = 0; offset <= G::kLckr; offset += 4) EXPECT_EQ(port.stable_until(offset), kNever);
}

TEST(Led, LitWhileDrivenLowDarkWhileHighUndrivenWhileFloating) {
    Scheduler scheduler;
    Gpio port{'D', 0x40011400u, scheduler};
    Timeline timeline;
    Led led("LED_PD2", port.pin(2).signal(), timeline);
    EXPECT_FALSE(led.driven());

    scheduler.advance_to(10);
    port.write(Gpio::kCrl, 0x44444344u, 4);  // push-pull, latch low: lit
    EXPECT_TRUE(led.lit());
    scheduler.advance_to(20);
    port.write(Gpio::kBsrr, 1u << 2, 4);  // dark
    scheduler.advance_to(30);
    port.write(Gpio::kBsrr, 1u << 2, 4);  // no change, no record
    port.write(Gpio::kCrl, 0x44444444u, 4);  // floating: dark and undriven
    EXPECT_FALSE(led.lit());
    EXPECT_FALSE(led.driven());

    struct Want {
        Ticks at;
        bool lit;
        bool driven;
    };
    const Want want[] = {{10, true, true}, {20, false, true}, {30, false, false}};
    const auto records = timeline.of_kind("led");
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].at, want[i].at);
        EXPECT_EQ(records[i].text("name"), "LED_PD2");
        EXPECT_EQ(records[i].integer("lit") != 0, want[i].lit) << i;
        EXPECT_EQ(records[i].integer("driven") != 0, want[i].driven) << i;
    }
}

}  // namespace
}  // namespace sim
