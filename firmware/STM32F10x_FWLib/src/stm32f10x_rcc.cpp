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

    u32 sysclk;
    switch (cfgr & RCC_CFGR_SWS) {
    case RCC_CFGR_SWS_HSE:
        sysclk = HSE_VALUE;
        break;
    case RCC_CFGR_SWS_PLL: {
        // PLLMUL 0000..1110 multiply by 2..16; 1111 by 16 as well.
        u32 mul = ((cfgr & RCC_CFGR_PLLMULL) >> 18) + 2u;
        if (mul > 16u) {
            mul = 16u;
        }
        // PLL input: HSI halved, or HSE, halved when PLLXTPRE is set. (HSI and HSE are both
        // 8 MHz here, so the two halves are equal numbers: they are still different sources.)
        u32 input = HSI_VALUE / 2u;
        if (cfgr & RCC_CFGR_PLLSRC) {
            input = (cfgr & RCC_CFGR_PLLXTPRE) ? HSE_VALUE / 2u : HSE_VALUE;
        }
        sysclk = input * mul;
        break;
    }
    default:
        sysclk = HSI_VALUE;
        break;
    }

    const u32 hclk = sysclk >> APBAHBPrescTable[(cfgr & RCC_CFGR_HPRE) >> 4];
    const u32 pclk2 = hclk >> APBAHBPrescTable[(cfgr & RCC_CFGR_PPRE2) >> 11];
    RCC_Clocks->SYSCLK_Frequency = sysclk;
    RCC_Clocks->HCLK_Frequency = hclk;
    RCC_Clocks->PCLK1_Frequency = hclk >> APBAHBPrescTable[(cfgr & RCC_CFGR_PPRE1) >> 8];
    RCC_Clocks->PCLK2_Frequency = pclk2;
    RCC_Clocks->ADCCLK_Frequency = pclk2 / ADCPrescTable[(cfgr & RCC_CFGR_ADCPRE) >> 14];
}
