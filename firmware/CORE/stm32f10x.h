// Device register map of the STM32F103 medium-density microcontroller: the peripherals this
// firmware uses, their register blocks at the reference manual's addresses, and the bit
// definitions the clock set-up needs.
#ifndef SERVO_CORE_STM32F10X_H
#define SERVO_CORE_STM32F10X_H

#include <stdint.h>

#include "core_cm3.h"
#include "irq_list.h"

typedef uint32_t u32;
typedef uint16_t u16;
typedef uint8_t u8;

// Crystal frequency of the board and how long SystemInit polls for it.
#define HSE_VALUE (8000000u)
#define HSI_VALUE (8000000u)
#define HSE_STARTUP_TIMEOUT (0x0500u)

#define IRQN_ENTRY_(name) name##_IRQn,
enum IRQn_Type : int8_t { IRQ_LIST(IRQN_ENTRY_) };
#undef IRQN_ENTRY_

struct RCC_TypeDef {
    reg32_t CR;        // 0x00 clock control
    reg32_t CFGR;      // 0x04 clock configuration
    reg32_t CIR;       // 0x08 clock interrupt
    reg32_t APB2RSTR;  // 0x0C
    reg32_t APB1RSTR;  // 0x10
    reg32_t AHBENR;    // 0x14
    reg32_t APB2ENR;   // 0x18
    reg32_t APB1ENR;   // 0x1C
    reg32_t BDCR;      // 0x20
    reg32_t CSR;       // 0x24 control/status, reset flags
};

struct FLASH_TypeDef {
    reg32_t ACR;  // 0x00 access control: latency, prefetch
    reg32_t KEYR;
    reg32_t OPTKEYR;
    reg32_t SR;
    reg32_t CR;
    reg32_t AR;
    reg32_t RESERVED;
    reg32_t OBR;
    reg32_t WRPR;
};

struct GPIO_TypeDef {
    reg32_t CRL;   // 0x00 configuration, pins 0..7
    reg32_t CRH;   // 0x04 configuration, pins 8..15
    reg32_t IDR;   // 0x08 input data
    reg32_t ODR;   // 0x0C output data
    reg32_t BSRR;  // 0x10 bit set/reset
    reg32_t BRR;   // 0x14 bit reset
    reg32_t LCKR;  // 0x18 lock
};

struct AFIO_TypeDef {
    reg32_t EVCR;        // 0x00
    reg32_t MAPR;        // 0x04 remap and debug-port configuration
    reg32_t EXTICR[4];   // 0x08 external interrupt sources
    uint32_t RESERVED0;  // 0x18
    reg32_t MAPR2;       // 0x1C
};

struct EXTI_TypeDef {
    reg32_t IMR;    // 0x00 interrupt mask
    reg32_t EMR;    // 0x04 event mask
    reg32_t RTSR;   // 0x08 rising trigger selection
    reg32_t FTSR;   // 0x0C falling trigger selection
    reg32_t SWIER;  // 0x10 software interrupt event
    reg32_t PR;     // 0x14 pending, cleared by writing 1
};

struct TIM_TypeDef {
    reg16_t CR1;  // 0x00
    uint16_t RESERVED0;
    reg16_t CR2;  // 0x04
    uint16_t RESERVED1;
    reg16_t SMCR;  // 0x08
    uint16_t RESERVED2;
    reg16_t DIER;  // 0x0C
    uint16_t RESERVED3;
    reg16_t SR;  // 0x10
    uint16_t RESERVED4;
    reg16_t EGR;  // 0x14
    uint16_t RESERVED5;
    reg16_t CCMR1;  // 0x18
    uint16_t RESERVED6;
    reg16_t CCMR2;  // 0x1C
    uint16_t RESERVED7;
    reg16_t CCER;  // 0x20
    uint16_t RESERVED8;
    reg16_t CNT;  // 0x24
    uint16_t RESERVED9;
    reg16_t PSC;  // 0x28
    uint16_t RESERVED10;
    reg16_t ARR;  // 0x2C
    uint16_t RESERVED11;
    reg16_t RCR;  // 0x30
    uint16_t RESERVED12;
    reg16_t CCR1;  // 0x34
    uint16_t RESERVED13;
    reg16_t CCR2;  // 0x38
    uint16_t RESERVED14;
    reg16_t CCR3;  // 0x3C
    uint16_t RESERVED15;
    reg16_t CCR4;  // 0x40
    uint16_t RESERVED16;
    reg16_t BDTR;  // 0x44
    uint16_t RESERVED17;
    reg16_t DCR;  // 0x48
    uint16_t RESERVED18;
    reg16_t DMAR;  // 0x4C
    uint16_t RESERVED19;
};

