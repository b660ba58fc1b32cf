// The two LEDs, lit while their pin is low.
#ifndef SERVO_HARDWARE_LED_H
#define SERVO_HARDWARE_LED_H

#include "SYSTEM/sys/sys.h"

// Output latches through their alias words: 0 lights, 1 darkens; a read gives the latch.
#define LED_PA8 PIN_WORD(GPIOA_ODR_ADDR, 8)
#define LED_PD2 PIN_WORD(GPIOD_ODR_ADDR, 2)
static_assert(PIN_ALIAS(GPIOA_ODR_ADDR, 8) == 0x422101A0u && PIN_ALIAS(GPIOD_ODR_ADDR, 2) == 0x42228188u);

extern "C" {
// PA8 and PD2 push-pull outputs, driven high: both LEDs dark.
void LED_Init(void);
}

#endif
