// The examples' bring-up: the servo image's, in the same order, without PWM_Init, which would
// take TIM3 and turn PA8 into a floating input that LED_PA8 cannot show.
#ifndef SERVO_EXAMPLES_BRINGUP_H
#define SERVO_EXAMPLES_BRINGUP_H

extern "C" {
// Clock tree, delay service, priority grouping, serial console, LEDs dark, key pins.
void example_bringup(void);
}

#endif
