// The servo signal measured on PA7: pulse widths and period to the tick, the constant levels at
// both ends of the compare range, and a compare write acting inside the running period.
#include "HARDWARE/PWM/pwm.h"
#include "stm32f10x_tim.h"
#include "support/board_test.h"
#include "system_stm32f10x.h"

namespace {

using sim::Level;
using sim::Ticks;
using test_support::BoardTest;
using test_support::high_pulses;

// One timer count: 2501 cycles of the 72 MHz timer clock.
constexpr Ticks kCount = sim::cycles_to_ticks(2501, 72000000);
constexpr Ticks kPeriod = 501 * kCount;

class PwmTest : public BoardTest {
protected:
    sim::Board& running(uint16_t compare) {
        auto& b = make_board();
        EXPECT_TRUE(b.call([compare] {
            SystemInit();
            PWM_Init(500, 2500);
            TIM_SetCompare2(TIM3, compare);
        }));
        return b;
    }
    const sim::Signal& pa7() { return board().pin("PA7").signal(); }
};

TEST_F(PwmTest, HighTimeIsTheCompareValueInCountsEveryPeriod) {
    for (uint16_t compare : {5, 10, 15, 20}) {
        auto& b = running(compare);
        const Ticks from = b.now() + kPeriod;  // skip the period the write landed in
        b.wait(10 * kPeriod);
        const auto pulses = high_pulses(pa7(), from, b.now());
        ASSERT_GE(pulses.size(), 8u) << compare;
        for (size_t i = 0; i < pulses.size(); ++i) {
            EXPECT_EQ(pulses[i].width(), compare * kCount) << "compare " << compare << " pulse " << i;
            if (i > 0) {
                EXPECT_EQ(pulses[i].rise - pulses[i - 1].rise, kPeriod);
            }
        }
    }
    // The figures of the board: 173.7 us and 694.7 us every 17.403 ms.
    EXPECT_NEAR(sim::to_micros(5 * kCount), 173.7, 0.05);
    EXPECT_NEAR(sim::to_micros(20 * kCount), 694.7, 0.05);
    EXPECT_NEAR(sim::to_micros(kPeriod) / 1000.0, 17.403, 0.0005);
}

TEST_F(PwmTest, CompareValuesOutsideThePeriodHoldTheLineConstant) {
    struct Row {
        uint16_t compare;
        Level level;
    };
    for (const Row r : {Row{0, Level::Low}, Row{501, Level::High}, Row{502, Level::High}, Row{0xFFFF, Level::High}}) {
        auto& b = running(r.compare);
        const Ticks from = b.now() + kPeriod;
        b.wait(5 * kPeriod);
        EXPECT_EQ(pa7().level_at(from), r.level) << r.compare;
        EXPECT_TRUE(high_pulses(pa7(), from, b.now()).empty()) << r.compare;
        EXPECT_EQ(pa7().level(), r.level) << r.compare;
    }
}

TEST_F(PwmTest, ACompareWriteActsInsideTheRunningPeriod) {
    auto& b = running(5);
    b.wait(3 * kPeriod);
    // Wait for the start of a period, then two counts into it, and widen the running pulse.
    const Ticks period_start = pa7().history().back().level == Level::High ? pa7().history().back().at : 0;
    ASSERT_NE(period_start, 0u);
    b.wait(period_start + kPeriod + 2 * kCount - b.now());
    ASSERT_TRUE(b.call([] { TIM_SetCompare2(TIM3, 20); }));
    b.wait(2 * kPeriod);
    const auto pulses = high_pulses(pa7(), period_start + kPeriod / 2, b.now());
    ASSERT_GE(pulses.size(), 2u);
    EXPECT_EQ(pulses[0].rise, period_start + kPeriod);
    EXPECT_EQ(pulses[0].width(), 20 * kCount) << "the pulse in flight ends at the new compare value";
}

TEST_F(PwmTest, Pa8IsAFloatingInputAfterPwmInit) {
    auto& b = running(5);
    EXPECT_EQ(b.pin("PA8").mode(), sim::PinMode::InputFloating);
    EXPECT_EQ(b.pin("PA8").signal().level(), Level::Z);
    EXPECT_EQ(b.pin("PA7").mode(), sim::PinMode::AltPushPull);
}

}  // namespace
