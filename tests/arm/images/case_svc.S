@ SVC: the stacked return address is the instruction after it, and the handler finds the
@ SVC number in the instruction before that.
#include "cases.inc"
    .text
    HANDLER test_main
    push {r4, lr}
    ldr r0, =after_svc
    bl log_word
    svc #0x2A
after_svc:
    LOG 0x02
    pop {r4, pc}

    HANDLER svc_handler
    push {r4, lr}
    ldr r1, [sp, #(8 + 24)]
    mov r0, r1
    bl log_word
    ldrb r0, [r1, #-2]
    bl log_word
    pop {r4, pc}
