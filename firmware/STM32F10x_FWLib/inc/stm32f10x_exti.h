// External interrupt/event controller.
#ifndef SERVO_FWLIB_EXTI_H
#define SERVO_FWLIB_EXTI_H

#include "stm32f10x_types.h"

// The value is the offset of the register that selects the mode (IMR or EMR).
enum EXTIMode_TypeDef : u8 {
    EXTI_Mode_Interrupt = 0x00,
    EXTI_Mode_Event = 0x04,
};

// The value is the offset of the trigger register (RTSR or FTSR); 0x10 selects both.
enum EXTITrigger_TypeDef : u8 {
    EXTI_Trigger_Rising = 0x08,
    EXTI_Trigger_Falling = 0x0C,
    EXTI_Trigger_Rising_Falling = 0x10,
};

struct EXTI_InitTypeDef {
    u32 EXTI_Line;  // EXTI_Linex mask
    EXTIMode_TypeDef EXTI_Mode;
    EXTITrigger_TypeDef EXTI_Trigger;
    FunctionalState EXTI_LineCmd;
};

constexpr u32 EXTI_Line0 = 0x00001;
constexpr u32 EXTI_Line1 = 0x00002;
constexpr u32 EXTI_Line2 = 0x00004;
constexpr u32 EXTI_Line3 = 0x00008;
constexpr u32 EXTI_Line4 = 0x00010;
constexpr u32 EXTI_Line5 = 0x00020;
constexpr u32 EXTI_Line6 = 0x00040;
constexpr u32 EXTI_Line7 = 0x00080;
constexpr u32 EXTI_Line8 = 0x00100;
constexpr u32 EXTI_Line9 = 0x00200;
constexpr u32 EXTI_Line10 = 0x00400;
constexpr u32 EXTI_Line11 = 0x00800;
constexpr u32 EXTI_Line12 = 0x01000;
constexpr u32 EXTI_Line13 = 0x02000;
constexpr u32 EXTI_Line14 = 0x04000;
constexpr u32 EXTI_Line15 = 0x08000;
constexpr u32 EXTI_Line16 = 0x10000;  // PVD
constexpr u32 EXTI_Line17 = 0x20000;  // RTC alarm
constexpr u32 EXTI_Line18 = 0x40000;  // USB wake-up

extern "C" {
void EXTI_Init(EXTI_InitTypeDef* EXTI_InitStruct);
// SET when the line is pending and unmasked in IMR.
ITStatus EXTI_GetITStatus(u32 EXTI_Line);
void EXTI_ClearITPendingBit(u32 EXTI_Line);
}

#endif
