// Start-up module: the exception vector table, the stack and heap reservations, the reset path
// and a replaceable default for every vector.
//
// Binding: every handler name in the table is a weak alias of a default here, so a module that
// defines a function of that name takes the vector when the image is linked. Nothing writes the
// table at run time.
//
// Board build: the table goes into .isr_vector, which the linker script puts at 0x08000000; the
// stack and heap go into .stack and .heap behind the zero-initialised variables, and the runtime
// start-up (__main) initialises RAM and calls main. Host build: the simulator reads the same table
// through the image record, and provides __main itself (it restores the RAM image, then calls main).
#include <stdint.h>

#include "irq_list.h"
#include "regs.h"

extern "C" {

typedef void (*vector_entry)(void);

void SystemInit(void);

// The runtime start-up: initialises RAM, sets the stack and calls main; it never returns.
#if defined(SERVO_HOST)
void __main(void);
#else
[[noreturn]] void __main(void);
#endif

// Stack and heap. The heap is reserved for the runtime and never allocated from.
#define STACK_SIZE 0x400
#define HEAP_SIZE 0x200

#if defined(SERVO_HOST)
#define STACK_SECTION
#define HEAP_SECTION
#else
// Used: the placement routine names them from assembly only.
#define STACK_SECTION __attribute__((section(".stack"), used))
#define HEAP_SECTION __attribute__((section(".heap"), used))
#endif

alignas(8) STACK_SECTION uint8_t Stack_Mem[STACK_SIZE];
alignas(8) HEAP_SECTION uint8_t Heap_Mem[HEAP_SIZE];

#if defined(SERVO_HOST)
// The stack the table names is never used on the host (the firmware runs on the host's stack),
// but word 0 still holds its top, as on the chip.
#define INITIAL_SP (Stack_Mem + STACK_SIZE)
#else
// Top of Stack_Mem, defined by the linker script behind the .stack block.
extern uint8_t __initial_sp[];
#define INITIAL_SP __initial_sp
#endif

// Size of the table on the chip: words of 32 bits, whatever a pointer's width on the host.
extern const uint32_t __Vectors_Size;
const uint32_t __Vectors_Size = VECTOR_COUNT * 4u;

// Defaults. Each system exception has its own, so that a stuck core shows which one it took.
void NMI_Default(void) { ENDLESS_LOOP(); }
void HardFault_Default(void) { ENDLESS_LOOP(); }
void MemManage_Default(void) { ENDLESS_LOOP(); }
void BusFault_Default(void) { ENDLESS_LOOP(); }
void UsageFault_Default(void) { ENDLESS_LOOP(); }
void SVC_Default(void) { ENDLESS_LOOP(); }
void DebugMon_Default(void) { ENDLESS_LOOP(); }
void PendSV_Default(void) { ENDLESS_LOOP(); }
void SysTick_Default(void) { ENDLESS_LOOP(); }
// One default for every interrupt request: a request nobody handles stops here, at its priority.
void Default_Handler(void) { ENDLESS_LOOP(); }

#define WEAK_ALIAS(name, target) void name(void) __attribute__((weak, alias(#target)))

WEAK_ALIAS(NMI_Handler, NMI_Default);
WEAK_ALIAS(HardFault_Handler, HardFault_Default);
WEAK_ALIAS(MemManage_Handler, MemManage_Default);
WEAK_ALIAS(BusFault_Handler, BusFault_Default);
WEAK_ALIAS(UsageFault_Handler, UsageFault_Default);
WEAK_ALIAS(SVC_Handler, SVC_Default);
WEAK_ALIAS(DebugMon_Handler, DebugMon_Default);
WEAK_ALIAS(PendSV_Handler, PendSV_Default);
WEAK_ALIAS(SysTick_Handler, SysTick_Default);

#define IRQ_DEFAULT(name) WEAK_ALIAS(name##_IRQHandler, Default_Handler);
IRQ_LIST(IRQ_DEFAULT)

// Reset: clock tree first (RAM is not initialised yet, so SystemInit runs on the stack alone),
// then the runtime start-up, which does not come back.
__attribute__((weak)) void Reset_Handler(void) {
    SystemInit();
    __main();
}

#define IRQ_VECTOR(name) name##_IRQHandler,
extern const vector_entry __Vectors[VECTOR_COUNT];
__attribute__((used, section(".isr_vector"))) const vector_entry __Vectors[VECTOR_COUNT] = {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): word 0 is the initial stack pointer, not a handler
    reinterpret_cast<vector_entry>(INITIAL_SP),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    // The interrupt requests, in number order.
    IRQ_LIST(IRQ_VECTOR)
};

#if !defined(SERVO_HOST)
static_assert(sizeof(__Vectors) == VECTOR_COUNT * 4u, "one word per vector");

// The runtime start-up's request for the memory placement, answered in r0..r3 as the runtime
// expects: heap base, stack top, heap limit, stack limit. It runs while RAM is being set up, so it
// touches no memory, not even the stack.
#define STRINGIFY_(x) #x
#define STRINGIFY(x) STRINGIFY_(x)
__attribute__((naked)) void __user_initial_stackheap(void) {
    __asm volatile(
        "ldr r0, =Heap_Mem\n"
        "ldr r1, =__initial_sp\n"
        "ldr r2, =Heap_Mem + " STRINGIFY(HEAP_SIZE) "\n"
        "ldr r3, =Stack_Mem\n"
        "bx lr\n"
        ".ltorg\n");
}
#endif

}  // extern "C"
