// Interrupt controller and SysTick clock source.
#ifndef SERVO_FWLIB_MISC_H
#define SERVO_FWLIB_MISC_H

#include "stm32f10x_types.h"

struct NVIC_InitTypeDef {
    u8 NVIC_IRQChannel;                    // an IRQn_Type value
    u8 NVIC_IRQChannelPreemptionPriority;  // within the bits the grouping gives it
    u8 NVIC_IRQChannelSubPriority;         // within the remaining bits
    FunctionalState NVIC_IRQChannelCmd;
};

// AIRCR PRIGROUP codes (bits 10:8) for the four implemented priority bits: preemption bits / sub bits.
constexpr u32 NVIC_PriorityGroup_0 = 0x700;  // 0 / 4
constexpr u32 NVIC_PriorityGroup_1 = 0x600;  // 1 / 3
constexpr u32 NVIC_PriorityGroup_2 = 0x500;  // 2 / 2
constexpr u32 NVIC_PriorityGroup_3 = 0x400;  // 3 / 1
constexpr u32 NVIC_PriorityGroup_4 = 0x300;  // 4 / 0

constexpr u32 SysTick_CLKSource_HCLK_Div8 = 0xFFFFFFFB;
constexpr u32 SysTick_CLKSource_HCLK = 0x00000004;

extern "C" {
void NVIC_PriorityGroupConfig(u32 NVIC_PriorityGroup);
void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct);
void SysTick_CLKSourceConfig(u32 SysTick_CLKSource);
}

#endif
