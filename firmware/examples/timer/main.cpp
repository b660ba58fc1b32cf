// Periodic timer example: the bring-up without the PWM output (the two share TIM3's time base),
// then TIM3's update interrupt toggles LED_PD2 every 500.1 ms while the foreground idles.
#include "HARDWARE/KEY/key.h"
#include "HARDWARE/LED/led.h"
#include "HARDWARE/TIMER/timer.h"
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
    Timerx_Init(5000, 7199);

    for (;;) {
        delay_ms(1000);
    }
}
