#include "stm32f10x_it.h"

#include "regs.h"

extern "C" {

// Never raised by the firmware; harmless if they are.
void NMI_Handler(void) {}
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}
// The SysTick exception stays disabled: the counter serves the busy-wait delays only.
void SysTick_Handler(void) {}

// A fault leaves nothing to resume: stop here until reset. MemManage, BusFault and UsageFault
// are never enabled, so their faults arrive as HardFault.
void HardFault_Handler(void) { ENDLESS_LOOP(); }
void MemManage_Handler(void) { ENDLESS_LOOP(); }
void BusFault_Handler(void) { ENDLESS_LOOP(); }
void UsageFault_Handler(void) { ENDLESS_LOOP(); }

}  // extern "C"
