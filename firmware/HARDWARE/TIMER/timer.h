// Periodic TIM3 update interrupt: LED_PD2 toggles every 500.1 ms. Reprograms TIM3, so it cannot
// run together with the PWM output.
#ifndef SERVO_HARDWARE_TIMER_H
#define SERVO_HARDWARE_TIMER_H

#include "stm32f10x.h"

extern "C" {
// The period is fixed (prescaler 7199, auto-reload 5000); the arguments are not used.
void Timerx_Init(u16 arr, u16 psc);
void TIM3_IRQHandler(void);
}

#endif
