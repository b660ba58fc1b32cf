#include "stm32f10x_iwdg.h"

void IWDG_WriteAccessCmd(u16 IWDG_WriteAccess) { IWDG->KR = IWDG_WriteAccess; }

void IWDG_SetPrescaler(u8 IWDG_Prescaler) { IWDG->PR = IWDG_Prescaler; }

void IWDG_SetReload(u16 Reload) { IWDG->RLR = Reload; }

// Also closes PR and RLR to writes again.
void IWDG_ReloadCounter(void) { IWDG->KR = IWDG_KR_RELOAD; }

// Starts the watchdog; the hardware switches the LSI on.
void IWDG_Enable(void) { IWDG->KR = IWDG_KR_START; }
