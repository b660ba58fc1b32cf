// Independent watchdog. No operation waits for the PVU/RVU update flags.
#ifndef SERVO_FWLIB_IWDG_H
#define SERVO_FWLIB_IWDG_H

#include "stm32f10x_types.h"

constexpr u16 IWDG_WriteAccess_Enable = 0x5555;
constexpr u16 IWDG_WriteAccess_Disable = 0x0000;

// LSI divided by 4 << code.
constexpr u8 IWDG_Prescaler_4 = 0x00;
constexpr u8 IWDG_Prescaler_8 = 0x01;
constexpr u8 IWDG_Prescaler_16 = 0x02;
constexpr u8 IWDG_Prescaler_32 = 0x03;
constexpr u8 IWDG_Prescaler_64 = 0x04;
constexpr u8 IWDG_Prescaler_128 = 0x05;
constexpr u8 IWDG_Prescaler_256 = 0x06;

extern "C" {
void IWDG_WriteAccessCmd(u16 IWDG_WriteAccess);
void IWDG_SetPrescaler(u8 IWDG_Prescaler);
void IWDG_SetReload(u16 Reload);
void IWDG_ReloadCounter(void);
void IWDG_Enable(void);
}

#endif
