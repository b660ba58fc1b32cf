@ BASEPRI 0x40 holds back an interrupt of priority 0x80; BASEPRI_MAX only ever raises the
@ masking level; clearing BASEPRI lets the interrupt in.
#include "cases.inc"
    .text
    HANDLER test_main
    push {r4, lr}
    ldr r0, =NVIC_IPR0
    movs r1, #0x80
    str r1, [r0]
    ldr r0, =NVIC_ISER0
    movs r1, #1
    str r1, [r0]
    movs r1, #0x40
    msr basepri, r1
    PEND 0
    LOG 0x01
    movs r1, #0x90
    msr basepri_max, r1
    mrs r0, basepri
    bl log_word
    movs r1, #0
    msr basepri, r1
    LOG 0x02
    pop {r4, pc}

    HANDLER irq0_handler
    push {r4, lr}
    LOG 0x10
    pop {r4, pc}
