@ Start-up of the exception test images: a vector table whose entries the case overrides
@ (weak defaults), and the log the cases write and the tests read: at 0x20000000 the number of
@ entries, then the entries, one word each.
#include "irq_list.h"
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .vectors, "a"
    .word 0x20005000            @ initial stack pointer: the top of SRAM
    .word reset
    .word nmi_handler
    .word hardfault_handler
    .word memmanage_handler
    .word busfault_handler
    .word usagefault_handler
    .word 0, 0, 0, 0
    .word svc_handler
    .word 0, 0
    .word pendsv_handler
    .word systick_handler
    .word irq0_handler, irq1_handler, irq2_handler, irq3_handler, irq4_handler
    .rept IRQ_COUNT - 5
    .word default_handler
    .endr

    .text
    .macro weak_default name
    .weak \name
    .thumb_set \name, default_handler
    .endm
    weak_default nmi_handler
    weak_default hardfault_handler
    weak_default memmanage_handler
    weak_default busfault_handler
    weak_default usagefault_handler
    weak_default svc_handler
    weak_default pendsv_handler
    weak_default systick_handler
    weak_default irq0_handler
    weak_default irq1_handler
    weak_default irq2_handler
    weak_default irq3_handler
    weak_default irq4_handler

@ log_word: appends r0 to the log; every register but r0 kept, flags kept.
    .global log_word
    .type log_word, %function
    .thumb_func
log_word:
    push {r1, r2, r3, lr}
    mrs r3, apsr
    ldr r1, =0x20000000
    ldr r2, [r1]
    add r2, r2, #1
    str r2, [r1]
    str r0, [r1, r2, lsl #2]
    msr apsr_nzcvq, r3
    pop {r1, r2, r3, pc}

@ An exception no case expects: logs 0xDEAD00nn (nn the exception number) and parks.
    .type default_handler, %function
    .thumb_func
default_handler:
    mrs r0, ipsr
    orr r0, r0, #0xDE000000
    orr r0, r0, #0x00AD0000
    bl log_word
    b .

    .type reset, %function
    .thumb_func
reset:
    ldr r0, =0x20000000
    movs r1, #0
    str r1, [r0]
    bl test_main
done:
    b done
