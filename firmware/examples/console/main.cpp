// Console example: the bring-up, then every line received on USART1 is echoed back as "> LINE"
// CR LF, so that a terminal shows a conversation with the board.
//
// The line is copied out and the status released before the echo, so the next line is received
// while this one is sent. The echo is four bytes longer than the line it answers: lines typed
// back to back faster than that are discarded whole, never handed over in part.
//
// PWM_Init is left out of the bring-up, as in the other examples.
#include "examples/common/bringup.h"
#include "SYSTEM/delay/delay.h"
#include "SYSTEM/usart/usart.h"
#include "stm32f10x_usart.h"

// A tenth of a character time at 9600 baud: a complete line is taken long before the first byte
// of the next one arrives, and no byte is dropped while the line waits.
static constexpr u32 POLL_US = 100;

// One byte, as fputc sends it: once the frame before has left. Any byte goes out as it is, NUL
// included, which the C library's string output would not do.
static void send(u8 byte) {
    while (USART_GetFlagStatus(USART1, USART_FLAG_TC) == RESET) {
    }
    USART_SendData(USART1, byte);
}

int main(void) {
    example_bringup();

    u8 line[USART_REC_LEN];
    for (;;) {
        const u8 status = USART_RX_STA;
        if ((status & USART_RX_COMPLETE) == 0) {
            delay_us(POLL_US);
            continue;
        }
        const u8 length = status & USART_RX_COUNT;
        for (u8 i = 0; i < length; ++i) {
            line[i] = USART_RX_BUF[i];
        }
        USART_RX_STA = 0;  // the handler writes nothing while bit 7 is set, so this is safe unmasked

        send('>');
        send(' ');
        for (u8 i = 0; i < length; ++i) {
            send(line[i]);
        }
        send('\r');
        send('\n');
    }
}
