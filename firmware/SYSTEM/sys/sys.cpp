/*
 * Fixes the priority split that later NVIC_Init calls encode by.
 */
#include "SYSTEM/sys/sys.h"

#include "misc.h"

void NVIC_Configuration(void) { NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2); }
