@ Preemption, tail-chaining and sub-priority order. IRQ0 (0x80) preempted by IRQ1 (0x40); IRQ2
@ (0xC0), pended from IRQ0, tail-chains after it on the same frame; with PRIGROUP 5, IRQ4 (0x50)
@ before IRQ3 (0x70): one group, the lower sub-priority first, and neither preempts the other.
#include "cases.inc"
    .text
    HANDLER test_main
    push {r4, lr}
    ldr r0, =NVIC_IPR0
    ldr r1, =0x00C04080
    str r1, [r0]
    ldr r0, =NVIC_ISER0
    movs r1, #0x1F
    str r1, [r0]
    LOG 0x01
    PEND 0
    LOG 0x02
    ldr r0, =SCB_AIRCR
    ldr r1, =0x05FA0500
    str r1, [r0]
    ldr r0, =(NVIC_IPR0 + 3)
    movs r1, #0x70
    strb r1, [r0]
    ldr r0, =(NVIC_IPR0 + 4)
    movs r1, #0x50
    strb r1, [r0]
    cpsid i
    PEND 3
    PEND 4
    LOG 0x03
    cpsie i
    LOG 0x04
    pop {r4, pc}

    HANDLER irq0_handler
    push {r4, lr}
    LOG 0x10
    PEND 1
    LOG 0x12
    PEND 2
    mov r0, sp
    bl log_word
    LOG 0x13
    pop {r4, pc}

    HANDLER irq1_handler
    push {r4, lr}
    LOG 0x11
    pop {r4, pc}

    HANDLER irq2_handler
    push {r4, lr}
    add r0, sp, #8
    bl log_word
    ldr r0, [sp, #4]
    bl log_word
    LOG 0x14
    pop {r4, pc}

    HANDLER irq3_handler
    push {r4, lr}
    LOG 0x30
    pop {r4, pc}

    HANDLER irq4_handler
    push {r4, lr}
    LOG 0x40
    pop {r4, pc}
