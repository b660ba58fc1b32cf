// Keys example: the bring-up, then a foreground loop that polls the key scan and toggles the LEDs
// by key code, as the key interrupts do:
//   1 (PA13)  LED_PA8
//   2 (PA15)  LED_PD2
//   3 (PA0)   both
//
// PWM_Init is left out of the bring-up: it turns PA8 into a floating input, and LED_PA8 would then
// show nothing. The AFIO clock that the scan's debug-port remapping needs comes from uart_init.
#include "examples/common/bringup.h"
#include "HARDWARE/KEY/key.h"
#include "HARDWARE/LED/led.h"
#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"
#include "SYSTEM/usart/usart.h"

// A press is taken only after the scan's 10 ms debounce wait, so polling faster gains nothing; a
// press shorter than this may go unseen.
static constexpr u16 POLL_MS = 10;

int main(void) {
    example_bringup();

    for (;;) {
        switch (KEY_Scan()) {
        case 1:
            pin_toggle(LED_PA8);
            break;
        case 2:
            pin_toggle(LED_PD2);
            break;
        case 3:
            pin_toggle(LED_PA8);
            pin_toggle(LED_PD2);
            break;
        default:
            break;
        }
        delay_ms(POLL_MS);
    }
}
