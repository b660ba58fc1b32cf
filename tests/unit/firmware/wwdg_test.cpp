// The window watchdog with its early-wakeup handler: the decrement and early-wakeup periods of
// every prescaler, the three reset rules (counter written with T6 clear, reload above the
// window, T6 cleared by a decrement nobody prevented), the stale flag WWDG_Init clears, and a
// key-interrupt handler that keeps the early-wakeup handler from running in time.
#include "HARDWARE/EXTI/exti.h"
#include "HARDWARE/LED/led.h"
#include "HARDWARE/WDG/wdg.h"
#include "SYSTEM/delay/delay.h"
#include "stm32f10x_rcc.h"
#include "stm32f10x_wwdg.h"
#include "support/board_test.h"

namespace {

using sim::Ticks;
using sim::WindowWatchdog;
using test_support::BoardTest;
using test_support::WriteLog;

constexpr uint32_t kWwdgCr = 0x40002C00;

// One decrement at PCLK1 36 MHz: 4096 x 2^WDGTB cycles.
constexpr Ticks decrement(uint32_t fprer) { return sim::cycles_to_ticks(4096ull << (fprer >> 7), 36000000); }

uint32_t counter() { return WWDG->CR & 0x7Fu; }

class WwdgTest : public BoardTest {
protected:
    // Clock tree at 72 MHz (PCLK1 36 MHz), delays, grouping 2, both LEDs dark; CR writes logged.
    sim::Board& started() {
        auto& b = make_board();
        cr_writes = WriteLog{};
        cr_writes.attach(b, kWwdgCr);
        EXPECT_TRUE(b.call([] {
            test_support::clock_72mhz();
            NVIC_Configuration();
            LED_Init();
        }));
        return b;
    }
    // The early-wakeup handler's reloads: its CR writes of 0x7F.
    std::vector<Ticks> handler_reloads() {
        std::vector<Ticks> out;
        for (const auto& e : cr_writes.entries)
            if (e.value == 0x7F) out.push_back(e.at);
        return out;
    }
    WriteLog cr_writes;
};

TEST_F(WwdgTest, EachPrescalerGivesItsDecrementAndEarlyWakeupPeriod) {
    struct Row {
        uint32_t fprer;
        double decrement_us;         // one decrement
        double reload_to_wakeup_ms;  // 63 decrements: LED_PD2 changes at this rate
    };
    const Row rows[] = {
        {WWDG_Prescaler_1, 113.78, 7.168},
        {WWDG_Prescaler_2, 227.56, 14.336},
        {WWDG_Prescaler_4, 455.11, 28.672},
        {WWDG_Prescaler_8, 910.22, 57.344},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "fprer 0x" << std::hex << r.fprer);
        auto& b = started();
        Ticks init_done = 0;
        // cppcheck-suppress constVariable ; the lambda below fills it, which cppcheck does not follow
        Ticks changes[3] = {};
        ASSERT_TRUE(b.call([&] {
            WWDG_Init(0x7F, 0x5F, r.fprer);
            init_done = b.now();
            for (Ticks& t : changes) {
                const uint32_t before = counter();
                while (counter() == before) {
                }
                t = b.now();
            }
        }));
        const Ticks one = changes[2] - changes[1];
        EXPECT_EQ(changes[1] - changes[0], one);
        EXPECT_EQ(one, decrement(r.fprer));
        EXPECT_NEAR(sim::to_micros(one), r.decrement_us, 0.005);

        b.wait(Ticks{20} * 63 * one);
        EXPECT_TRUE(resets().empty());
        const auto toggles = changes_of("PD2", init_done);
        ASSERT_GE(toggles.size(), 19u);
        // From 0x7F to 0x40 is 63 decrements, the first of them cut short by the write's phase.
        EXPECT_GT(toggles[0] - init_done, 62 * one);
        EXPECT_LT(toggles[0] - init_done, 63 * one);
        for (size_t i = 1; i < toggles.size(); ++i) EXPECT_EQ(toggles[i] - toggles[i - 1], 63 * one) << i;
        EXPECT_NEAR(sim::to_seconds(63 * one) * 1000.0, r.reload_to_wakeup_ms, 0.0005);
    }
}

TEST_F(WwdgTest, ACounterStartBelow0x40ResetsAtOnce) {
    auto& b = started();
    EXPECT_FALSE(b.call([] { WWDG_Init(0x3F, 0x5F, WWDG_Prescaler_8); })) << "the reset ends the call";
    ASSERT_EQ(resets().size(), 1u);
    EXPECT_EQ(resets()[0].text("cause"), "WWDG");
    ASSERT_EQ(cr_writes.entries.size(), 1u);
    EXPECT_EQ(cr_writes.entries[0].value, 0xBFu);
    EXPECT_EQ(resets()[0].at, cr_writes.entries[0].at);
    EXPECT_EQ(b.wwdg().last_reset_cause(), WindowWatchdog::ResetCause::T6ClearedByWrite);
    EXPECT_TRUE(b.rcc().peek(0x24) & sim::Rcc::kCsrWwdgReset);
}

