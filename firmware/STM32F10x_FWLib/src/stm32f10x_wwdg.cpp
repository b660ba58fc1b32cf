/*
 * Window watchdog register writes: the setters for CFR keep its other fields, while each counter
 * write replaces CR whole.
 */
#include "stm32f10x_wwdg.h"

void WWDG_SetPrescaler(u32 WWDG_Prescaler) {
    const u32 cfr = WWDG->CFR & ~WWDG_CFR_WDGTB;
    WWDG->CFR = cfr | WWDG_Prescaler;
}

void WWDG_SetWindowValue(u8 WindowValue) {
    const u32 cfr = WWDG->CFR & ~WWDG_CFR_W;
    WWDG->CFR = cfr | (WindowValue & WWDG_CFR_W);
}

void WWDG_EnableIT(void) { WWDG->CFR |= WWDG_CFR_EWI; }

void WWDG_SetCounter(u8 Counter) { WWDG->CR = Counter & WWDG_CR_T; }

// Counter needs bit 6 set, or the chip resets at once.
void WWDG_Enable(u8 Counter) { WWDG->CR = WWDG_CR_WDGA | Counter; }

// EWIF clears when written 0.
void WWDG_ClearFlag(void) { WWDG->SR = 0; }
