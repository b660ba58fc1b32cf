#include "misc.h"

// A write to AIRCR counts only with this key in bits 31:16.
static constexpr u32 AIRCR_VECTKEY_MASK = SCB_AIRCR_VECTKEY;

// Implemented priority bits sit at the top of each priority byte.
static constexpr u32 PRIO_SHIFT = 8u - __NVIC_PRIO_BITS;

void NVIC_PriorityGroupConfig(u32 NVIC_PriorityGroup) {
    // One store: the key, the grouping, and 0 in the reset and clear-active bits.
    SCB->AIRCR = AIRCR_VECTKEY_MASK | NVIC_PriorityGroup;
}

void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct) {
    const u32 channel = NVIC_InitStruct->NVIC_IRQChannel;
    const u32 enable_bit = 1u << (channel & 0x1Fu);

    if (NVIC_InitStruct->NVIC_IRQChannelCmd != DISABLE) {
        // Encode by the grouping in force now. PRIGROUP 7..3 leaves 0..4 of the four implemented
        // bits to the preemption priority; 2..0 split below the implemented bits, so all four
        // are preemption bits then, as with 3 (the reset value of PRIGROUP is 0).
        u32 pre_bits = (0x700u - (SCB->AIRCR & SCB_AIRCR_PRIGROUP)) >> SCB_AIRCR_PRIGROUP_Pos;
        if (pre_bits > __NVIC_PRIO_BITS) {
            pre_bits = __NVIC_PRIO_BITS;
        }
        const u32 sub_bits = __NVIC_PRIO_BITS - pre_bits;
        const u32 sub_mask = 0x0Fu >> pre_bits;

        u32 priority = static_cast<u32>(NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority) << sub_bits;
        priority |= NVIC_InitStruct->NVIC_IRQChannelSubPriority & sub_mask;
        NVIC->IP[channel] = static_cast<u8>(priority << PRIO_SHIFT);

        NVIC->ISER[channel >> 5] = enable_bit;
    } else {
        NVIC->ICER[channel >> 5] = enable_bit;
    }
}

void SysTick_CLKSourceConfig(u32 SysTick_CLKSource) {
    if (SysTick_CLKSource == SysTick_CLKSource_HCLK) {
        SysTick->CTRL |= SysTick_CLKSource_HCLK;
    } else {
        SysTick->CTRL &= SysTick_CLKSource_HCLK_Div8;
    }
}
