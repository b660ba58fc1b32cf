// General-purpose I/O ports and the alternate-function block (remaps, EXTI line sources).
#ifndef SERVO_FWLIB_GPIO_H
#define SERVO_FWLIB_GPIO_H

#include "stm32f10x_types.h"

// Output edge rate: the MODE bits of an output pin.
enum GPIOSpeed_TypeDef : u8 {
    GPIO_Speed_10MHz = 1,
    GPIO_Speed_2MHz = 2,
    GPIO_Speed_50MHz = 3,
};

// Bits 3:0 are the CNF:MODE nibble (MODE 00 for inputs), bit 4 marks an output (MODE from the
// speed), bits 6:5 select the pull of an input (IPD clears, IPU sets the pin's ODR bit).
enum GPIOMode_TypeDef : u8 {
    GPIO_Mode_AIN = 0x00,
    GPIO_Mode_IN_FLOATING = 0x04,
    GPIO_Mode_IPD = 0x28,
    GPIO_Mode_IPU = 0x48,
    GPIO_Mode_Out_OD = 0x14,
    GPIO_Mode_Out_PP = 0x10,
    GPIO_Mode_AF_OD = 0x1C,
    GPIO_Mode_AF_PP = 0x18,
};

struct GPIO_InitTypeDef {
    u16 GPIO_Pin;  // GPIO_Pin_x mask
    GPIOSpeed_TypeDef GPIO_Speed;  // read for output modes only
    GPIOMode_TypeDef GPIO_Mode;
};

constexpr u16 GPIO_Pin_0 = 0x0001;
constexpr u16 GPIO_Pin_1 = 0x0002;
constexpr u16 GPIO_Pin_2 = 0x0004;
constexpr u16 GPIO_Pin_3 = 0x0008;
constexpr u16 GPIO_Pin_4 = 0x0010;
constexpr u16 GPIO_Pin_5 = 0x0020;
constexpr u16 GPIO_Pin_6 = 0x0040;
constexpr u16 GPIO_Pin_7 = 0x0080;
constexpr u16 GPIO_Pin_8 = 0x0100;
constexpr u16 GPIO_Pin_9 = 0x0200;
constexpr u16 GPIO_Pin_10 = 0x0400;
constexpr u16 GPIO_Pin_11 = 0x0800;
constexpr u16 GPIO_Pin_12 = 0x1000;
constexpr u16 GPIO_Pin_13 = 0x2000;
constexpr u16 GPIO_Pin_14 = 0x4000;
constexpr u16 GPIO_Pin_15 = 0x8000;
constexpr u16 GPIO_Pin_All = 0xFFFF;

// Remap codes: bits 15:0 the field value, bits 19:16 the field's position when it is two bits
// wide (bit 20 set), bit 21 the upper half of MAPR. Bits 21 and 20 together mark SWJ_CFG.
constexpr u32 GPIO_Remap_SPI1 = 0x00000001;
constexpr u32 GPIO_Remap_I2C1 = 0x00000002;
constexpr u32 GPIO_Remap_USART1 = 0x00000004;
constexpr u32 GPIO_Remap_USART2 = 0x00000008;
constexpr u32 GPIO_PartialRemap_USART3 = 0x00140010;
constexpr u32 GPIO_FullRemap_USART3 = 0x00140030;
constexpr u32 GPIO_PartialRemap_TIM1 = 0x00160040;
constexpr u32 GPIO_FullRemap_TIM1 = 0x001600C0;
constexpr u32 GPIO_PartialRemap1_TIM2 = 0x00180100;
constexpr u32 GPIO_PartialRemap2_TIM2 = 0x00180200;
constexpr u32 GPIO_FullRemap_TIM2 = 0x00180300;
constexpr u32 GPIO_PartialRemap_TIM3 = 0x001A0800;
constexpr u32 GPIO_FullRemap_TIM3 = 0x001A0C00;
constexpr u32 GPIO_Remap_TIM4 = 0x00001000;
constexpr u32 GPIO_Remap_PD01 = 0x00008000;
constexpr u32 GPIO_Remap_SWJ_NoJTRST = 0x00300100;
constexpr u32 GPIO_Remap_SWJ_JTAGDisable = 0x00300200;
constexpr u32 GPIO_Remap_SWJ_Disable = 0x00300400;

// EXTI line sources.
constexpr u8 GPIO_PortSourceGPIOA = 0x00;
constexpr u8 GPIO_PortSourceGPIOB = 0x01;
constexpr u8 GPIO_PortSourceGPIOC = 0x02;
constexpr u8 GPIO_PortSourceGPIOD = 0x03;
constexpr u8 GPIO_PortSourceGPIOE = 0x04;

constexpr u8 GPIO_PinSource0 = 0x00;
constexpr u8 GPIO_PinSource1 = 0x01;
constexpr u8 GPIO_PinSource2 = 0x02;
constexpr u8 GPIO_PinSource3 = 0x03;
constexpr u8 GPIO_PinSource4 = 0x04;
constexpr u8 GPIO_PinSource5 = 0x05;
constexpr u8 GPIO_PinSource6 = 0x06;
constexpr u8 GPIO_PinSource7 = 0x07;
constexpr u8 GPIO_PinSource8 = 0x08;
constexpr u8 GPIO_PinSource9 = 0x09;
constexpr u8 GPIO_PinSource10 = 0x0A;
constexpr u8 GPIO_PinSource11 = 0x0B;
constexpr u8 GPIO_PinSource12 = 0x0C;
constexpr u8 GPIO_PinSource13 = 0x0D;
constexpr u8 GPIO_PinSource14 = 0x0E;
constexpr u8 GPIO_PinSource15 = 0x0F;

extern "C" {
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct);
void GPIO_SetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin);
void GPIO_PinRemapConfig(u32 GPIO_Remap, FunctionalState NewState);
void GPIO_EXTILineConfig(u8 GPIO_PortSource, u8 GPIO_PinSource);
}

#endif
