#include "system_stm32f10x.h"

#include "compiler.h"

// Vector table offset within flash.
#define VECT_TAB_OFFSET 0x0u

extern "C" {

RETAINED uint32_t SystemCoreClock = 72000000u;

const volatile uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};

}  // extern "C"

// A pass of the HSE poll below costs the core 19 cycles at zero wait states: 11 instructions, of
// which the register load and the five loads and stores of the volatile counter and status on
// the stack take 2 each, four ALU and compare instructions 1, and the branch back 3. The host
// build charges the register read as one access of 4; this is the rest. The crystal's time-out
// window is the 1280 passes' time, about 3 ms on the 8 MHz HSI.
static constexpr uint32_t kHsePollCycles = 15;

// HSE -> PLL x9 -> 72 MHz. Without a crystal the core stays on HSI, silently.
static void SetSysClockTo72(void) {
    // On the stack and volatile: RAM variables are not set up yet, and the poll must not be
    // folded away.
    volatile uint32_t StartUpCounter = 0;
    volatile uint32_t HSEStatus = 0;

    RCC->CR |= RCC_CR_HSEON;
    do {
        HSEStatus = RCC->CR & RCC_CR_HSERDY;
        StartUpCounter = StartUpCounter + 1u;
        CORE_CYCLES(kHsePollCycles);
    } while (HSEStatus == 0 && StartUpCounter != HSE_STARTUP_TIMEOUT);

    HSEStatus = (RCC->CR & RCC_CR_HSERDY) != 0 ? 1u : 0u;
    if (HSEStatus != 1u) {
        return;
    }

    // 72 MHz needs two flash wait states; the prefetch buffer covers them.
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_2;

    // HCLK = SYSCLK, PCLK2 = HCLK, PCLK1 = HCLK / 2 (APB1 allows 36 MHz at most). Divide-by-1 is
    // code 0, so those fields are cleared rather than OR-ed in.
    RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_HPRE | RCC_CFGR_PPRE2 | RCC_CFGR_PPRE1)) | RCC_CFGR_PPRE1_DIV2;

    // PLL from HSE undivided, times 9.
    RCC->CFGR &= ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL);
    RCC->CFGR |= RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMULL9;

    RCC->CR |= RCC_CR_PLLON;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }

    RCC->CFGR &= ~RCC_CFGR_SW;
    RCC->CFGR |= RCC_CFGR_SW_PLL;
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
}

static void SetSysClock(void) { SetSysClockTo72(); }

extern "C" void SystemInit(void) {
    // RCC back to its reset configuration. HSI first: the system clock moves to it below.
    RCC->CR |= RCC_CR_HSION;
    RCC->CFGR &= ~(RCC_CFGR_SW | RCC_CFGR_SWS | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 | RCC_CFGR_ADCPRE |
                   RCC_CFGR_MCO);
    RCC->CR &= ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
    // HSEBYP is writable only once HSE is off.
    RCC->CR &= ~RCC_CR_HSEBYP;
    // PLL settings only once the PLL is off.
    RCC->CFGR &= ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL | RCC_CFGR_USBPRE);
    // Clock interrupts off, every ready and security flag cleared.
    RCC->CIR = RCC_CIR_LSIRDYC | RCC_CIR_LSERDYC | RCC_CIR_HSIRDYC | RCC_CIR_HSERDYC | RCC_CIR_PLLRDYC | RCC_CIR_CSSC;

    SetSysClock();

    SCB->VTOR = FLASH_BASE | VECT_TAB_OFFSET;
}

extern "C" void SystemCoreClockUpdate(void) {
    const uint32_t cfgr = RCC->CFGR;
    SystemCoreClock = RCC_SysclkFrequency(cfgr) >> AHBPrescTable[(cfgr & RCC_CFGR_HPRE) >> 4];
}
