// The clock tree SystemInit leaves, with and without the crystal, and its second run.
#include "support/board_test.h"
#include "system_stm32f10x.h"

namespace {

using test_support::BoardTest;

// Runs SystemInit on a simulated board and compares the clock rates the RCC model then reports
// with one of two expected sets, for the PLL and for the HSI fallback. Tree holds one such set in
// hertz. It is filled by position, both in tree() and in the constants, so the field order must
// stay the same in all of them. The tests vary the crystal's presence and start-up time, repeat
// SystemInit, or check from the main-entry callback of a full run.
struct Tree {
    uint64_t sysclk, hclk, pclk1, pclk2, tim3, systick;
};

Tree tree(const sim::Clocks& c) {
    return {c.sysclk.hz(), c.hclk.hz(), c.pclk1.hz(), c.pclk2.hz(), c.tim_pclk1.hz(), c.systick_ref.hz()};
}
// Compares clock by clock, so a failure names the rate that differs.
void expect_tree(const sim::Clocks& c, Tree want) {
    EXPECT_EQ(c.sysclk, sim::ClockRate(want.sysclk));
    EXPECT_EQ(c.hclk, sim::ClockRate(want.hclk));
    EXPECT_EQ(c.pclk1, sim::ClockRate(want.pclk1));
    EXPECT_EQ(c.pclk2, sim::ClockRate(want.pclk2));
    EXPECT_EQ(c.tim_pclk1, sim::ClockRate(want.tim3));
    EXPECT_EQ(c.systick_ref, sim::ClockRate(want.systick));
}

// APB1 is divided by two, to 36 MHz, and a timer on a divided bus gets twice the bus clock, hence
// 72 MHz again. SysTick's reference is HCLK / 8: 9 MHz here and 1 MHz on the fallback.
constexpr Tree k72MHzTree{72000000, 72000000, 36000000, 72000000, 72000000, 9000000};
constexpr Tree kFallbackTree{8000000, 8000000, 8000000, 8000000, 8000000, 1000000};
constexpr uint32_t kRccCr = 0x40021000, kRccCfgr = 0x40021004, kFlashAcr = 0x40022000;

class ClockTest : public BoardTest {};

TEST_F(ClockTest, WithTheCrystalTheTreeRunsAt72MHzFromThePll) {
    auto& b = make_board();
    ASSERT_TRUE(b.call([] { SystemInit(); }));
    expect_tree(b.rcc().clocks(), k72MHzTree);
    EXPECT_EQ(b.bus().peek(kRccCfgr) & 0xC, 0x8u) << "SWS shows the PLL";
    EXPECT_STREQ(b.rcc().system_clock_source(), "PLL");
    // The mask keeps the latency in bits 0 to 2 and the prefetch enable in bit 4; 0x12 is latency
    // 2 plus that enable.
    EXPECT_EQ(b.bus().peek(kFlashAcr) & 0x17, 0x12u) << "two wait states, prefetch on";
    EXPECT_EQ(b.scb().vtor(), 0x08000000u);
}

TEST_F(ClockTest, WithoutTheCrystalEverythingRunsAt8MHzFromHsi) {
    sim::BoardConfig config;
    config.crystal.present = false;
    auto& b = make_board(config);
    ASSERT_TRUE(b.call([] { SystemInit(); }));
    expect_tree(b.rcc().clocks(), kFallbackTree);
    const uint32_t cr = b.bus().peek(kRccCr);
    EXPECT_TRUE(cr & (1u << 16)) << "HSE left on";
    EXPECT_FALSE(cr & (1u << 24)) << "PLL off";
    EXPECT_EQ(b.bus().peek(kRccCfgr) & 0xC, 0x0u);
    EXPECT_STREQ(b.rcc().system_clock_source(), "HSI");
    EXPECT_EQ(b.bus().peek(kFlashAcr) & 0x7, 0x0u) << "flash settings unchanged";
    EXPECT_EQ(b.scb().vtor(), 0x08000000u);
    EXPECT_EQ(SystemCoreClock, 72000000u) << "nothing reports the fallback";
}

TEST_F(ClockTest, ASecondRunPassesThroughHsiBackToThePll) {
    auto& b = make_board();
    ASSERT_TRUE(b.call([] { SystemInit(); }));
    std::vector<uint64_t> sysclk;
    // Connected after the first run, so only the changes made by the second are recorded.
    b.rcc().clocks_changed.connect([&] { sysclk.push_back(b.rcc().clocks().sysclk.hz()); });
    ASSERT_TRUE(b.call([] { SystemInit(); }));
    ASSERT_FALSE(sysclk.empty());
    EXPECT_EQ(sysclk.front(), 8000000u) << "the reset step drops the system clock to HSI";
    EXPECT_EQ(sysclk.back(), 72000000u);
    expect_tree(b.rcc().clocks(), k72MHzTree);
}

TEST_F(ClockTest, TheResetPathGivesTheSameTreeBeforeRamIsInitialised) {
    for (bool crystal : {true, false}) {
        sim::BoardConfig config;
        config.crystal.present = crystal;
        auto& b = make_board(config);
        bool entered = false;
        // The checks sit in a callback, which would pass unnoticed if it were never called; the
        // flag catches that.
        b.on_main_entry = [&] {
            entered = true;
            const Tree t = tree(b.rcc().clocks());
            const Tree want = crystal ? k72MHzTree : kFallbackTree;
            EXPECT_EQ(t.sysclk, want.sysclk);
            EXPECT_EQ(t.pclk1, want.pclk1);
            EXPECT_EQ(b.scb().vtor(), 0x08000000u);
        };
        // 20 ms leaves room for the roughly 3 ms spent waiting for a missing crystal.
        b.run(sim::millis(20));
        EXPECT_TRUE(entered);
    }
}

// SystemInit gives the crystal 1280 passes of its HSERDY poll, each costing what it costs the
// board image's core (19 cycles on the 8 MHz HSI): a window of about 3 ms, not 1280 register
// reads' 0.65 ms.
TEST_F(ClockTest, TheCrystalIsGivenThePollsWindowOnTheCore) {
    struct Case {
        sim::Ticks startup;
        bool in_time;
    };
    // 1280 passes of 19 cycles are 24320 cycles, or 3.04 ms at 8 MHz. 2.9 ms falls just inside and
    // 3.2 ms just outside, while 0.7 ms would already miss a window of 0.65 ms.
    for (const Case c : {Case{sim::micros(700), true}, Case{sim::micros(2900), true}, Case{sim::micros(3200), false}}) {
        SCOPED_TRACE(sim::format_time(c.startup));
        sim::BoardConfig config;
        config.crystal.startup = c.startup;
        auto& b = make_board(config);
        ASSERT_TRUE(b.call([] { SystemInit(); }));
        expect_tree(b.rcc().clocks(), c.in_time ? k72MHzTree : kFallbackTree);
    }
}

}  // namespace
