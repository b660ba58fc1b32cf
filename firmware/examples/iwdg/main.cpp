// Independent watchdog example: armed with a 1 s timeout (LSI / 64, 625 counts at 40 kHz) and fed
// by each key press. LED_PA8 lights once the watchdog is armed and LED_PD2 changes at every feed;
// without a press within the second the device resets, the LEDs go dark and it starts again.
#include "examples/common/bringup.h"
#include "HARDWARE/KEY/key.h"
#include "HARDWARE/LED/led.h"
#include "HARDWARE/WDG/wdg.h"
#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"

int main(void) {
    example_bringup();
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
