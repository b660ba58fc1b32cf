// The periodic timer interrupt: LED_PD2 changes once inside Timerx_Init and then every 500.1 ms
// whatever the arguments, only update interrupts arrive, and Timerx_Init takes TIM3's time base
// from under a running PWM output.
#include "HARDWARE/LED/led.h"
#include "HARDWARE/PWM/pwm.h"
#include "HARDWARE/TIMER/timer.h"
#include "stm32f10x_tim.h"
#include "support/board_test.h"
#include "system_stm32f10x.h"

namespace {

using sim::Ticks;
using test_support::BoardTest;
using test_support::high_pulses;
using test_support::WriteLog;

constexpr uint32_t kTim3Cr1 = 0x40000400;
// 5001 counts of 7200 cycles of the 72 MHz timer clock.
constexpr Ticks kUpdatePeriod = sim::cycles_to_ticks(5001ull * 7200, 72000000);
constexpr Ticks kCount = sim::cycles_to_ticks(7200, 72000000);

class PeriodicTimerTest : public BoardTest {
protected:
    sim::Board& started() {
        auto& b = make_board();
        EXPECT_TRUE(b.call([] {
            SystemInit();
            NVIC_Configuration();
            LED_Init();
        }));
        return b;
    }
    std::vector<Ticks> pd2_changes(Ticks from) {
        std::vector<Ticks> out;
        for (const auto& c : board().pin("PD2").signal().history())
            if (c.at > from) out.push_back(c.at);
        return out;
    }
};

TEST_F(PeriodicTimerTest, LedChangesOnceInsideTheInitThenEvery500Point1MillisecondsWhateverTheArguments) {
    EXPECT_NEAR(sim::to_seconds(kUpdatePeriod), 0.5001, 1e-12);
    struct Args {
        uint16_t arr, psc;
    };
    for (const Args a : {Args{0, 0}, Args{65535, 65535}, Args{5000, 7199}}) {
        SCOPED_TRACE(::testing::Message() << "Timerx_Init(" << a.arr << ", " << a.psc << ")");
        auto& b = started();
        WriteLog cr1;
        cr1.attach(b, kTim3Cr1);
        const Ticks before = b.now();
        ASSERT_TRUE(b.call([a] { Timerx_Init(a.arr, a.psc); }));
        const Ticks after = b.now();
        ASSERT_FALSE(cr1.entries.empty());
        const Ticks counter_started = cr1.entries.back().at;  // TIM_Cmd's write of CEN
        ASSERT_TRUE(cr1.entries.back().value & 1u);

        b.wait(sim::seconds(5.1));
        const auto changes = pd2_changes(before);
        ASSERT_EQ(changes.size(), 11u);
        // The update flag of the time-base set-up enters the handler as soon as the channel is
        // enabled, before the counter starts.
        EXPECT_LT(changes[0], counter_started);
        EXPECT_LT(changes[0], after);
        EXPECT_GT(changes[1] - counter_started, kUpdatePeriod);
        EXPECT_LT(changes[1] - counter_started, kUpdatePeriod + sim::micros(5));
        for (size_t i = 2; i < changes.size(); ++i) EXPECT_EQ(changes[i] - changes[i - 1], kUpdatePeriod) << i;
    }
}

TEST_F(PeriodicTimerTest, OnlyUpdateInterruptsArriveThoughTheTriggerInterruptIsEnabled) {
    auto& b = started();
    const Ticks from = b.now();
    const uint64_t taken_before = b.cpu().exceptions_taken();
    ASSERT_TRUE(b.call([] { Timerx_Init(0, 0); }));
    b.wait(sim::seconds(3));
    EXPECT_EQ(b.tim3().peek(0x0C) & 0x41u, 0x41u) << "update and trigger interrupts enabled";
    EXPECT_EQ(b.tim3().status() & 0x40u, 0u) << "no trigger event: TIF stays clear";
    // One entry for the set-up's update and one per overflow in 3 s, each toggling LED_PD2; an
    // entry for anything else would find no update flag and leave the LED alone.
    const uint64_t entries = b.cpu().exceptions_taken() - taken_before;
    EXPECT_EQ(entries, 1u + 5u);
    EXPECT_EQ(entries, pd2_changes(from).size());
    EXPECT_TRUE(b.cpu().stuck_in().empty());
}

TEST_F(PeriodicTimerTest, InitAfterThePwmOutputChangesItsPeriodAndPrescaler) {
    auto& b = make_board();
    ASSERT_TRUE(b.call([] {
        SystemInit();
        NVIC_Configuration();
        LED_Init();
        PWM_Init(500, 2500);
        TIM_SetCompare2(TIM3, 15);
    }));
    const auto& pa7 = b.pin("PA7").signal();
    b.wait(sim::millis(100));
    const auto servo = high_pulses(pa7, 0, b.now());
    ASSERT_GE(servo.size(), 4u);
    EXPECT_EQ(servo.back().width(), 15 * sim::cycles_to_ticks(2501, 72000000));

    ASSERT_TRUE(b.call([] { Timerx_Init(500, 2500); }));
    const Ticks switched = b.now();
    b.wait(sim::seconds(2.1));
    const auto pulses = high_pulses(pa7, switched, b.now());
    ASSERT_GE(pulses.size(), 3u);
    // The channel keeps its mode and compare value; the time base is the periodic timer's.
    for (size_t i = 0; i < pulses.size(); ++i) {
        EXPECT_EQ(pulses[i].width(), 15 * kCount) << i;
        if (i > 0) {
            EXPECT_EQ(pulses[i].rise - pulses[i - 1].rise, kUpdatePeriod) << i;
        }
    }
}

}  // namespace
