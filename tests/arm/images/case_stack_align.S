@ STKALIGN: an exception taken with SP 4 bytes off 8 realigns the frame, marks bit 9 of the
@ stacked xPSR, and the return restores the odd SP.
#include "cases.inc"
    .text
    HANDLER test_main
    push {r4, lr}
    ldr r0, =SCB_CCR
    ldr r1, =0x200
    str r1, [r0]
    ldr r0, =NVIC_ISER0
    movs r1, #1
    str r1, [r0]
    sub sp, #4
    mov r0, sp
    bl log_word
    PEND 0
    mov r0, sp
    bl log_word
    add sp, #4
    pop {r4, pc}

    HANDLER irq0_handler
    push {r4, lr}
    add r0, sp, #8
    bl log_word
    ldr r0, [sp, #(8 + 28)]
    and r0, r0, #0x200
    bl log_word
    pop {r4, pc}
