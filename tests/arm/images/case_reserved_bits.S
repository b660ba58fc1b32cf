@ A write that sets bits the manual reserves: bit 31 of RCC APB1ENR, beside TIM3EN. The chip
@ enables TIM3 and drops bit 31.
#include "cases.inc"
    .text
    HANDLER test_main
    ldr r0, =0x4002101C
    ldr r1, =0x80000002
    str r1, [r0]
    b .