TEST_F(WwdgTest, AWindowBelow0x40ResetsAtTheFirstEarlyWakeup) {
    auto& b = started();
    Ticks init_done = 0;
    ASSERT_TRUE(b.call([&] {
        WWDG_Init(0x7F, 0x3F, WWDG_Prescaler_8);
        init_done = b.now();
    }));
    b.wait(sim::millis(200));
    ASSERT_EQ(resets().size(), 1u);
    EXPECT_EQ(b.wwdg().last_reset_cause(), WindowWatchdog::ResetCause::ReloadOutsideWindow);
    // The handler's reload at 0x40 is above a window of 0x3F: the reset comes with that write,
    // before the handler toggles the LED.
    const auto reloads = handler_reloads();
    ASSERT_EQ(reloads.size(), 1u);
    EXPECT_EQ(resets()[0].at, reloads[0]);
    EXPECT_GT(reloads[0] - init_done, 62 * decrement(WWDG_Prescaler_8));
    EXPECT_LT(reloads[0] - init_done, 63 * decrement(WWDG_Prescaler_8));
    // LED_PD2 stayed dark until the reset made PD2 a floating input again.
    const auto changes = changes_of("PD2", init_done);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], resets()[0].at);
    EXPECT_EQ(b.pin("PD2").signal().level(), sim::Level::Z);
}

TEST_F(WwdgTest, ASetCounterAboveTheWindowResets) {
    struct Row {
        uint32_t counter_at_write;
        bool resets;
    };
    // Window 0x5F: a reload is allowed from 0x5F down.
    for (const Row r : {Row{0x70, true}, Row{0x60, true}, Row{0x5F, false}, Row{0x41, false}}) {
        SCOPED_TRACE(::testing::Message() << "counter 0x" << std::hex << r.counter_at_write);
        auto& b = started();
        const bool returned = b.call([&] {
            WWDG_Init(0x7F, 0x5F, WWDG_Prescaler_8);
            while (counter() != r.counter_at_write) {
            }
            WWDG_Set_Counter(0x7F);
        });
        EXPECT_EQ(returned, !r.resets);
        b.wait(sim::millis(200));
        if (r.resets) {
            ASSERT_EQ(resets().size(), 1u);
            EXPECT_EQ(resets()[0].at, cr_writes.entries.back().at);
            EXPECT_EQ(b.wwdg().last_reset_cause(), WindowWatchdog::ResetCause::ReloadOutsideWindow);
        } else {
            EXPECT_TRUE(resets().empty());
            EXPECT_GE(handler_reloads().size(), 2u) << "the early-wakeup handler keeps it running";
        }
    }
}

TEST_F(WwdgTest, AStaleEarlyWakeupFlagDoesNotStartTheHandler) {
    auto& b = started();
    uint32_t stale = 0;
    Ticks init_done = 0;
    ASSERT_TRUE(b.call([&] {
        // The counter runs free from 0x7F once clocked, activated or not: 63 decrements of
        // 113.78 us later it passes 0x40 and sets EWIF.
        RCC_APB1PeriphClockCmd(RCC_APB1Periph_WWDG, ENABLE);
        delay_ms(10);
        stale = WWDG->SR;
        WWDG_Init(0x7F, 0x5F, WWDG_Prescaler_1);
        init_done = b.now();
    }));
    ASSERT_EQ(stale, 1u);
    b.wait(sim::millis(20));
    const auto reloads = handler_reloads();
    ASSERT_FALSE(reloads.empty());
    EXPECT_GT(reloads[0] - init_done, 62 * decrement(WWDG_Prescaler_1)) << "first entry at the real early wakeup";
    EXPECT_TRUE(resets().empty());
}

TEST_F(WwdgTest, AKeyHandlerStillWaitingOneDecrementAfterTheEarlyWakeupLetsItReset) {
    struct Row {
        int64_t lead_us;  // the key press, this long before the next early wakeup
        bool resets;
    };
    // The key handler waits 10 ms at the WWDG's preemption level; one decrement is 0.91 ms.
    const Row rows[] = {
        {5000, true},    // 5 ms of its wait still to go at the early wakeup
        {9700, false},   // 0.3 ms to go: the reload comes late but before the next decrement
        {-5000, false},  // pressed after the early wakeup
    };
    const Ticks one = decrement(WWDG_Prescaler_8);
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "lead " << r.lead_us << " us");
        auto& b = started();
        ASSERT_TRUE(b.call([] {
            RCC_APB2PeriphClockCmd(RCC_APB2Periph_AFIO, ENABLE);
            EXTIX_Init();
            WWDG_Init(0x7F, 0x5F, WWDG_Prescaler_8);
        }));
        b.wait(sim::millis(150));
        ASSERT_EQ(handler_reloads().size(), 2u);
        const Ticks last_reload = handler_reloads().back();
        const Ticks next_wakeup = last_reload + 63 * one;
        const Ticks press = static_cast<Ticks>(static_cast<int64_t>(next_wakeup) -
                                               r.lead_us * static_cast<int64_t>(sim::micros(1)));
        b.key("PA0").press(press, sim::millis(30));
        b.wait(next_wakeup + sim::millis(100) - b.now());
        if (r.resets) {
            ASSERT_EQ(resets().size(), 1u);
            EXPECT_EQ(b.wwdg().last_reset_cause(), WindowWatchdog::ResetCause::CounterExpired);
            // One decrement after the early wakeup that nobody served.
            EXPECT_GT(resets()[0].at - last_reload, 63 * one);
            EXPECT_LT(resets()[0].at - last_reload, 64 * one);
            EXPECT_EQ(handler_reloads().size(), 2u);
        } else {
            EXPECT_TRUE(resets().empty());
            EXPECT_GE(handler_reloads().size(), 3u);
        }
    }
}

}  // namespace
