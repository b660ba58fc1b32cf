// Universal synchronous/asynchronous receiver-transmitter.
#ifndef SERVO_FWLIB_USART_H
#define SERVO_FWLIB_USART_H

#include "stm32f10x_types.h"

struct USART_InitTypeDef {
    u32 USART_BaudRate;
    u16 USART_WordLength;
    u16 USART_StopBits;
    u16 USART_Parity;
    u16 USART_Mode;
    u16 USART_HardwareFlowControl;
};

constexpr u16 USART_WordLength_8b = 0x0000;
constexpr u16 USART_WordLength_9b = 0x1000;

constexpr u16 USART_StopBits_1 = 0x0000;
constexpr u16 USART_StopBits_0_5 = 0x1000;
constexpr u16 USART_StopBits_2 = 0x2000;
constexpr u16 USART_StopBits_1_5 = 0x3000;

constexpr u16 USART_Parity_No = 0x0000;
constexpr u16 USART_Parity_Even = 0x0400;
constexpr u16 USART_Parity_Odd = 0x0600;

constexpr u16 USART_Mode_Rx = 0x0004;
constexpr u16 USART_Mode_Tx = 0x0008;

constexpr u16 USART_HardwareFlowControl_None = 0x0000;
constexpr u16 USART_HardwareFlowControl_RTS = 0x0100;
constexpr u16 USART_HardwareFlowControl_CTS = 0x0200;
constexpr u16 USART_HardwareFlowControl_RTS_CTS = 0x0300;

// Interrupt sources: bits 4:0 the enable bit's position, bits 7:5 its register (1 CR1, 2 CR2,
// 3 CR3), bits 15:8 the position of the status flag in SR.
constexpr u16 USART_IT_PE = 0x0028;
constexpr u16 USART_IT_TXE = 0x0727;
constexpr u16 USART_IT_TC = 0x0626;
constexpr u16 USART_IT_RXNE = 0x0525;
constexpr u16 USART_IT_IDLE = 0x0424;
constexpr u16 USART_IT_LBD = 0x0846;
constexpr u16 USART_IT_CTS = 0x096A;

// SR flags.
constexpr u16 USART_FLAG_PE = 0x0001;
constexpr u16 USART_FLAG_FE = 0x0002;
constexpr u16 USART_FLAG_NE = 0x0004;
constexpr u16 USART_FLAG_ORE = 0x0008;
constexpr u16 USART_FLAG_IDLE = 0x0010;
constexpr u16 USART_FLAG_RXNE = 0x0020;
constexpr u16 USART_FLAG_TC = 0x0040;
constexpr u16 USART_FLAG_TXE = 0x0080;
constexpr u16 USART_FLAG_LBD = 0x0100;
constexpr u16 USART_FLAG_CTS = 0x0200;

extern "C" {
// BRR from the bus clock as the RCC registers set it at the call (PCLK2 for USART1).
void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct);
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState);
void USART_ITConfig(USART_TypeDef* USARTx, u16 USART_IT, FunctionalState NewState);
// SET when the source's flag is set and its interrupt enabled.
ITStatus USART_GetITStatus(USART_TypeDef* USARTx, u16 USART_IT);
FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, u16 USART_FLAG);
void USART_SendData(USART_TypeDef* USARTx, u16 Data);
u16 USART_ReceiveData(USART_TypeDef* USARTx);
}

#endif
