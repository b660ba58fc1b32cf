// The servo sweep: bring the board up, then step the pulse width on PA7 for ever.
#include "HARDWARE/KEY/key.h"
#include "HARDWARE/LED/led.h"
#include "HARDWARE/PWM/pwm.h"
#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"
#include "SYSTEM/usart/usart.h"
#include "stm32f10x_tim.h"
#include "system_stm32f10x.h"

// Compare values, in timer counts of 34.736 µs: high pulses of 173.7 to 694.7 µs and back.
static const u16 sweep[] = {5, 10, 15, 20, 15, 10};
static constexpr u16 HOLD_MS = 300;

int main(void) {
    SystemInit();
    delay_init(72);
    NVIC_Configuration();
    uart_init(9600);
    LED_Init();
    KEY_Init();
    PWM_Init(500, 2500);

    for (;;) {
        for (const u16 compare : sweep) {
            TIM_SetCompare2(TIM3, compare);
            delay_ms(HOLD_MS);
        }
    }
}
