@ A load from an unmapped address with the default HardFault handler, which parks the core:
@ the fault is not handled.
#include "cases.inc"
    .text
    HANDLER test_main
    ldr r0, =0x60000000
    .global unhandled_site
unhandled_site:
    ldr r0, [r0]
    b .
