// The system clock frequency the firmware reads from RCC_CFGR (SystemCoreClockUpdate and
// RCC_GetClocksFreq both take it from here): the source SWS shows, not the one SW asks for, and
// the PLL's input and factor, PLLMUL 1111 included.
#include <gtest/gtest.h>

#include "stm32f10x.h"

namespace {

constexpr uint32_t pllmul(uint32_t code) { return code << 18; }

struct Row {
    const char* what;
    uint32_t cfgr;
    uint32_t hz;
};

TEST(SysclkTest, FollowsSwsAndThePllSettings) {
    const Row rows[] = {
        {"HSI", RCC_CFGR_SWS_HSI | RCC_CFGR_SW_PLL, 8000000},
        {"HSE", RCC_CFGR_SWS_HSE, 8000000},
        {"PLL on HSE x9", RCC_CFGR_SWS_PLL | RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMULL9, 72000000},
        {"PLL on HSE / 2 x9", RCC_CFGR_SWS_PLL | RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL9, 36000000},
        // cppcheck-suppress badBitmaskCheck ; x2 is PLLMUL code 0: the row names the factor it tests
        {"PLL on HSI / 2 x2", RCC_CFGR_SWS_PLL | pllmul(0), 8000000},
        {"PLL on HSI / 2, PLLMUL 1110: x16", RCC_CFGR_SWS_PLL | pllmul(14), 64000000},
        {"PLL on HSI / 2, PLLMUL 1111: x16 too", RCC_CFGR_SWS_PLL | pllmul(15), 64000000},
        {"PLLXTPRE without HSE as PLL input", RCC_CFGR_SWS_PLL | RCC_CFGR_PLLXTPRE | pllmul(3), 20000000},
    };
    for (const Row& r : rows) EXPECT_EQ(RCC_SysclkFrequency(r.cfgr), r.hz) << r.what;
}

}  // namespace