struct USART_TypeDef {
    reg16_t SR;  // 0x00 status
    uint16_t RESERVED0;
    reg16_t DR;  // 0x04 data
    uint16_t RESERVED1;
    reg16_t BRR;  // 0x08 baud rate
    uint16_t RESERVED2;
    reg16_t CR1;  // 0x0C
    uint16_t RESERVED3;
    reg16_t CR2;  // 0x10
    uint16_t RESERVED4;
    reg16_t CR3;  // 0x14
    uint16_t RESERVED5;
    reg16_t GTPR;  // 0x18
    uint16_t RESERVED6;
};

struct IWDG_TypeDef {
    reg32_t KR;   // 0x00 key
    reg32_t PR;   // 0x04 prescaler
    reg32_t RLR;  // 0x08 reload
    reg32_t SR;   // 0x0C update status
};

struct WWDG_TypeDef {
    reg32_t CR;   // 0x00 control: WDGA, counter
    reg32_t CFR;  // 0x04 configuration: EWI, WDGTB, window
    reg32_t SR;   // 0x08 EWIF
};

// Memory map.
#define FLASH_BASE (0x08000000u)
#define SRAM_BASE (0x20000000u)
#define PERIPH_BASE (0x40000000u)
#define SRAM_BB_BASE (0x22000000u)
#define PERIPH_BB_BASE (0x42000000u)

#define APB1PERIPH_BASE PERIPH_BASE
#define APB2PERIPH_BASE (PERIPH_BASE + 0x10000u)
#define AHBPERIPH_BASE (PERIPH_BASE + 0x20000u)

#define TIM3_BASE (APB1PERIPH_BASE + 0x0400u)
#define WWDG_BASE (APB1PERIPH_BASE + 0x2C00u)
#define IWDG_BASE (APB1PERIPH_BASE + 0x3000u)
#define AFIO_BASE (APB2PERIPH_BASE + 0x0000u)
#define EXTI_BASE (APB2PERIPH_BASE + 0x0400u)
#define GPIOA_BASE (APB2PERIPH_BASE + 0x0800u)
#define GPIOB_BASE (APB2PERIPH_BASE + 0x0C00u)
#define GPIOC_BASE (APB2PERIPH_BASE + 0x1000u)
#define GPIOD_BASE (APB2PERIPH_BASE + 0x1400u)
#define GPIOE_BASE (APB2PERIPH_BASE + 0x1800u)
#define USART1_BASE (APB2PERIPH_BASE + 0x3800u)
#define RCC_BASE (AHBPERIPH_BASE + 0x1000u)
#define FLASH_R_BASE (AHBPERIPH_BASE + 0x2000u)

#define TIM3 DEVICE_BLOCK(TIM_TypeDef, TIM3_BASE)
#define WWDG DEVICE_BLOCK(WWDG_TypeDef, WWDG_BASE)
#define IWDG DEVICE_BLOCK(IWDG_TypeDef, IWDG_BASE)
#define AFIO DEVICE_BLOCK(AFIO_TypeDef, AFIO_BASE)
#define EXTI DEVICE_BLOCK(EXTI_TypeDef, EXTI_BASE)
#define GPIOA DEVICE_BLOCK(GPIO_TypeDef, GPIOA_BASE)
#define GPIOB DEVICE_BLOCK(GPIO_TypeDef, GPIOB_BASE)
#define GPIOC DEVICE_BLOCK(GPIO_TypeDef, GPIOC_BASE)
#define GPIOD DEVICE_BLOCK(GPIO_TypeDef, GPIOD_BASE)
#define GPIOE DEVICE_BLOCK(GPIO_TypeDef, GPIOE_BASE)
#define USART1 DEVICE_BLOCK(USART_TypeDef, USART1_BASE)
#define RCC DEVICE_BLOCK(RCC_TypeDef, RCC_BASE)
#define FLASH DEVICE_BLOCK(FLASH_TypeDef, FLASH_R_BASE)

// RCC_CR
#define RCC_CR_HSION (1u << 0)
#define RCC_CR_HSIRDY (1u << 1)
#define RCC_CR_HSEON (1u << 16)
#define RCC_CR_HSERDY (1u << 17)
#define RCC_CR_HSEBYP (1u << 18)
#define RCC_CR_CSSON (1u << 19)
#define RCC_CR_PLLON (1u << 24)
#define RCC_CR_PLLRDY (1u << 25)

