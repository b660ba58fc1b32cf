// The SysTick delay service: factors, loaded counts, the length of a wait, the state it leaves.
#include "SYSTEM/delay/delay.h"
#include "support/board_test.h"
#include "system_stm32f10x.h"

namespace {

using test_support::BoardTest;

// Calls the delay functions on a simulated board, then reads the SysTick reload value or the
// simulated time that passed. clocked() runs SystemInit first, which gives SysTick its 9 MHz
// reference. delay_init must precede the waits, since they use the factors it sets.
class DelayTest : public BoardTest {
protected:
    sim::Board& clocked() {
        auto& b = make_board();
        EXPECT_TRUE(b.call([] { SystemInit(); }));
        return b;
    }
};

TEST_F(DelayTest, FactorsComeFromTheStatedClockRoundedDown) {
    struct Row {
        uint8_t sysclk;
        uint32_t per_us, per_ms;
    };
    // The per-microsecond factor is the stated MHz divided by 8, and the per-millisecond one is
    // 1000 times the rounded result: 36 gives 4 and 4000, not 4500. The board itself stays at 72
    // MHz throughout.
    for (const Row r : {Row{72, 9, 9000}, Row{36, 4, 4000}, Row{8, 1, 1000}, Row{255, 31, 31000}}) {
        auto& b = clocked();
        ASSERT_TRUE(b.call([&] {
            delay_init(r.sysclk);
            delay_us(1);
        }));
        EXPECT_EQ(b.systick().load(), r.per_us) << int(r.sysclk);
        ASSERT_TRUE(b.call([] { delay_ms(1); }));
        EXPECT_EQ(b.systick().load(), r.per_ms) << int(r.sysclk);
    }
}

TEST_F(DelayTest, LoadedCountsAtTheEdgesOfTheRange) {
    auto& b = clocked();
    struct Row {
        std::function<void()> wait;
        uint32_t load;
    };
    // SysTick's reload is 24 bits wide, at most 16777215. 1864 ms needs 1864 x 9000 = 16776000,
    // and 1864135 us x 9 hits the limit exactly.
    const Row rows[] = {
        {[] { delay_ms(300); }, 2700000},
        {[] { delay_ms(10); }, 90000},
        {[] { delay_ms(1864); }, 16776000},
        {[] { delay_us(1864135); }, 16777215},
    };
    ASSERT_TRUE(b.call([] { delay_init(72); }));
    for (const Row& r : rows) {
        ASSERT_TRUE(b.call(r.wait));
        EXPECT_EQ(b.systick().load(), r.load);
    }
}

TEST_F(DelayTest, AWaitLastsItsCountPlusOneAndLeavesSysTickStopped) {
    auto& b = clocked();
    ASSERT_TRUE(b.call([] { delay_init(72); }));
    const sim::Ticks start = b.now();
    ASSERT_TRUE(b.call([] { delay_ms(300); }));
    const sim::Ticks elapsed = b.now() - start;
    // A reload of N takes N + 1 clocks to run out, so 300 ms is 2700001 counts at 9 MHz.
    const sim::Ticks counted = sim::cycles_to_ticks(2700001, 9000000);
    EXPECT_GE(elapsed, counted);
    EXPECT_LT(elapsed, counted + sim::micros(5)) << "only a few accesses beyond the count";
    EXPECT_EQ(b.bus().peek(0xE000E010), 0u) << "CTRL";
    EXPECT_EQ(b.bus().peek(0xE000E018), 0u) << "VAL";
    EXPECT_EQ(b.cpu().exceptions_taken(), 0u) << "no SysTick exception";
}

TEST_F(DelayTest, OnTheFallbackClockTheSameRequestLastsNineTimesLonger) {
    sim::BoardConfig config;
    config.crystal.present = false;
    auto& b = make_board(config);
    ASSERT_TRUE(b.call([] {
        test_support::clock_72mhz();
    }));
    const sim::Ticks start = b.now();
    ASSERT_TRUE(b.call([] { delay_ms(300); }));
    const sim::Ticks elapsed = b.now() - start;
    // The 2700000 counts that last 300 ms at 9 MHz last 2.7 s at 1 MHz.
    EXPECT_GE(elapsed, sim::millis(2700));
    EXPECT_LT(elapsed, sim::millis(2700) + sim::micros(50));
}

}  // namespace
