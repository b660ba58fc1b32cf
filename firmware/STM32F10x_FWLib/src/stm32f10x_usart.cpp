#include "stm32f10x_usart.h"

#include "stm32f10x_rcc.h"

// The control register that holds an interrupt source's enable bit (1 CR1, 2 CR2, 3 CR3).
static reg16_t& enable_register(USART_TypeDef* USARTx, u16 USART_IT) {
    switch ((USART_IT >> 5) & 0x07u) {
    case 1:
        return USARTx->CR1;
    case 2:
        return USARTx->CR2;
    default:
        return USARTx->CR3;
    }
}

static u16 enable_bit(u16 USART_IT) { return static_cast<u16>(1u << (USART_IT & 0x1Fu)); }

void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct) {
    u16 cr2 = USARTx->CR2;
    cr2 = static_cast<u16>((cr2 & ~USART_CR2_STOP) | USART_InitStruct->USART_StopBits);
    USARTx->CR2 = cr2;

    u16 cr1 = USARTx->CR1;
    cr1 = static_cast<u16>(cr1 & ~(USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE));
    cr1 = static_cast<u16>(cr1 | USART_InitStruct->USART_WordLength | USART_InitStruct->USART_Parity |
                           USART_InitStruct->USART_Mode);
    USARTx->CR1 = cr1;

    u16 cr3 = USARTx->CR3;
    cr3 = static_cast<u16>((cr3 & ~(USART_CR3_RTSE | USART_CR3_CTSE)) | USART_InitStruct->USART_HardwareFlowControl);
    USARTx->CR3 = cr3;

    // USART1 sits on APB2, the others on APB1. The clock is read now, so the divider follows the
    // clock tree actually running (72 MHz, or 8 MHz when the crystal did not start).
    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    const u32 bus_clock = (USARTx == USART1) ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;

    // BRR holds the divider bus_clock / (16 * baud) in 12.4 fixed point; d is 100 times it.
    const u32 baud = USART_InitStruct->USART_BaudRate;
    const u32 d = (25u * bus_clock) / (4u * baud);
    const u32 mantissa = d / 100u;
    // Rounded to sixteenths; a fraction that rounds up to 16/16 carries into the mantissa
    // instead of being dropped, which would make the divider almost one too small.
    const u32 fraction = ((d - 100u * mantissa) * 16u + 50u) / 100u;
    USARTx->BRR = static_cast<u16>((mantissa << 4) + fraction);
}

void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        USARTx->CR1 |= static_cast<u16>(USART_CR1_UE);
    } else {
        USARTx->CR1 &= static_cast<u16>(~USART_CR1_UE);
    }
}

void USART_ITConfig(USART_TypeDef* USARTx, u16 USART_IT, FunctionalState NewState) {
    reg16_t& cr = enable_register(USARTx, USART_IT);
    if (NewState != DISABLE) {
        cr |= enable_bit(USART_IT);
    } else {
        cr &= static_cast<u16>(~enable_bit(USART_IT));
    }
}

ITStatus USART_GetITStatus(USART_TypeDef* USARTx, u16 USART_IT) {
    // Control register first: the status read then stays the last access before the caller's
    // data read, the sequence that clears the error flags.
    const u16 enabled = enable_register(USARTx, USART_IT) & enable_bit(USART_IT);
    const u16 flag = USARTx->SR & static_cast<u16>(1u << (USART_IT >> 8));
    return (enabled != 0 && flag != 0) ? SET : RESET;
}

FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, u16 USART_FLAG) {
    return (USARTx->SR & USART_FLAG) != 0 ? SET : RESET;
}

void USART_SendData(USART_TypeDef* USARTx, u16 Data) { USARTx->DR = static_cast<u16>(Data & USART_DR_DR); }

u16 USART_ReceiveData(USART_TypeDef* USARTx) { return static_cast<u16>(USARTx->DR & USART_DR_DR); }
