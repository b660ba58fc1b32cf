// Busy-wait delays on the core's SysTick counter, which this module owns. Not reentrant: a delay
// run by an interrupt handler ends a delay the interrupted code has in progress.
#ifndef SERVO_SYSTEM_DELAY_H
#define SERVO_SYSTEM_DELAY_H

#include "stm32f10x.h"

extern "C" {
// SYSCLK: the core clock (HCLK) in MHz. Must run before the first delay.
void delay_init(u8 SYSCLK);
void delay_ms(u16 nms);
void delay_us(u32 nus);
}

#endif
