// Runtime start-up of the board image, entered from Reset_Handler once the clock tree is set.
//
// It copies the initialised variables from their load image in flash, zeroes everything from the
// end of them to the top of the stack (zero-initialised variables, heap and stack), takes the
// stack placement from __user_initial_stackheap and calls main. The stack it would use is among
// what it zeroes, so it keeps nothing in memory: registers only. The firmware has no constructors
// and no library state to set up, so there is nothing else to do (the linker script refuses an
// image with constructors).
//
// Symbols from the linker script: __data_load (load address of .data), __data_start, __data_end
// (word aligned), __initial_sp (top of the stack, end of the zeroed area).
#if defined(SERVO_HOST)
#error "the host build's runtime start-up is the simulator's"
#endif

extern "C" {

__attribute__((naked, noreturn, used)) void __main(void) {
    __asm volatile(
        // Initialised variables: word copy from flash.
        "    ldr r0, =__data_load\n"
        "    ldr r1, =__data_start\n"
        "    ldr r2, =__data_end\n"
        "1:  cmp r1, r2\n"
        "    bhs 2f\n"
        "    ldr r3, [r0], #4\n"
        "    str r3, [r1], #4\n"
        "    b 1b\n"
        // Everything behind them up to the top of the stack: zero.
        "2:  ldr r2, =__initial_sp\n"
        "    movs r3, #0\n"
        "3:  cmp r1, r2\n"
        "    bhs 4f\n"
        "    str r3, [r1], #4\n"
        "    b 3b\n"
        // r0 heap base, r1 stack top, r2 heap limit, r3 stack limit.
        "4:  bl __user_initial_stackheap\n"
        "    bic r1, r1, #7\n"
        "    msr msp, r1\n"
        "    bl main\n"
        // main does not return; if it did, stop here.
        "5:  b 5b\n"
        "    .ltorg\n");
}

}  // extern "C"
