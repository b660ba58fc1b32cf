/* The interrupt requests of the medium-density device in vector order: request n is exception
   16 + n. The register map's IRQ numbers, the start-up module's vector table and the host image's
   vector count all derive from this list. C and C++, board and host builds. */
#ifndef SERVO_CORE_IRQ_LIST_H
#define SERVO_CORE_IRQ_LIST_H

/* X(name) once per request: name##_IRQn is its number, name##_IRQHandler its handler. */
#define IRQ_LIST(X) \
    X(WWDG)                 \
    X(PVD)                  \
    X(TAMPER)               \
    X(RTC)                  \
    X(FLASH)                \
    X(RCC)                  \
    X(EXTI0)                \
    X(EXTI1)                \
    X(EXTI2)                \
    X(EXTI3)                \
    X(EXTI4)                \
    X(DMA1_Channel1)        \
    X(DMA1_Channel2)        \
    X(DMA1_Channel3)        \
    X(DMA1_Channel4)        \
    X(DMA1_Channel5)        \
    X(DMA1_Channel6)        \
    X(DMA1_Channel7)        \
    X(ADC1_2)               \
    X(USB_HP_CAN1_TX)       \
    X(USB_LP_CAN1_RX0)      \
    X(CAN1_RX1)             \
    X(CAN1_SCE)             \
    X(EXTI9_5)              \
    X(TIM1_BRK)             \
    X(TIM1_UP)              \
    X(TIM1_TRG_COM)         \
    X(TIM1_CC)              \
    X(TIM2)                 \
    X(TIM3)                 \
    X(TIM4)                 \
    X(I2C1_EV)              \
    X(I2C1_ER)              \
    X(I2C2_EV)              \
    X(I2C2_ER)              \
    X(SPI1)                 \
    X(SPI2)                 \
    X(USART1)               \
    X(USART2)               \
    X(USART3)               \
    X(EXTI15_10)            \
    X(RTCAlarm)             \
    X(USBWakeUp)

#define IRQ_LIST_ONE_(name) +1 /* NOLINT(bugprone-macro-parentheses): one term of the sum below */
#define IRQ_COUNT (0 IRQ_LIST(IRQ_LIST_ONE_))
/* The table's words: initial stack pointer, the 15 system exception vectors, the requests. */
#define VECTOR_COUNT (16 + IRQ_COUNT)

#endif
