// Clock tree set-up and the core clock figure.
#ifndef SERVO_USER_SYSTEM_STM32F10X_H
#define SERVO_USER_SYSTEM_STM32F10X_H

#include "stm32f10x.h"

extern "C" {

// Core clock (HCLK) in Hz, as set up by SystemInit from the crystal.
extern uint32_t SystemCoreClock;

// AHB divider shift by HPRE.
extern const volatile uint8_t AHBPrescTable[16];

// Resets the RCC, then runs the core from the 8 MHz crystal through the PLL at 72 MHz
// (HCLK 72 MHz, PCLK2 72 MHz, PCLK1 36 MHz), or stays on the 8 MHz HSI when the crystal does not
// start; points the vector table at flash. Uses no RAM variable: it runs before RAM is set up.
void SystemInit(void);

// Recomputes SystemCoreClock from the RCC registers.
void SystemCoreClockUpdate(void);
}

#endif
