// Key-interrupt example: the bring-up, then the key interrupts; each press toggles LEDs from its
// handler (PA13: LED_PA8, PA15: LED_PD2, PA0: both) and the foreground only idles.
//
// PWM_Init is left out of the bring-up: it turns PA8 into a floating input, and LED_PA8 would then
// show nothing. uart_init switches the AFIO clock on before EXTIX_Init's first remap write.
#include "examples/common/bringup.h"
#include "HARDWARE/EXTI/exti.h"
#include "HARDWARE/LED/led.h"

int main(void) {
    example_bringup();
    EXTIX_Init();

    ENDLESS_LOOP();
}
