// Serial console example: the bring-up up to the console, then formatted output on USART1. The
// divider it prints shows the clock the console runs on (0x1D4C at 72 MHz, 0x0341 on the 8 MHz
// fallback).
#include <stdio.h>

#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"
#include "SYSTEM/usart/usart.h"
#include "system_stm32f10x.h"

int main(void) {
    SystemInit();
    delay_init(72);
    NVIC_Configuration();
    uart_init(9600);

    printf("serial-hello: BRR 0x%04X\r\n", static_cast<unsigned>(USART1->BRR));
    printf("ready\n");  // a plain line: the compiler makes this a puts

    for (;;) {
        delay_ms(1000);
    }
}
