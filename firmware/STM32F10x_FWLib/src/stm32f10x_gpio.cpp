#include "stm32f10x_gpio.h"

// A remap code's bit 20 marks a two-bit field, bit 21 the upper half of MAPR.
static constexpr u32 REMAP_FIELD = 0x00100000u;
static constexpr u32 REMAP_HIGH = 0x00200000u;

// Sets the configuration nibble of every pin in pins8 (one bit per pin of this register's eight).
static u32 with_nibbles(u32 cr, u32 pins8, u32 nibble) {
    for (u32 pin = 0; pin < 8u; ++pin) {
        if (pins8 & (1u << pin)) {
            const u32 shift = pin * 4u;
            cr = (cr & ~(0xFu << shift)) | (nibble << shift);
        }
    }
    return cr;
}

void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
    const u32 pins = GPIO_InitStruct->GPIO_Pin;
    const u32 mode = GPIO_InitStruct->GPIO_Mode;

    u32 nibble = mode & 0x0Fu;
    if (mode & 0x10u) {
        // Outputs only: an input's MODE bits must stay 00, so its speed field is not read.
        nibble |= GPIO_InitStruct->GPIO_Speed;
    }

    // A pulled input takes its pull from the output latch: set the latch before the pin changes.
    if (mode == GPIO_Mode_IPU) {
        GPIOx->BSRR = pins;
    } else if (mode == GPIO_Mode_IPD) {
        GPIOx->BRR = pins;
    }

    if (pins & 0x00FFu) {
        GPIOx->CRL = with_nibbles(GPIOx->CRL, pins & 0xFFu, nibble);
    }
    if (pins & 0xFF00u) {
        GPIOx->CRH = with_nibbles(GPIOx->CRH, pins >> 8, nibble);
    }
}

void GPIO_SetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin) { GPIOx->BSRR = GPIO_Pin; }

void GPIO_ResetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin) { GPIOx->BRR = GPIO_Pin; }

void GPIO_PinRemapConfig(u32 GPIO_Remap, FunctionalState NewState) {
    const u32 bits = (GPIO_Remap & 0xFFFFu) << ((GPIO_Remap & REMAP_HIGH) ? 16u : 0u);
    u32 mapr = AFIO->MAPR;

    if ((GPIO_Remap & (REMAP_HIGH | REMAP_FIELD)) == (REMAP_HIGH | REMAP_FIELD)) {
        // SWJ_CFG cannot be read back, so it is cleared in a write of its own before the new
        // code goes in; the other remap bits keep the value read above.
        mapr &= ~AFIO_MAPR_SWJ_CFG;
        AFIO->MAPR = mapr;
    } else if (GPIO_Remap & REMAP_FIELD) {
        mapr &= ~(3u << ((GPIO_Remap >> 16) & 0x0Fu));
    } else {
        mapr &= ~bits;
    }

    if (NewState != DISABLE) {
        mapr |= bits;
    }
    AFIO->MAPR = mapr;
}

void GPIO_EXTILineConfig(u8 GPIO_PortSource, u8 GPIO_PinSource) {
    const u32 shift = (GPIO_PinSource & 0x03u) * 4u;
    reg32_t& exticr = AFIO->EXTICR[GPIO_PinSource >> 2];
    exticr = (exticr & ~(0xFu << shift)) | (static_cast<u32>(GPIO_PortSource) << shift);
}
