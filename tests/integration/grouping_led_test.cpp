// Priority grouping as the firmware sets it up, the channel priorities the library encodes, and
// the LEDs: their set-up and what their alias words do once PWM_Init owns PA8.
#include "HARDWARE/LED/led.h"
#include "HARDWARE/PWM/pwm.h"
#include "misc.h"
#include "support/board_test.h"
#include "system_stm32f10x.h"

namespace {

using sim::Level;
using test_support::BoardTest;

// Each test builds a fresh simulated board, runs firmware calls inside b.call, and afterwards
// reads the resulting registers, interrupt state and pins from the simulator. The NVIC half
// depends on call order, because a priority byte is computed from the grouping held in AIRCR at
// that moment. The LED half compares the output latch, read through its alias word, with the level
// on the pin, since the two can differ.
class GroupingTest : public BoardTest {};

void channel(u8 irq, u8 preemption, u8 sub) {
    NVIC_InitTypeDef init;
    init.NVIC_IRQChannel = irq;
    init.NVIC_IRQChannelPreemptionPriority = preemption;
    init.NVIC_IRQChannelSubPriority = sub;
    init.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&init);
}

TEST_F(GroupingTest, ConfigurationSelectsGroupTwoAndChangesNothingElse) {
    auto& b = make_board();
    ASSERT_TRUE(b.call([] { NVIC_Configuration(); }));
    EXPECT_EQ(b.scb().prigroup(), 5u);
    // AIRCR reads back 0xFA05 in its upper half, whatever key was written; the 0x500 below it is
    // group value 5 in bits 8 to 10.
    EXPECT_EQ(b.bus().peek(0xE000ED0C), 0xFA050500u);
    EXPECT_EQ(b.device_resets(), 0u) << "no reset request in the same store";
}

TEST_F(GroupingTest, TheFirmwaresChannelsGetTheirPriorityBytes) {
    struct Row {
        // cppcheck-suppress unusedStructMember ; read in the lambda below, which cppcheck does not follow
        u8 irq, preemption, sub, byte;
    };
    // Grouping 2 splits the top four bits of the byte into two of preemption and two of
    // subpriority: 2 and 3 give binary 1011, hence 0xB0.
    const Row rows[] = {
        {WWDG_IRQn, 2, 3, 0xB0}, {EXTI0_IRQn, 2, 2, 0xA0}, {TIM3_IRQn, 0, 3, 0x30},
        {USART1_IRQn, 3, 3, 0xF0}, {EXTI15_10_IRQn, 2, 1, 0x90},
    };
    auto& b = make_board();
    ASSERT_TRUE(b.call([&] {
        NVIC_Configuration();
        for (const Row& r : rows) channel(r.irq, r.preemption, r.sub);
    }));
    for (const Row& r : rows) {
        EXPECT_EQ(b.nvic().irq_priority(r.irq), r.byte) << int(r.irq);
        EXPECT_TRUE(b.nvic().enabled(r.irq)) << int(r.irq);
    }
}

TEST_F(GroupingTest, APriorityIsEncodedByTheGroupingInForceAtTheCall) {
    auto& b = make_board();
    ASSERT_TRUE(b.call([] {
        NVIC_PriorityGroupConfig(NVIC_PriorityGroup_4);  // four bits of preemption
        channel(USART1_IRQn, 3, 3);
        NVIC_Configuration();  // grouping 2 from here on; the byte already written stays
        channel(EXTI0_IRQn, 3, 3);
    }));
    // Grouping 4 leaves no subpriority bits, so the 3 passed for it is dropped; the same arguments
    // under grouping 2 give 0xF0.
    EXPECT_EQ(b.nvic().irq_priority(USART1_IRQn), 0x30) << "preemption 3 of 16 under grouping 4";
    EXPECT_EQ(b.nvic().irq_priority(EXTI0_IRQn), 0xF0);
}

TEST_F(GroupingTest, DisableOnlyClearsTheEnable) {
    auto& b = make_board();
    ASSERT_TRUE(b.call([] {
        NVIC_Configuration();
        channel(TIM3_IRQn, 0, 3);
        NVIC_InitTypeDef off;
        off.NVIC_IRQChannel = TIM3_IRQn;
        // Deliberately different from the 0 set before: had the disabling call rewritten the
        // priority, the byte would be 0xF0 and not 0x30.
        off.NVIC_IRQChannelPreemptionPriority = 3;
        off.NVIC_IRQChannelSubPriority = 3;
        off.NVIC_IRQChannelCmd = DISABLE;
        NVIC_Init(&off);
    }));
    EXPECT_FALSE(b.nvic().enabled(TIM3_IRQn));
    EXPECT_EQ(b.nvic().irq_priority(TIM3_IRQn), 0x30);
}

class LedTest : public BoardTest {};

TEST_F(LedTest, InitDrivesBothPinsHighSoBothLedsAreDark) {
    auto& b = make_board();
    // A one-bit alias word reads only 0 or 1, so a 2 left here would show that the read never
    // happened.
    uint32_t pa8 = 2;
    uint32_t pd2 = 2;
    ASSERT_TRUE(b.call([&] {
        SystemInit();
        LED_Init();
        pa8 = LED_PA8;
        pd2 = LED_PD2;
    }));
    EXPECT_EQ(pa8, 1u);
    EXPECT_EQ(pd2, 1u);
    EXPECT_EQ(b.pin("PA8").mode(), sim::PinMode::OutputPushPull);
    EXPECT_EQ(b.pin("PD2").mode(), sim::PinMode::OutputPushPull);
    EXPECT_EQ(b.pin("PA8").signal().level(), Level::High);
    EXPECT_EQ(b.pin("PD2").signal().level(), Level::High);
    EXPECT_FALSE(b.led("LED_PA8").lit());
    EXPECT_FALSE(b.led("LED_PD2").lit());
    // An undriven LED is dark as well, so this ties the darkness to a pin held high.
    EXPECT_TRUE(b.led("LED_PD2").driven());
}

TEST_F(LedTest, AfterPwmInitTogglingLedPa8MovesOnlyTheLatch) {
    auto& b = make_board();
    std::vector<uint32_t> seen;
    ASSERT_TRUE(b.call([&] {
        SystemInit();
        LED_Init();
        PWM_Init(500, 2500);
        for (int i = 0; i < 4; ++i) {
            pin_toggle(LED_PA8);
            seen.push_back(LED_PA8);
        }
    }));
    // LED_Init leaves the latch at 1, so the first toggle gives 0 and the fourth ends at 1; bit 8
    // is therefore masked out of the port check below.
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 0, 1}));
    EXPECT_EQ(b.pin("PA8").signal().level(), Level::Z);
    EXPECT_FALSE(b.led("LED_PA8").driven());
    EXPECT_FALSE(b.led("LED_PA8").lit());
    // The port's other latches did not move.
    EXPECT_EQ(b.gpio('A').odr() & ~(1u << 8), 0u);
}

}  // namespace
