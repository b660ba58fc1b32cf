// System exception handlers; they replace the start-up module's defaults by name.
#ifndef SERVO_USER_STM32F10X_IT_H
#define SERVO_USER_STM32F10X_IT_H

extern "C" {
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
}

#endif
