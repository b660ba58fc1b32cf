#include "HARDWARE/KEY/key.h"

#include "SYSTEM/delay/delay.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"

void KEY_Pins_Config(void) {
    GPIO_InitTypeDef GPIO_InitStructure;

    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_13 | GPIO_Pin_15;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IPU;
    GPIO_Init(GPIOA, &GPIO_InitStructure);

    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_0;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IPD;
    GPIO_Init(GPIOA, &GPIO_InitStructure);
}

void KEY_Init(void) {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA, ENABLE);
    KEY_Pins_Config();
}

u8 KEY_Scan(void) {
    // 1: all keys seen released since the last press taken.
    static u8 key_up = 1;
    u8 key = 0;

    // PA13 and PA15 are debug-port pins: take the whole port off them while reading.
    GPIO_PinRemapConfig(GPIO_Remap_SWJ_Disable, ENABLE);

    if (key_up && (KEY_PA13 == 0 || KEY_PA15 == 0 || KEY_PA0 == 1)) {
        delay_ms(10);  // contact bounce
        key_up = 0;
        if (KEY_PA13 == 0) {
            key = 1;
        } else if (KEY_PA15 == 0) {
            key = 2;
        } else if (KEY_PA0 == 1) {
            key = 3;
        }
    } else if (KEY_PA13 == 1 && KEY_PA15 == 1 && KEY_PA0 == 0) {
        key_up = 1;
    }

    // Serial wire back on PA13/PA14; JTAG stays off, PA15 stays a key.
    GPIO_PinRemapConfig(GPIO_Remap_SWJ_JTAGDisable, ENABLE);
    return key;
}
