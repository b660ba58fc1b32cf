#include "SYSTEM/delay/delay.h"

#include "misc.h"

// SysTick counts per microsecond and per millisecond at HCLK / 8.
static u8 fac_us = 0;
static u16 fac_ms = 0;

void delay_init(u8 SYSCLK) {
    SysTick_CLKSourceConfig(SysTick_CLKSource_HCLK_Div8);
    fac_us = static_cast<u8>(SYSCLK / 8u);
    // From the rounded fac_us, so that both delays count at the same rate.
    fac_ms = static_cast<u16>(fac_us * 1000u);
}

// One run of the counter over count ticks (1 to SysTick_LOAD_RELOAD). Returns false when the
// run was cut short: a delay started by an interrupt handler switched the counter off meanwhile.
static bool systick_run(u32 count) {
    SysTick->LOAD = count;
    SysTick->VAL = 0;  // clears the counter and COUNTFLAG
    // The whole word: enabled, no exception, HCLK / 8, whatever CTRL held before.
    SysTick->CTRL = SysTick_CTRL_ENABLE;
    u32 ctrl;
    do {
        ctrl = SysTick->CTRL;
    } while ((ctrl & SysTick_CTRL_ENABLE) != 0 && (ctrl & SysTick_CTRL_COUNTFLAG) == 0);
    SysTick->CTRL = 0;
    SysTick->VAL = 0;
    return (ctrl & SysTick_CTRL_COUNTFLAG) != 0;
}

// Waits units × per_unit ticks. A zero count (a zero request, or no delay_init yet) returns at
// once, since a zero reload never sets COUNTFLAG. A count beyond the 24-bit reload is split into
// runs of whole units, each within the reload, so that no product overflows either.
static void delay_units(u32 units, u32 per_unit) {
    if (per_unit == 0) {
        return;
    }
    const u32 max_units = SysTick_LOAD_RELOAD / per_unit;
    while (units > max_units) {
        if (!systick_run(max_units * per_unit)) {
            return;
        }
        units -= max_units;
    }
    if (units != 0) {
        systick_run(units * per_unit);
    }
}

void delay_ms(u16 nms) { delay_units(nms, fac_ms); }

void delay_us(u32 nus) { delay_units(nus, fac_us); }
