// Cortex-M3 core registers used by this firmware: SysTick, NVIC and SCB in the system control
// space at 0xE000E000.
#ifndef SERVO_CORE_CORE_CM3_H
#define SERVO_CORE_CORE_CM3_H

#include "regs.h"

// Implemented priority bits: the top four of each priority byte.
#define __NVIC_PRIO_BITS 4u  // NOLINT(bugprone-reserved-identifier): the core support's own name for it

struct SysTick_Type {
    reg32_t CTRL;   // 0x00 control and status
    reg32_t LOAD;   // 0x04 reload value (24 bits)
    reg32_t VAL;    // 0x08 current value; any write clears it
    reg32_t CALIB;  // 0x0C calibration
};

struct NVIC_Type {
    reg32_t ISER[8];  // 0x000 set-enable
    uint32_t RESERVED0[24];
    reg32_t ICER[8];  // 0x080 clear-enable
    uint32_t RESERVED1[24];
    reg32_t ISPR[8];  // 0x100 set-pending
    uint32_t RESERVED2[24];
    reg32_t ICPR[8];  // 0x180 clear-pending
    uint32_t RESERVED3[24];
    reg32_t IABR[8];  // 0x200 active bits
    uint32_t RESERVED4[56];
    reg8_t IP[240];  // 0x300 priority bytes
    uint32_t RESERVED5[644];
    reg32_t STIR;  // 0xE00 software trigger
};

struct SCB_Type {
    reg32_t CPUID;    // 0x00
    reg32_t ICSR;     // 0x04 interrupt control and state
    reg32_t VTOR;     // 0x08 vector table offset
    reg32_t AIRCR;    // 0x0C application interrupt and reset control
    reg32_t SCR;      // 0x10
    reg32_t CCR;      // 0x14
    reg8_t SHP[12];   // 0x18 system handler priorities
    reg32_t SHCSR;    // 0x24
    reg32_t CFSR;     // 0x28
    reg32_t HFSR;     // 0x2C
    reg32_t DFSR;     // 0x30
    reg32_t MMFAR;    // 0x34
    reg32_t BFAR;     // 0x38
    reg32_t AFSR;     // 0x3C
};

#define SCS_BASE (0xE000E000u)
#define SysTick_BASE (SCS_BASE + 0x0010u)
#define NVIC_BASE (SCS_BASE + 0x0100u)
#define SCB_BASE (SCS_BASE + 0x0D00u)

#define SysTick DEVICE_BLOCK(SysTick_Type, SysTick_BASE)
#define NVIC DEVICE_BLOCK(NVIC_Type, NVIC_BASE)
#define SCB DEVICE_BLOCK(SCB_Type, SCB_BASE)

#define SysTick_CTRL_ENABLE (1u << 0)
#define SysTick_CTRL_TICKINT (1u << 1)
#define SysTick_CTRL_CLKSOURCE (1u << 2)
#define SysTick_CTRL_COUNTFLAG (1u << 16)
#define SysTick_LOAD_RELOAD (0x00FFFFFFu)

#define SCB_AIRCR_VECTKEY (0x05FA0000u)
#define SCB_AIRCR_PRIGROUP_Pos 8u
#define SCB_AIRCR_PRIGROUP (7u << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ (1u << 2)

#endif
