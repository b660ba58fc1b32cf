@ A loop nothing can skip: no register access to poll, no idle instruction; the benchmark
@ counts how many instructions per second the back end executes.
#include "cases.inc"
    .text
    HANDLER test_main
    movs r0, #0
    movs r1, #1
1:  adds r0, r0, #1
    eors r1, r1, r0
    lsls r2, r1, #3
    add r3, r2, r0
    b 1b
