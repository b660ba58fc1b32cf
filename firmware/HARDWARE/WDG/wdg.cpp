#include "HARDWARE/WDG/wdg.h"

#include "HARDWARE/LED/led.h"
#include "misc.h"
#include "stm32f10x_iwdg.h"
#include "stm32f10x_rcc.h"
#include "stm32f10x_wwdg.h"

void IWDG_Init(u8 prer, u16 rlr) {
    IWDG_WriteAccessCmd(IWDG_WriteAccess_Enable);
    IWDG_SetPrescaler(prer);
    IWDG_SetReload(rlr);
    IWDG_ReloadCounter();
    IWDG_Enable();
}

void IWDG_Feed(void) { IWDG_ReloadCounter(); }

void WWDG_Init(u8 tr, u8 wr, u32 fprer) {
    RCC_APB1PeriphClockCmd(RCC_APB1Periph_WWDG, ENABLE);
    WWDG_SetPrescaler(fprer);
    WWDG_SetWindowValue(wr);
    WWDG_Enable(tr);
    // A stale early-wakeup flag must not enter the handler once the channel is enabled.
    WWDG_ClearFlag();
    WWDG_NVIC_Init();
    WWDG_EnableIT();
}

void WWDG_NVIC_Init(void) {
    NVIC_InitTypeDef NVIC_InitStructure;
    NVIC_InitStructure.NVIC_IRQChannel = WWDG_IRQn;
    NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 2;
    NVIC_InitStructure.NVIC_IRQChannelSubPriority = 3;
    NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&NVIC_InitStructure);
}

void WWDG_Set_Counter(u8 cnt) { WWDG_Enable(cnt); }

// Early wakeup: the counter has reached 0x40, one decrement before the reset. Reloading to 0x7F
// here is inside the window for every window value from 0x40 up.
void WWDG_IRQHandler(void) {
    WWDG_SetCounter(0x7F);
    WWDG_ClearFlag();
    pin_toggle(LED_PD2);
}
