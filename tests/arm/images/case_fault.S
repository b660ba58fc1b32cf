@ HardFault on UDF and on a load from an unmapped address: the stacked PC is the faulting
@ instruction, CFSR/HFSR/BFAR say why; the handler clears them and resumes after it.
#include "cases.inc"
    .text
    HANDLER test_main
    push {r4, lr}
    ldr r0, =udf_site
    bl log_word
udf_site:
    udf #7
    LOG 0x11
    ldr r0, =load_site
    bl log_word
    ldr r0, =0x60000000
load_site:
    ldr r1, [r0]
    LOG 0x12
    pop {r4, pc}

    HANDLER hardfault_handler
    push {r4, lr}
    ldr r4, [sp, #(8 + 24)]
    mov r0, r4
    bl log_word
    ldr r2, =SCB_CFSR
    ldr r0, [r2]
    bl log_word
    str r0, [r2]
    ldr r2, =SCB_HFSR
    ldr r0, [r2]
    bl log_word
    str r0, [r2]
    ldr r2, =SCB_BFAR
    ldr r0, [r2]
    bl log_word
    add r4, r4, #2
    str r4, [sp, #(8 + 24)]
    pop {r4, pc}
