// The independent watchdog: IWDG_Init's timeout at both ends of its range and with a slow LSI,
// prescaler code 7, feeding, the key protection of PR and RLR, and the update flags.
#include "HARDWARE/WDG/wdg.h"
#include "SYSTEM/delay/delay.h"
#include "stm32f10x_iwdg.h"
#include "support/board_test.h"

namespace {

using sim::Ticks;
using test_support::BoardTest;
using test_support::WriteLog;

constexpr uint32_t kIwdgKr = 0x40003000;
constexpr uint32_t kCsrResetFlags = 0xFF000000u;

using IwdgTest = BoardTest;

TEST_F(IwdgTest, TimeoutIsFourTimesTwoToThePrescalerTimesReloadPlusOneLsiPeriods) {
    struct Row {
        uint8_t prer;
        uint16_t rlr;
        uint64_t lsi_hz;
        double seconds;  // the documented figure
    };
    const Row rows[] = {
        {0, 0, 40000, 0.0001},       // shortest
        {6, 0x0FFF, 40000, 26.2144},  // longest
        {7, 0x0FFF, 40000, 26.2144},  // code 7 divides by 256 as 6 does
        {7, 0, 40000, 0.0064},
        {4, 624, 40000, 1.0},
        {4, 624, 32000, 1.25},  // a slow LSI stretches the timeout
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "prer " << int(r.prer) << " rlr " << r.rlr << " LSI " << r.lsi_hz);
        sim::BoardConfig config;
        config.lsi_hz = r.lsi_hz;
        auto& b = make_board(config);
        ASSERT_TRUE(b.call([&] { IWDG_Init(r.prer, r.rlr); }));
        // The count starts once the LSI that the start command switched on is running.
        const Ticks lsi_ready = b.rcc().lsi_ready_time();
        ASSERT_NE(lsi_ready, sim::kNever);
        const Ticks expected = sim::cycles_to_ticks(4ull << std::min<int>(r.prer, 6), r.lsi_hz) * (r.rlr + 1u);
        EXPECT_NEAR(sim::to_seconds(expected), r.seconds, 1e-9);

        b.wait(lsi_ready + expected - 1 - b.now());
        EXPECT_TRUE(resets().empty()) << "reset before the timeout";
        b.wait(2);
        ASSERT_EQ(resets().size(), 1u);
        EXPECT_EQ(resets()[0].at, lsi_ready + expected);
        EXPECT_EQ(resets()[0].text("cause"), "IWDG");
        EXPECT_EQ(b.rcc().peek(0x24) & kCsrResetFlags,
                  sim::Rcc::kCsrIwdgReset | sim::Rcc::kCsrPowerOnReset | sim::Rcc::kCsrPinReset);
        EXPECT_FALSE(b.iwdg().running()) << "the reset stops the watchdog";
    }
}

TEST_F(IwdgTest, FeedingWithinTheTimeoutKeepsItFromExpiringAndTheTimeoutRunsFromTheLastFeed) {
    auto& b = make_board();
    WriteLog kr;
    kr.attach(b, kIwdgKr);
    ASSERT_TRUE(b.call([] {
        test_support::clock_72mhz();
        IWDG_Init(4, 624);  // 1 s
        for (int i = 0; i < 10; ++i) {
            delay_ms(990);
            IWDG_Feed();
        }
    }));
    EXPECT_TRUE(resets().empty());
    ASSERT_FALSE(kr.entries.empty());
    ASSERT_EQ(kr.entries.back().value, 0xAAAAu);
    const Ticks last_feed = kr.entries.back().at;
    b.wait(sim::seconds(1.5));
    ASSERT_EQ(resets().size(), 1u);
    // The feed reloads the counter and restarts the prescaler: exactly 625 counts of 1.6 ms.
    EXPECT_EQ(resets()[0].at, last_feed + sim::seconds(1.0));
}

TEST_F(IwdgTest, PrescalerAndReloadTakeWritesOnlyAfterTheAccessKeyAndBetweenUpdates) {
    auto& b = make_board();
    ASSERT_TRUE(b.call([] {
        RCC->CSR = RCC->CSR | 1u;  // LSION: updates reach the LSI domain from the start
        while (!(RCC->CSR & 2u)) {
        }
        auto settled = [] {
            while (IWDG->SR != 0) {
            }
        };
        IWDG_SetPrescaler(3);
        IWDG_SetReload(100);
        EXPECT_EQ(uint32_t{IWDG->SR}, 0u) << "closed: nothing written";
        IWDG_WriteAccessCmd(IWDG_WriteAccess_Enable);
        IWDG_SetPrescaler(3);
        IWDG_SetReload(100);
        // Until the LSI domain has them, PVU and RVU are set and the registers read their old values...
        EXPECT_EQ(uint32_t{IWDG->SR}, 3u);
        EXPECT_EQ(uint32_t{IWDG->PR}, 0u);
        EXPECT_EQ(uint32_t{IWDG->RLR}, 0xFFFu);
        // ... and a second write is ignored.
        IWDG_SetPrescaler(5);
        IWDG_SetReload(7);
        settled();
        EXPECT_EQ(uint32_t{IWDG->PR}, 3u);
        EXPECT_EQ(uint32_t{IWDG->RLR}, 100u);
        // The reload closes the access again, as does any other key.
        IWDG_ReloadCounter();
        IWDG_SetReload(200);
        settled();
        EXPECT_EQ(uint32_t{IWDG->RLR}, 100u);
        IWDG_WriteAccessCmd(IWDG_WriteAccess_Enable);
        IWDG_WriteAccessCmd(IWDG_WriteAccess_Disable);
        IWDG_SetReload(300);
        settled();
        EXPECT_EQ(uint32_t{IWDG->RLR}, 100u);
    }));
    EXPECT_FALSE(b.iwdg().running()) << "nothing started it";
}

TEST_F(IwdgTest, UpdateFlagsStaySetUntilTheLsiDomainHasTheValue) {
    auto& b = make_board();
    const Ticks lsi_period = sim::cycles_to_ticks(1, 40000);
    Ticks rvu_cleared = 0;
    Ticks lsi_ready = 0;
    uint32_t sr_before_start = 0;
    ASSERT_TRUE(b.call([&] {
        IWDG_WriteAccessCmd(IWDG_WriteAccess_Enable);
        IWDG_SetPrescaler(1);
        IWDG_SetReload(10);
        sr_before_start = uint32_t{IWDG->SR};  // the LSI is not running yet: the updates wait for it
        IWDG_ReloadCounter();
        IWDG_Enable();
        lsi_ready = b.rcc().lsi_ready_time();
        while (IWDG->SR & 0x2u) {
        }
        rvu_cleared = b.now();
    }));
    EXPECT_EQ(sr_before_start, 3u);
    // Five LSI periods after the LSI runs, seen by the first poll after that moment.
    EXPECT_GE(rvu_cleared, lsi_ready + 5 * lsi_period);
    EXPECT_LT(rvu_cleared, lsi_ready + 5 * lsi_period + sim::micros(5));
}

TEST_F(IwdgTest, OnlyAResetStopsIt) {
    auto& b = make_board();
    ASSERT_TRUE(b.call([] {
        IWDG_Init(0, 99);  // 10 ms
        IWDG->KR = 0x0000;
        IWDG->KR = 0xCCCC;  // a second start neither stops nor reloads it
    }));
    const Ticks lsi_ready = b.rcc().lsi_ready_time();
    b.wait(sim::millis(20));
    ASSERT_EQ(resets().size(), 1u);
    EXPECT_EQ(resets()[0].at, lsi_ready + sim::millis(10));
}

}  // namespace
