// Key-interrupt example: the bring-up, then the key interrupts; each press toggles LEDs from its
// handler (PA13: LED_PA8, PA15: LED_PD2, PA0: both) and the foreground only idles.
//
// PWM_Init is left out of the bring-up: it turns PA8 into a floating input, and LED_PA8 would then
// show nothing. uart_init switches the AFIO clock on before EXTIX_Init's first remap write.
#include "HARDWARE/EXTI/exti.h"
#include "HARDWARE/KEY/key.h"
#include "HARDWARE/LED/led.h"
#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"
#include "SYSTEM/usart/usart.h"
#include "system_stm32f10x.h"

int main(void) {
    SystemInit();
    delay_init(72);
    NVIC_Configuration();
    uart_init(9600);
    LED_Init();
    KEY_Init();
    EXTIX_Init();

    ENDLESS_LOOP();
}
