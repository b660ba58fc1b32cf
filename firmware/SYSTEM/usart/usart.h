// Serial console on USART1 (PA9 TX, PA10 RX, 8N1): one CR-LF terminated line of up to 63 bytes
// collected under interrupt, and the character output the standard library's formatted output
// goes through.
#ifndef SERVO_SYSTEM_USART_H
#define SERVO_SYSTEM_USART_H

#include "stm32f10x.h"

// USART_RX_STA: bit 7 line complete (CR then LF), bit 6 CR seen, bits 5:0 bytes stored.
#define USART_RX_COMPLETE 0x80u
#define USART_RX_CR 0x40u
#define USART_RX_COUNT 0x3Fu
#define USART_REC_LEN 64

extern "C" {
// The line being received, index 0 first, without its CR and LF. Written only by the handler.
extern u8 USART_RX_BUF[USART_REC_LEN];
// Receive state. A consumer reads the line while bit 7 is set and writes 0 to release it.
extern u8 USART_RX_STA;
// Nonzero while the handler drops the rest of a discarded line (an overlong line, a byte other
// than LF after CR, bytes lost to an overrun, bytes dropped while a complete line waited), up to
// and including its CR LF: the next line starts clean.
extern u8 usart_rx_drop;

// 8N1 at `bound` baud from PCLK2 as it runs now; only the receive interrupt is enabled.
void uart_init(u32 bound);
void USART1_IRQHandler(void);
}

// fputc, _sys_exit and the stream object __stdout are the run-time library's output and exit
// hooks. Their FILE is this module's own record, so they are declared in usart.cpp alone and never
// meet the C library's FILE.

#endif
