/* Memory image of the servo board: STM32F103 medium density, 64 KiB flash, 20 KiB RAM.
 *
 * Flash: vector table at the very start (the core reads it there at reset), code, constants,
 * then the load image of the initialised variables right behind them.
 * RAM: initialised variables, zero-initialised variables, heap, stack. The runtime start-up
 * copies the first block and zeroes everything from its end to the top of the stack. */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

SECTIONS
{
    .isr_vector :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    } > FLASH

    .rodata :
    {
        *(.rodata .rodata.*)
    } > FLASH

    /* The runtime start-up runs no constructors: an image that needs them must not link. */
    .init_array :
    {
        KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.*))
    } > FLASH
    __code_end = .;

    /* Word aligned at both addresses: the runtime start-up copies it word by word. */
    .data : ALIGN(4)
    {
        __data_start = .;
        KEEP(*(.data.retained .data.retained.*))  /* RETAINED variables: nothing refers to them */
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM

    .heap (NOLOAD) : ALIGN(8)
    {
        __heap_base = .;
        KEEP(*(.heap))
        __heap_limit = .;
    } > RAM

    .stack (NOLOAD) : ALIGN(8)
    {
        __stack_limit = .;
        KEEP(*(.stack))
        . = ALIGN(8);
        __initial_sp = .;
    } > RAM

    /* No exceptions and no exit path: unwind tables and destructors have nothing to do. */
    /DISCARD/ :
    {
        *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.* .gnu.linkonce.armexidx.*)
        *(.fini_array .fini_array.* .dtors .dtors.*)
        *(.init .fini .eh_frame)
    }

    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(ADDR(.isr_vector) == ORIGIN(FLASH), "the vector table must start flash")
ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run by the runtime start-up")
ASSERT(__data_start == ORIGIN(RAM), "initialised variables must start RAM")
ASSERT(__data_load % 4 == 0, "the data load image must be word aligned")
ASSERT(__data_load >= __code_end && __data_load < __code_end + 4, "the data load image must follow the constants")
ASSERT(__heap_limit - __heap_base == 0x200, "the heap is 512 bytes")
ASSERT(__initial_sp - __stack_limit == 0x400, "the stack is 1024 bytes")
ASSERT(__initial_sp % 8 == 0, "the initial stack pointer must be 8-byte aligned")
