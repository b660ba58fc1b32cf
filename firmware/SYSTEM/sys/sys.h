// Interrupt priority grouping, and single-pin access through the peripheral bit-band alias.
#ifndef SERVO_SYSTEM_SYS_H
#define SERVO_SYSTEM_SYS_H

#include "stm32f10x.h"

// Address of the alias word of one bit of a peripheral register: reading it gives 0 or 1, storing
// 0 or 1 clears or sets that bit alone, in one indivisible bus operation.
#define PIN_ALIAS(address, bit) (PERIPH_BB_BASE + ((address) - PERIPH_BASE) * 32u + (bit) * 4u)

// The alias word itself, a 32-bit register.
#define PIN_WORD(address, bit) (*DEVICE_BLOCK(reg32_t, PIN_ALIAS(address, bit)))

// Port data registers whose bits the pin words alias.
#define GPIOA_IDR_ADDR (GPIOA_BASE + 0x08u)
#define GPIOA_ODR_ADDR (GPIOA_BASE + 0x0Cu)
#define GPIOD_IDR_ADDR (GPIOD_BASE + 0x08u)
#define GPIOD_ODR_ADDR (GPIOD_BASE + 0x0Cu)

// A read of the word, then a store of the inverse: two accesses, so a handler that changes the
// same pin in between has its change undone.
inline void pin_toggle(reg32_t& pin) { pin = (pin == 0u) ? 1u : 0u; }

extern "C" {
// Priority grouping 2: two bits of preemption priority, two of sub-priority. Every interrupt
// channel is set up after it, since a priority is encoded by the grouping in force.
void NVIC_Configuration(void);
}

#endif
