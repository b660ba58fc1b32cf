/*
 * Configures EXTI lines by bit mask, so one call can cover several, and reports or clears their
 * pending interrupts.
 */
#include "stm32f10x_exti.h"

// The mode and trigger codes are register offsets in the EXTI block.
static reg32_t& exti_register(u32 offset) { return *DEVICE_BLOCK(reg32_t, EXTI_BASE + offset); }

void EXTI_Init(EXTI_InitTypeDef* EXTI_InitStruct) {
    const u32 line = EXTI_InitStruct->EXTI_Line;
    reg32_t& mode_register = exti_register(EXTI_InitStruct->EXTI_Mode);

    if (EXTI_InitStruct->EXTI_LineCmd != DISABLE) {
        // Both masks are cleared first, so a line moved between interrupt and event mode does not
        // keep the old one.
        EXTI->IMR &= ~line;
        EXTI->EMR &= ~line;
        mode_register |= line;

        EXTI->RTSR &= ~line;
        EXTI->FTSR &= ~line;
        // Both edges need two registers, which one offset cannot express.
        if (EXTI_InitStruct->EXTI_Trigger == EXTI_Trigger_Rising_Falling) {
            EXTI->RTSR |= line;
            EXTI->FTSR |= line;
        } else {
            exti_register(EXTI_InitStruct->EXTI_Trigger) |= line;
        }
    } else {
        // Clears only the given mode's mask; the edge selection stays.
        mode_register &= ~line;
    }
}

ITStatus EXTI_GetITStatus(u32 EXTI_Line) {
    const u32 pending = EXTI->PR & EXTI_Line;
    const u32 unmasked = EXTI->IMR & EXTI_Line;
    return (pending != 0 && unmasked != 0) ? SET : RESET;
}

// PR bits clear when written 1.
void EXTI_ClearITPendingBit(u32 EXTI_Line) { EXTI->PR = EXTI_Line; }
