@ TIM3 accessed before its clock is enabled (APB1ENR TIM3EN still 0): the chip ignores the
@ write to CR1 and the read of CNT.
#include "cases.inc"
    .text
    HANDLER test_main
    ldr r0, =0x40000400
    movs r1, #1
    str r1, [r0]
    ldr r2, [r0, #0x24]
    b .
