#include "stm32f10x_rcc.h"

// Read-only, yet kept in initialised RAM: volatile tables are not folded into the code.
// Shift for the AHB (HPRE, index 0..15) and APB (PPREx, index 0..7) dividers.
static const volatile u8 APBAHBPrescTable[16] = {0, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4, 6, 7, 8, 9};
// ADC divider by ADCPRE.
static const volatile u8 ADCPrescTable[4] = {2, 4, 6, 8};

void RCC_APB2PeriphClockCmd(u32 RCC_APB2Periph, FunctionalState NewState) {
    if (NewState != DISABLE) {
        RCC->APB2ENR |= RCC_APB2Periph;
    } else {
        RCC->APB2ENR &= ~RCC_APB2Periph;
    }
}

void RCC_APB1PeriphClockCmd(u32 RCC_APB1Periph, FunctionalState NewState) {
    if (NewState != DISABLE) {
        RCC->APB1ENR |= RCC_APB1Periph;
    } else {
        RCC->APB1ENR &= ~RCC_APB1Periph;
    }
}

void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
    const u32 cfgr = RCC->CFGR;
    const u32 sysclk = RCC_SysclkFrequency(cfgr);
    const u32 hclk = sysclk >> APBAHBPrescTable[(cfgr & RCC_CFGR_HPRE) >> 4];
    const u32 pclk2 = hclk >> APBAHBPrescTable[(cfgr & RCC_CFGR_PPRE2) >> 11];
    RCC_Clocks->SYSCLK_Frequency = sysclk;
    RCC_Clocks->HCLK_Frequency = hclk;
    RCC_Clocks->PCLK1_Frequency = hclk >> APBAHBPrescTable[(cfgr & RCC_CFGR_PPRE1) >> 8];
    RCC_Clocks->PCLK2_Frequency = pclk2;
    RCC_Clocks->ADCCLK_Frequency = pclk2 / ADCPrescTable[(cfgr & RCC_CFGR_ADCPRE) >> 14];
}
