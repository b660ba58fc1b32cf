// Independent and window watchdogs.
#ifndef SERVO_HARDWARE_WDG_H
#define SERVO_HARDWARE_WDG_H

#include "stm32f10x.h"

extern "C" {
// Starts the IWDG: timeout 4 × 2^prer × (rlr + 1) LSI periods (prer 0..6, rlr 0..0x0FFF).
void IWDG_Init(u8 prer, u16 rlr);
void IWDG_Feed(void);

// Starts the WWDG with counter tr and window wr (0x40..0x7F), prescaler fprer in register
// position (WWDG_Prescaler_x), and its early-wakeup interrupt.
void WWDG_Init(u8 tr, u8 wr, u32 fprer);
void WWDG_NVIC_Init(void);
// Writes the counter with the activation bit: also starts a WWDG not yet running.
void WWDG_Set_Counter(u8 cnt);
void WWDG_IRQHandler(void);
}

#endif
