// General-purpose timers: time base, output compare channel 2, interrupts.
#ifndef SERVO_FWLIB_TIM_H
#define SERVO_FWLIB_TIM_H

#include "stm32f10x_types.h"

struct TIM_TimeBaseInitTypeDef {
    u16 TIM_Prescaler;  // PSC: the counter clock is the timer clock / (TIM_Prescaler + 1)
    u16 TIM_CounterMode;
    u16 TIM_Period;  // ARR
    u16 TIM_ClockDivision;
    u8 TIM_RepetitionCounter;  // advanced timers only; general-purpose timers have none
};

struct TIM_OCInitTypeDef {
    u16 TIM_OCMode;
    u16 TIM_OutputState;
    u16 TIM_OutputNState;  // advanced timers only
    u16 TIM_Pulse;  // compare value
    u16 TIM_OCPolarity;
    u16 TIM_OCNPolarity;   // advanced timers only
    u16 TIM_OCIdleState;   // advanced timers only
    u16 TIM_OCNIdleState;  // advanced timers only
};

// CR1 DIR and CMS.
constexpr u16 TIM_CounterMode_Up = 0x0000;
constexpr u16 TIM_CounterMode_Down = 0x0010;
constexpr u16 TIM_CounterMode_CenterAligned1 = 0x0020;
constexpr u16 TIM_CounterMode_CenterAligned2 = 0x0040;
constexpr u16 TIM_CounterMode_CenterAligned3 = 0x0060;

// CR1 CKD.
constexpr u16 TIM_CKD_DIV1 = 0x0000;
constexpr u16 TIM_CKD_DIV2 = 0x0100;
constexpr u16 TIM_CKD_DIV4 = 0x0200;

// OCxM, in the position of channel 1 (bits 6:4 of CCMRx).
constexpr u16 TIM_OCMode_Timing = 0x0000;
constexpr u16 TIM_OCMode_Active = 0x0010;
constexpr u16 TIM_OCMode_Inactive = 0x0020;
constexpr u16 TIM_OCMode_Toggle = 0x0030;
constexpr u16 TIM_OCMode_PWM1 = 0x0060;
constexpr u16 TIM_OCMode_PWM2 = 0x0070;

// CCxE and CCxP, in the position of channel 1.
constexpr u16 TIM_OutputState_Disable = 0x0000;
constexpr u16 TIM_OutputState_Enable = 0x0001;
constexpr u16 TIM_OCPolarity_High = 0x0000;
constexpr u16 TIM_OCPolarity_Low = 0x0002;

// DIER enables and the matching SR flags.
constexpr u16 TIM_IT_Update = 0x0001;
constexpr u16 TIM_IT_CC1 = 0x0002;
constexpr u16 TIM_IT_CC2 = 0x0004;
constexpr u16 TIM_IT_CC3 = 0x0008;
constexpr u16 TIM_IT_CC4 = 0x0010;
constexpr u16 TIM_IT_COM = 0x0020;
constexpr u16 TIM_IT_Trigger = 0x0040;
constexpr u16 TIM_IT_Break = 0x0080;

extern "C" {
// Ends with an update event: prescaler and counter reloaded at once, UIF set.
void TIM_TimeBaseInit(TIM_TypeDef* TIMx, TIM_TimeBaseInitTypeDef* TIM_TimeBaseInitStruct);
// Compare preload stays as it was (off after reset): CCR2 writes act at once.
void TIM_OC2Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct);
void TIM_SetCompare2(TIM_TypeDef* TIMx, u16 Compare2);
void TIM_Cmd(TIM_TypeDef* TIMx, FunctionalState NewState);
void TIM_ITConfig(TIM_TypeDef* TIMx, u16 TIM_IT, FunctionalState NewState);
// SET when the flag is set and its interrupt enabled.
ITStatus TIM_GetITStatus(TIM_TypeDef* TIMx, u16 TIM_IT);
// Clears the named flags only.
void TIM_ClearITPendingBit(TIM_TypeDef* TIMx, u16 TIM_IT);
}

#endif
