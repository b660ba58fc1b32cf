#include "examples/common/bringup.h"

#include "HARDWARE/KEY/key.h"
#include "HARDWARE/LED/led.h"
#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"
#include "SYSTEM/usart/usart.h"
#include "system_stm32f10x.h"

void example_bringup(void) {
    SystemInit();
    delay_init(72);
    NVIC_Configuration();
    uart_init(9600);  // also the AFIO clock, which the key modules' remap writes rely on
    LED_Init();
    KEY_Init();
}
