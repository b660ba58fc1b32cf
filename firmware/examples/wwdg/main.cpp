// Window watchdog example: armed with counter 0x7F, window 0x5F and PCLK1 / 4096 / 8, so the
// counter steps every 910.22 us and the early-wakeup interrupt comes every 63 steps, 57.344 ms;
// its handler reloads the counter and toggles LED_PD2. The foreground only idles.
#include "examples/common/bringup.h"
#include "HARDWARE/LED/led.h"
#include "HARDWARE/WDG/wdg.h"
#include "SYSTEM/delay/delay.h"
#include "stm32f10x_wwdg.h"

int main(void) {
    example_bringup();
    WWDG_Init(0x7F, 0x5F, WWDG_Prescaler_8);

    for (;;) {
        delay_ms(1000);
    }
}
