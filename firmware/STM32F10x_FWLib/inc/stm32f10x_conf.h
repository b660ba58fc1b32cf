// The whole peripheral library.
#ifndef SERVO_FWLIB_CONF_H
#define SERVO_FWLIB_CONF_H

#include "misc.h"
#include "stm32f10x_exti.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_iwdg.h"
#include "stm32f10x_rcc.h"
#include "stm32f10x_tim.h"
#include "stm32f10x_usart.h"
#include "stm32f10x_wwdg.h"

#endif
