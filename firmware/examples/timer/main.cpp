// Periodic timer example: the bring-up without the PWM output (the two share TIM3's time base),
// then TIM3's update interrupt toggles LED_PD2 every 500.1 ms while the foreground idles.
#include "examples/common/bringup.h"
#include "HARDWARE/LED/led.h"
#include "HARDWARE/TIMER/timer.h"
#include "SYSTEM/delay/delay.h"

int main(void) {
    example_bringup();
    Timerx_Init(5000, 7199);

    for (;;) {
        delay_ms(1000);
    }
}
