@ A thread on the process stack: SVC stacks on PSP, the handler runs on MSP with EXC_RETURN
@ 0xFFFFFFFD, and the return brings the thread back to PSP.
#include "cases.inc"
    .text
    HANDLER test_main
    push {r4, lr}
    ldr r0, =0x20003000
    msr psp, r0
    movs r0, #2
    msr control, r0
    isb
    mov r0, sp
    bl log_word
    svc #5
    mov r0, sp
    bl log_word
    mrs r0, control
    bl log_word
    movs r0, #0
    msr control, r0
    isb
    pop {r4, pc}

    HANDLER svc_handler
    push {r4, lr}
    ldr r0, [sp, #4]
    bl log_word
    mrs r0, psp
    bl log_word
    mrs r0, ipsr
    bl log_word
    pop {r4, pc}
