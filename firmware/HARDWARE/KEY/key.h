// The three keys: PA13 and PA15 read 0 when pressed (pull-up), PA0 reads 1 (pull-down).
#ifndef SERVO_HARDWARE_KEY_H
#define SERVO_HARDWARE_KEY_H

#include "SYSTEM/sys/sys.h"

// Input levels through their alias words.
#define KEY_PA13 PIN_WORD(GPIOA_IDR_ADDR, 13)
#define KEY_PA15 PIN_WORD(GPIOA_IDR_ADDR, 15)
#define KEY_PA0 PIN_WORD(GPIOA_IDR_ADDR, 0)
static_assert(PIN_ALIAS(GPIOA_IDR_ADDR, 13) == 0x42210134u && PIN_ALIAS(GPIOA_IDR_ADDR, 15) == 0x4221013Cu &&
              PIN_ALIAS(GPIOA_IDR_ADDR, 0) == 0x42210100u);

extern "C" {
void KEY_Init(void);
// The three key pins as inputs: PA13 and PA15 with pull-up, PA0 with pull-down (port A clocked).
void KEY_Pins_Config(void);
// Debounced scan: 1 for PA13, 2 for PA15, 3 for PA0, 0 for none. A press is reported once; the
// next only after a scan has seen all keys released. Needs the AFIO clock on (debug-port
// remapping). Thread mode only.
u8 KEY_Scan(void);
}

#endif
