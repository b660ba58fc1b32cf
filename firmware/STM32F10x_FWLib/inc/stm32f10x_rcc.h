// Reset and clock control: peripheral clock enables and the clock frequencies in force.
#ifndef SERVO_FWLIB_RCC_H
#define SERVO_FWLIB_RCC_H

#include "stm32f10x_types.h"

// Frequencies in Hz as RCC_GetClocksFreq found them; a later clock change does not update a filled
// copy.
struct RCC_ClocksTypeDef {
    u32 SYSCLK_Frequency;
    u32 HCLK_Frequency;
    // Timers on APB1 run at twice this when the APB1 prescaler is not 1: PCLK1 at 36 MHz gives
    // TIM3 72 MHz.
    u32 PCLK1_Frequency;
    u32 PCLK2_Frequency;
    u32 ADCCLK_Frequency;
};

// APB2ENR bits.
constexpr u32 RCC_APB2Periph_AFIO = 0x00000001;
// One bit per peripheral, so masks of the same bus can be ORed: GPIOA with AFIO is 0x5.
constexpr u32 RCC_APB2Periph_GPIOA = 0x00000004;
constexpr u32 RCC_APB2Periph_GPIOB = 0x00000008;
constexpr u32 RCC_APB2Periph_GPIOC = 0x00000010;
constexpr u32 RCC_APB2Periph_GPIOD = 0x00000020;
constexpr u32 RCC_APB2Periph_GPIOE = 0x00000040;
constexpr u32 RCC_APB2Periph_ADC1 = 0x00000200;
constexpr u32 RCC_APB2Periph_ADC2 = 0x00000400;
constexpr u32 RCC_APB2Periph_TIM1 = 0x00000800;
constexpr u32 RCC_APB2Periph_SPI1 = 0x00001000;
constexpr u32 RCC_APB2Periph_USART1 = 0x00004000;

// APB1ENR bits.
constexpr u32 RCC_APB1Periph_TIM2 = 0x00000001;
constexpr u32 RCC_APB1Periph_TIM3 = 0x00000002;
constexpr u32 RCC_APB1Periph_TIM4 = 0x00000004;
constexpr u32 RCC_APB1Periph_WWDG = 0x00000800;
constexpr u32 RCC_APB1Periph_SPI2 = 0x00004000;
constexpr u32 RCC_APB1Periph_USART2 = 0x00020000;
constexpr u32 RCC_APB1Periph_USART3 = 0x00040000;
constexpr u32 RCC_APB1Periph_I2C1 = 0x00200000;
constexpr u32 RCC_APB1Periph_I2C2 = 0x00400000;
constexpr u32 RCC_APB1Periph_USB = 0x00800000;
constexpr u32 RCC_APB1Periph_CAN1 = 0x02000000;
constexpr u32 RCC_APB1Periph_BKP = 0x08000000;
constexpr u32 RCC_APB1Periph_PWR = 0x10000000;

extern "C" {
// The mask must belong to this bus, as both functions take a plain u32: 0x4 is GPIOA here but TIM4
// in RCC_APB1PeriphClockCmd, and a mix-up still compiles.
void RCC_APB2PeriphClockCmd(u32 RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(u32 RCC_APB1Periph, FunctionalState NewState);
// Frequencies as the RCC registers set them at the call.
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);
}

#endif
