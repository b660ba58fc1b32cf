@ The vector table copied to SRAM with IRQ0 redirected, and VTOR pointed at it.
#include "cases.inc"
    .text
    HANDLER test_main
    push {r4, lr}
    ldr r0, =0x08000000
    ldr r1, =0x20000200
    movs r2, #64
1:  ldr r3, [r0], #4
    str r3, [r1], #4
    subs r2, #1
    bne 1b
    ldr r1, =0x20000200
    ldr r3, =sram_irq0
    str r3, [r1, #64]
    ldr r0, =SCB_VTOR
    str r1, [r0]
    ldr r0, =NVIC_ISER0
    movs r1, #1
    str r1, [r0]
    PEND 0
    LOG 0x02
    pop {r4, pc}

    HANDLER irq0_handler
    push {r4, lr}
    LOG 0xBAD
    pop {r4, pc}

    HANDLER sram_irq0
    push {r4, lr}
    LOG 0x10
    pop {r4, pc}
