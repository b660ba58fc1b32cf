// Independent watchdog example: armed with a 1 s timeout (LSI / 64, 625 counts at 40 kHz) and fed
// by each key press. LED_PA8 lights once the watchdog is armed and LED_PD2 changes at every feed;
// without a press within the second the device resets, the LEDs go dark and it starts again.
#include "HARDWARE/KEY/key.h"
#include "HARDWARE/LED/led.h"
#include "HARDWARE/WDG/wdg.h"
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
    IWDG_Init(4, 624);
    pin_toggle(LED_PA8);

    for (;;) {
        if (KEY_Scan() != 0) {
            IWDG_Feed();
            pin_toggle(LED_PD2);
        }
        delay_ms(10);
    }
}
