#include "stm32f10x_tim.h"

void TIM_TimeBaseInit(TIM_TypeDef* TIMx, TIM_TimeBaseInitTypeDef* TIM_TimeBaseInitStruct) {
    u16 cr1 = TIMx->CR1;
    cr1 = static_cast<u16>(cr1 & ~(TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD));
    cr1 = static_cast<u16>(cr1 | TIM_TimeBaseInitStruct->TIM_CounterMode | TIM_TimeBaseInitStruct->TIM_ClockDivision);
    TIMx->CR1 = cr1;

    TIMx->ARR = TIM_TimeBaseInitStruct->TIM_Period;
    TIMx->PSC = TIM_TimeBaseInitStruct->TIM_Prescaler;
    // PSC is buffered: the update event loads it now and restarts the counter.
    TIMx->EGR = TIM_EGR_UG;
}

void TIM_OC2Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct) {
    // CC2S is writable only while the channel is off.
    TIMx->CCER &= static_cast<u16>(~TIM_CCER_CC2E);

    u16 ccer = TIMx->CCER;
    u16 ccmr1 = TIMx->CCMR1;

    // Channel 2 as output in the chosen mode; OC2PE, OC2FE and OC2CE keep their values.
    ccmr1 = static_cast<u16>(ccmr1 & ~(TIM_CCMR1_OC2M | TIM_CCMR1_CC2S));
    ccmr1 = static_cast<u16>(ccmr1 | (TIM_OCInitStruct->TIM_OCMode << 8));

    ccer = static_cast<u16>(ccer & ~(TIM_CCER_CC2P | TIM_CCER_CC2E));
    ccer = static_cast<u16>(ccer | (TIM_OCInitStruct->TIM_OCPolarity << 4) | (TIM_OCInitStruct->TIM_OutputState << 4));

    TIMx->CCMR1 = ccmr1;
    TIMx->CCR2 = TIM_OCInitStruct->TIM_Pulse;
    TIMx->CCER = ccer;
}

void TIM_SetCompare2(TIM_TypeDef* TIMx, u16 Compare2) { TIMx->CCR2 = Compare2; }

void TIM_Cmd(TIM_TypeDef* TIMx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        TIMx->CR1 |= static_cast<u16>(TIM_CR1_CEN);
    } else {
        TIMx->CR1 &= static_cast<u16>(~TIM_CR1_CEN);
    }
}

void TIM_ITConfig(TIM_TypeDef* TIMx, u16 TIM_IT, FunctionalState NewState) {
    if (NewState != DISABLE) {
        TIMx->DIER |= TIM_IT;
    } else {
        TIMx->DIER &= static_cast<u16>(~TIM_IT);
    }
}

ITStatus TIM_GetITStatus(TIM_TypeDef* TIMx, u16 TIM_IT) {
    const u16 flag = TIMx->SR & TIM_IT;
    const u16 enabled = TIMx->DIER & TIM_IT;
    return (flag != 0 && enabled != 0) ? SET : RESET;
}

// SR flags clear when written 0; writing 1 leaves a flag as it is, so only the named ones change.
void TIM_ClearITPendingBit(TIM_TypeDef* TIMx, u16 TIM_IT) { TIMx->SR = static_cast<u16>(~TIM_IT); }
