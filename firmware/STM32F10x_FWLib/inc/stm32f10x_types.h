// Types shared by the peripheral library operations. Each enumeration takes one byte.
#ifndef SERVO_FWLIB_TYPES_H
#define SERVO_FWLIB_TYPES_H

#include "stm32f10x.h"

enum FunctionalState : u8 { DISABLE = 0, ENABLE = 1 };

enum FlagStatus : u8 { RESET = 0, SET = 1 };
typedef FlagStatus ITStatus;

#endif
