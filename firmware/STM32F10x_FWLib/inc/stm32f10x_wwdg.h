// Window watchdog.
#ifndef SERVO_FWLIB_WWDG_H
#define SERVO_FWLIB_WWDG_H

#include "stm32f10x_types.h"

// CFR WDGTB in register position: PCLK1 / 4096 divided by 1, 2, 4 or 8.
constexpr u32 WWDG_Prescaler_1 = 0x00000000;
constexpr u32 WWDG_Prescaler_2 = 0x00000080;
constexpr u32 WWDG_Prescaler_4 = 0x00000100;
constexpr u32 WWDG_Prescaler_8 = 0x00000180;

extern "C" {
void WWDG_SetPrescaler(u32 WWDG_Prescaler);
void WWDG_SetWindowValue(u8 WindowValue);
void WWDG_EnableIT(void);
// Writes the 7-bit counter; the activation bit is written 0, which the hardware ignores.
void WWDG_SetCounter(u8 Counter);
// Writes the counter with the activation bit set.
void WWDG_Enable(u8 Counter);
void WWDG_ClearFlag(void);
}

#endif