// RCC_CFGR
#define RCC_CFGR_SW (3u << 0)
#define RCC_CFGR_SW_HSI (0u << 0)
#define RCC_CFGR_SW_HSE (1u << 0)
#define RCC_CFGR_SW_PLL (2u << 0)
#define RCC_CFGR_SWS (3u << 2)
#define RCC_CFGR_SWS_HSI (0u << 2)
#define RCC_CFGR_SWS_HSE (1u << 2)
#define RCC_CFGR_SWS_PLL (2u << 2)
#define RCC_CFGR_HPRE (15u << 4)
#define RCC_CFGR_HPRE_DIV1 (0u << 4)
#define RCC_CFGR_PPRE1 (7u << 8)
#define RCC_CFGR_PPRE1_DIV2 (4u << 8)
#define RCC_CFGR_PPRE2 (7u << 11)
#define RCC_CFGR_PPRE2_DIV1 (0u << 11)
#define RCC_CFGR_ADCPRE (3u << 14)
#define RCC_CFGR_PLLSRC (1u << 16)
#define RCC_CFGR_PLLSRC_HSE (1u << 16)
#define RCC_CFGR_PLLXTPRE (1u << 17)
#define RCC_CFGR_PLLMULL (15u << 18)
#define RCC_CFGR_PLLMULL9 (7u << 18)
#define RCC_CFGR_USBPRE (1u << 22)
#define RCC_CFGR_MCO (7u << 24)

// The system clock frequency a CFGR value selects, by its SWS field: HSI, HSE, or the PLL on
// HSI / 2 or on HSE (halved by PLLXTPRE). PLLMUL 0000..1110 multiply by 2..16; 1111 by 16 as well.
static inline uint32_t RCC_SysclkFrequency(uint32_t cfgr) {
    switch (cfgr & RCC_CFGR_SWS) {
    case RCC_CFGR_SWS_HSE:
        return HSE_VALUE;
    case RCC_CFGR_SWS_PLL: {
        uint32_t mul = ((cfgr & RCC_CFGR_PLLMULL) >> 18) + 2u;
        if (mul > 16u) {
            mul = 16u;
        }
        // HSI and HSE are both 8 MHz here, so the two halves are equal numbers: they are still
        // different sources.
        uint32_t input = HSI_VALUE / 2u;
        if (cfgr & RCC_CFGR_PLLSRC) {
            input = (cfgr & RCC_CFGR_PLLXTPRE) ? HSE_VALUE / 2u : HSE_VALUE;
        }
        return input * mul;
    }
    default:
        return HSI_VALUE;
    }
}

// FLASH_ACR
#define FLASH_ACR_LATENCY (7u << 0)
#define FLASH_ACR_LATENCY_2 (2u << 0)
#define FLASH_ACR_HLFCYA (1u << 3)
#define FLASH_ACR_PRFTBE (1u << 4)
#define FLASH_ACR_PRFTBS (1u << 5)

// RCC_CIR: ready and security-system interrupt flag clears
#define RCC_CIR_LSIRDYC (1u << 16)
#define RCC_CIR_LSERDYC (1u << 17)
#define RCC_CIR_HSIRDYC (1u << 18)
#define RCC_CIR_HSERDYC (1u << 19)
#define RCC_CIR_PLLRDYC (1u << 20)
#define RCC_CIR_CSSC (1u << 23)

// AFIO_MAPR: serial-wire/JTAG configuration (write only; reads are undefined)
#define AFIO_MAPR_SWJ_CFG (7u << 24)

// TIMx (16-bit registers)
#define TIM_CR1_CEN (0x0001u)
#define TIM_CR1_DIR (0x0010u)
#define TIM_CR1_CMS (0x0060u)
#define TIM_CR1_CKD (0x0300u)
#define TIM_EGR_UG (0x0001u)
#define TIM_CCMR1_CC2S (0x0300u)
#define TIM_CCMR1_OC2M (0x7000u)
#define TIM_CCER_CC2E (0x0010u)
#define TIM_CCER_CC2P (0x0020u)

// USARTx (16-bit registers)
#define USART_SR_RXNE (0x0020u)
#define USART_SR_TC (0x0040u)
#define USART_DR_DR (0x01FFu)
#define USART_CR1_RE (0x0004u)
#define USART_CR1_TE (0x0008u)
#define USART_CR1_PS (0x0200u)
#define USART_CR1_PCE (0x0400u)
#define USART_CR1_M (0x1000u)
#define USART_CR1_UE (0x2000u)
#define USART_CR2_STOP (0x3000u)
#define USART_CR3_RTSE (0x0100u)
#define USART_CR3_CTSE (0x0200u)

// IWDG_KR command words
#define IWDG_KR_ACCESS (0x5555u)
#define IWDG_KR_RELOAD (0xAAAAu)
#define IWDG_KR_START (0xCCCCu)

// WWDG
#define WWDG_CR_T (0x7Fu)
#define WWDG_CR_WDGA (0x80u)
#define WWDG_CFR_W (0x7Fu)
#define WWDG_CFR_WDGTB (0x180u)
#define WWDG_CFR_EWI (0x200u)

#endif
