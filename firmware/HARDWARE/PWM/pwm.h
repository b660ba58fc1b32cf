// Servo PWM: TIM3 channel 2 on PA7. Period (arr + 1) × (psc + 1) timer clocks; the pin is high
// for CCR2 counts of each period (PWM mode 2, active low), set with TIM_SetCompare2(TIM3, v).
#ifndef SERVO_HARDWARE_PWM_H
#define SERVO_HARDWARE_PWM_H

#include "stm32f10x.h"

extern "C" {
// Also turns PA8 (LED_PA8) into a floating input.
void PWM_Init(u16 arr, u16 psc);
}

#endif
