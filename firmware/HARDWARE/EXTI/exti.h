// Key interrupts: PA13 and PA15 on their falling (press) edge, PA0 on its rising (press) edge.
#ifndef SERVO_HARDWARE_EXTI_H
#define SERVO_HARDWARE_EXTI_H

#include "stm32f10x.h"

extern "C" {
// Needs priority grouping 2 in force and the AFIO clock on already (for the debug-port remap).
void EXTIX_Init(void);
void EXTI0_IRQHandler(void);
void EXTI15_10_IRQHandler(void);
}

#endif
