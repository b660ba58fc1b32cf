// The key interrupts: which LEDs a press toggles, bounce and near-simultaneous presses swallowed
// by the handlers' 10 ms wait, an edge pending before its vector is enabled, EXTIX_Init without
// the AFIO clock, and a foreground delay cut short by a key interrupt.
#include <algorithm>
#include <string>
#include <vector>

#include "support/board_test.h"

#include "HARDWARE/EXTI/exti.h"
#include "HARDWARE/KEY/key.h"
#include "HARDWARE/LED/led.h"
#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"
#include "stm32f10x_rcc.h"

namespace {

using sim::Ticks;
using test_support::BoardTest;

constexpr uint32_t kMapr = 0x40010004, kExticr1 = 0x40010008, kExticr4 = 0x40010014;
constexpr uint32_t kExtiRtsr = 0x40010408;
constexpr uint32_t kIser0 = 0xE000E100, kSysTickLoad = 0xE000E014;
constexpr Ticks kMs = sim::millis(1);
// A handler's entry: its 10 ms wait (90000 + 1 SysTick counts) and a few accesses around it.
constexpr Ticks kHandlerWait = sim::millis(10);
constexpr Ticks kSlack = sim::micros(20);

// Changes of a signal after `from`.
std::vector<Ticks> changes(const sim::Signal& s, Ticks from) {
    std::vector<Ticks> out;
    for (const auto& c : s.history())
        if (c.at > from) out.push_back(c.at);
    return out;
}

class KeyIrqTest : public BoardTest {
protected:
    // The bring-up without the serial console (whose set-up switches the AFIO clock on: done
    // here by hand when `afio_clock`) and without PWM_Init, which would float PA8.
    void bring_up(bool afio_clock = true, bool key_irq = true) {
        make_board();
        ASSERT_TRUE(board().call([&] {
            test_support::clock_72mhz();
            NVIC_Configuration();
            if (afio_clock) RCC_APB2PeriphClockCmd(RCC_APB2Periph_AFIO, ENABLE);
            LED_Init();
            KEY_Init();
            if (key_irq) EXTIX_Init();
        }));
    }
    const sim::Signal& pa8() { return board().pin("PA8").signal(); }
    const sim::Signal& pd2() { return board().pin("PD2").signal(); }
};

struct Stroke {
    std::string key;
    Ticks at;  // after the start of the case
    Ticks hold;
    Ticks press_bounce = 0;
    Ticks release_bounce = 0;
};

struct PressCase {
    const char* what;
    std::vector<Stroke> strokes;
    int pa8, pd2;  // toggles
};

TEST_F(KeyIrqTest, PressesToggleTheirLeds) {
    const PressCase cases[] = {
        {"PA0 toggles both", {{"PA0", kMs, 50 * kMs}}, 1, 1},
        {"PA13 toggles LED_PA8", {{"PA13", kMs, 50 * kMs}}, 1, 0},
        {"PA15 toggles LED_PD2", {{"PA15", kMs, 50 * kMs}}, 0, 1},
        {"PA0 bouncing 3 ms", {{"PA0", kMs, 50 * kMs, 3 * kMs}}, 1, 1},
        {"PA13 bouncing 8 ms", {{"PA13", kMs, 50 * kMs, 8 * kMs}}, 1, 0},
        {"PA13, then PA15 within 10 ms", {{"PA13", kMs, 50 * kMs}, {"PA15", 4 * kMs, 50 * kMs}}, 1, 0},
        {"PA15, then PA13 within 10 ms", {{"PA15", kMs, 50 * kMs}, {"PA13", 9 * kMs, 50 * kMs}}, 1, 0},
        {"PA15, then PA13 after 10 ms", {{"PA15", kMs, 50 * kMs}, {"PA13", 15 * kMs, 50 * kMs}}, 1, 1},
        // The release's chatter has edges of the pressing kind: the handler serves one of them.
        {"PA15 bouncing on release", {{"PA15", kMs, 50 * kMs, 0, 3 * kMs}}, 0, 2},
    };
    for (const PressCase& c : cases) {
        SCOPED_TRACE(c.what);
        bring_up();
        const Ticks start = board().now();
        for (const Stroke& s : c.strokes) {
            sim::Key& key = board().key(s.key);
            key.set_bounce({s.press_bounce, 6, 1});
            key.press_at(start + s.at);
            key.set_bounce({s.release_bounce, 6, 1});
            key.release_at(start + s.at + s.hold);
        }
        board().wait(100 * kMs);
        const auto a = changes(pa8(), start);
        const auto d = changes(pd2(), start);
        EXPECT_EQ(static_cast<int>(a.size()), c.pa8);
        EXPECT_EQ(static_cast<int>(d.size()), c.pd2);
        // The first toggle comes after the handler's wait, not before.
        const Ticks first_press = start + c.strokes.front().at;
        Ticks first_toggle = sim::kNever;
        for (const auto* toggles : {&a, &d})
            if (!toggles->empty()) first_toggle = std::min(first_toggle, toggles->front());
        EXPECT_GE(first_toggle, first_press + kHandlerWait);
        EXPECT_LT(first_toggle, first_press + kHandlerWait + kSlack);
    }
}

TEST_F(KeyIrqTest, ACleanReleaseTogglesNothing) {
    bring_up();
    board().key("PA0").press_at(board().now());
    board().wait(50 * kMs);
    const Ticks released = board().now();
    board().key("PA0").release_at(released);
    board().wait(50 * kMs);
    EXPECT_TRUE(changes(pa8(), released).empty());
    EXPECT_TRUE(changes(pd2(), released).empty());
    EXPECT_EQ(board().exti().pr(), 0u);
}

TEST_F(KeyIrqTest, AnEdgeBeforeTheVectorIsEnabledIsServedOnceItIs) {
    bring_up(true, false);
    // PA0 pressed right after EXTI_Init arms line 0 and before NVIC_Init enables EXTI0.
    board().bus().watch_writes(kExtiRtsr, [&](uint32_t, uint32_t value) {
        if (value & 1u) board().key("PA0").press_at(board().now());
    });
    uint32_t pending_at_enable = 0;
    Ticks enabled_at = 0;
    board().bus().watch_writes(kIser0, [&](uint32_t, uint32_t value) {
        if (value & (1u << 6)) {
            pending_at_enable = board().exti().pr();
            enabled_at = board().now();
        }
    });
    ASSERT_TRUE(board().call([] { EXTIX_Init(); }));
    board().wait(30 * kMs);
    EXPECT_EQ(pending_at_enable, 1u) << "line 0 pending when its vector was enabled";
    const auto a = changes(pa8(), 0);
    const auto d = changes(pd2(), 0);
    // LED_Init's two edges per LED (low as an output, then set high), then one toggle.
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_GE(a.back(), enabled_at + kHandlerWait);
    EXPECT_LT(a.back(), enabled_at + kHandlerWait + kSlack);
}

TEST_F(KeyIrqTest, WithoutTheAfioClockTheFirstRemapWriteIsLost) {
    for (const bool clock_on_before : {true, false}) {
        SCOPED_TRACE(clock_on_before ? "AFIO clock on before" : "AFIO clock off before");
        bring_up(clock_on_before);
        std::vector<uint32_t> dropped;
        for (const auto& r : board().diagnostics().reports())
            if (r.kind == sim::AccessReport::Kind::ClockOff) dropped.push_back(r.address);
        if (clock_on_before) {
            EXPECT_TRUE(dropped.empty());
            EXPECT_EQ(board().afio().swj_cfg(), 2u);
            EXPECT_FALSE(board().afio().debug_owns(board().pin("PA15")));
        } else {
            // GPIO_PinRemapConfig's read, its clearing write and its setting write.
            EXPECT_EQ(dropped, (std::vector<uint32_t>{kMapr, kMapr, kMapr}));
            EXPECT_EQ(board().afio().swj_cfg(), 0u) << "the debug port keeps all its pins";
            EXPECT_TRUE(board().afio().debug_owns(board().pin("PA15")));
        }
        // The line sources come after the clock and are in place either way.
        for (uint32_t a : dropped) EXPECT_TRUE(a != kExticr1 && a != kExticr4);
        EXPECT_TRUE(board().rcc().apb2enr() & 1u);

        // JTDI's input still reaches EXTI: PA15 works as a key in both cases.
        const Ticks start = board().now();
        board().key("PA15").press(start + kMs, 30 * kMs);
        board().wait(50 * kMs);
        EXPECT_EQ(changes(pd2(), start).size(), 1u);
    }
}

// Part of the foreground delay's count runs, then the handler's delay ends it: by switching the
// counter off once it runs, or by replacing its count before it starts.
TEST_F(KeyIrqTest, AKeyInterruptCutsAForegroundDelayShort) {
    struct Row {
        const char* what;
        bool before_start;  // the press lands between the foreground's LOAD and CTRL writes
        Ticks press_after;
        Ticks lasts;  // foreground delay_ms(300) from its call to its return
    };
    const Row rows[] = {
        {"interrupt while the counter runs", false, 100 * kMs, 100 * kMs + kHandlerWait},
        {"interrupt before the counter starts", true, 0, kHandlerWait + kHandlerWait},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        bring_up();
        const Ticks start = board().now();
        if (r.before_start) {
            board().bus().watch_writes(kSysTickLoad, [&](uint32_t, uint32_t value) {
                if (value == 2700000u) board().key("PA0").press_at(board().now());
            });
        } else {
            board().key("PA0").press_at(start + r.press_after);
        }
        ASSERT_TRUE(board().call([] { delay_ms(300); }));
        const Ticks lasted = board().now() - start;
        EXPECT_GE(lasted, r.lasts);
        EXPECT_LT(lasted, r.lasts + kSlack);
        EXPECT_EQ(changes(pd2(), start).size(), 1u) << "the handler ran once, its own wait complete";
        if (r.before_start) {
            EXPECT_EQ(board().systick().load(), 90000u) << "the handler's count";
        }
    }
}

// A device reset puts the key pins back to floating inputs, a falling edge on lines 13 and 15
// that the EXTI (still armed until its own reset) sees: it must not survive as a pending key
// interrupt that the next EXTIX_Init would serve with no key pressed.
TEST_F(KeyIrqTest, ADeviceResetLeavesNoKeyInterruptPending) {
    bring_up();
    EXPECT_FALSE(board().call([] { SCB->AIRCR = SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ; }));
    EXPECT_EQ(board().device_resets(), 1u);
    EXPECT_FALSE(board().nvic().pending(16 + EXTI15_10_IRQn));
    EXPECT_FALSE(board().nvic().pending(16 + EXTI0_IRQn));
    EXPECT_EQ(board().exti().pr(), 0u);
}

}  // namespace
