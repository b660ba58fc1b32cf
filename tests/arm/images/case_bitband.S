@ The SRAM bit-band alias reaches the word the code sees at its normal address.
#include "cases.inc"
    .equ WORD, 0x20000100
    .equ BIT5, 0x22000000 + 0x100 * 32 + 5 * 4
    .equ BIT4, 0x22000000 + 0x100 * 32 + 4 * 4
    .text
    HANDLER test_main
    push {r4, lr}
    ldr r0, =WORD
    movs r1, #0
    str r1, [r0]
    ldr r0, =BIT5
    movs r1, #1
    str r1, [r0]
    ldr r0, =WORD
    ldr r0, [r0]
    bl log_word
    ldr r0, =BIT5
    ldr r0, [r0]
    bl log_word
    ldr r0, =BIT4
    ldr r0, [r0]
    bl log_word
    pop {r4, pc}
