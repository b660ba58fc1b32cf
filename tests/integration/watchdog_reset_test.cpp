// Device resets by the watchdogs on the whole board: the servo application reset by each
// watchdog restarts from Reset_Handler with its variables back at their load-image values and
// the sweep back at its first step, and the example applications arm, feed and reload them.
#include <algorithm>
#include <cstring>

#include "support/board_test.h"
#include "system_stm32f10x.h"

namespace {

using sim::Ticks;
using test_support::app_image;
using test_support::BoardTest;
using test_support::WriteLog;

constexpr uint32_t kTim3Ccr2 = 0x40000438;
constexpr uint32_t kRccApb1enr = 0x4002101C;
constexpr uint32_t kIwdgKr = 0x40003000, kIwdgPr = 0x40003004, kIwdgRlr = 0x40003008;
constexpr uint32_t kWwdgCr = 0x40002C00;
constexpr uint32_t kCsrResetFlags = 0xFF000000u;

using WatchdogResetTest = BoardTest;

// What the firmware's memory looks like each time main is entered.
struct MainEntry {
    Ticks at;
    std::vector<unsigned char> data;
    bool bss_zero;
    uint32_t system_core_clock;
    uint32_t csr_flags;
};

TEST_F(WatchdogResetTest, TheServoApplicationRestartsFromItsLoadImageAfterEachWatchdogReset) {
    struct Row {
        const char* name;
        const char* cause;
        void (*arm)(sim::Bus&);  // from a probe, as a debugger would poke the registers
        uint32_t csr_flag;
    };
    const Row rows[] = {
        {"IWDG, shortest timeout", "IWDG",
         [](sim::Bus& bus) {
             bus.write(kIwdgKr, 0x5555, 4);
             bus.write(kIwdgPr, 0, 4);
             bus.write(kIwdgRlr, 0, 4);
             bus.write(kIwdgKr, 0xAAAA, 4);
             bus.write(kIwdgKr, 0xCCCC, 4);
         },
         sim::Rcc::kCsrIwdgReset},
        {"WWDG counter runs out", "WWDG",
         [](sim::Bus& bus) {
             bus.write(kRccApb1enr, bus.read(kRccApb1enr, 4) | 0x800, 4);
             bus.write(kWwdgCr, 0xFF, 4);
         },
         sim::Rcc::kCsrWwdgReset},
        {"WWDG written with T6 clear", "WWDG",
         [](sim::Bus& bus) {
             bus.write(kRccApb1enr, bus.read(kRccApb1enr, 4) | 0x800, 4);
             bus.write(kWwdgCr, 0xBF, 4);
         },
         sim::Rcc::kCsrWwdgReset},
    };
    const Ticks armed_at = sim::millis(700);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto& b = make_board();
        const firmware_image& image = b.image();
        std::vector<MainEntry> entries;
        b.on_main_entry = [&] {
            MainEntry e{b.now(), std::vector<unsigned char>(image.data_begin, image.data_end), true, SystemCoreClock,
                        static_cast<uint32_t>(b.rcc().peek(0x24) & kCsrResetFlags)};
            e.bss_zero = std::all_of(image.bss_begin, image.bss_end, [](unsigned char c) { return c == 0; });
            entries.push_back(std::move(e));
        };
        WriteLog ccr2;
        ccr2.attach(b, kTim3Ccr2);
        b.at(armed_at, [&] {
            // Every firmware variable scribbled over: only the load image can bring them back.
            std::memset(image.data_begin, 0xA5, static_cast<size_t>(image.data_end - image.data_begin));
            std::memset(image.bss_begin, 0x5A, static_cast<size_t>(image.bss_end - image.bss_begin));
            r.arm(b.bus());
        });
        b.run(sim::seconds(2));

        ASSERT_EQ(resets().size(), 1u);
        const Ticks reset_at = resets()[0].at;
        EXPECT_EQ(resets()[0].text("cause"), r.cause);
        EXPECT_GE(reset_at, armed_at);
        EXPECT_LT(reset_at, armed_at + sim::millis(8));

        ASSERT_EQ(entries.size(), 2u);
        EXPECT_LT(entries[0].at, armed_at);
        EXPECT_GT(entries[1].at, reset_at);
        EXPECT_EQ(entries[0].system_core_clock, 72000000u);
        EXPECT_EQ(entries[1].system_core_clock, 72000000u);
        EXPECT_EQ(entries[1].data, entries[0].data) << "initialised variables back at their load image";
        EXPECT_TRUE(entries[0].bss_zero);
        EXPECT_TRUE(entries[1].bss_zero) << "zero-initialised variables zero again";
        EXPECT_EQ(entries[0].csr_flags, sim::Rcc::kCsrPowerOnReset | sim::Rcc::kCsrPinReset);
        EXPECT_EQ(entries[1].csr_flags, r.csr_flag | sim::Rcc::kCsrPowerOnReset | sim::Rcc::kCsrPinReset)
            << "a watchdog reset adds its flag to those of earlier resets";

        // The sweep: PWM_Init's compare write, then 5, 10, 15 before the reset; the same from the
        // first value after it.
        std::vector<uint32_t> before;
        std::vector<uint32_t> after;
        for (const auto& e : ccr2.entries) {
            if (e.at < reset_at) {
                before.push_back(e.value);
            } else {
                after.push_back(e.value);
            }
        }
        EXPECT_EQ(before, (std::vector<uint32_t>{0, 5, 10, 15}));
        ASSERT_GE(after.size(), 5u);
        EXPECT_EQ(std::vector<uint32_t>(after.begin(), after.begin() + 5), (std::vector<uint32_t>{0, 5, 10, 15, 20}));

        // PA7's history runs on across the reset: the pulses before it, undriven at the reset,
        // pulses again after the restart.
        const auto& pa7 = b.pin("PA7").signal();
        EXPECT_EQ(pa7.history().front().at, 0u);
        EXPECT_FALSE(test_support::high_pulses(pa7, sim::millis(100), armed_at).empty());
        EXPECT_EQ(pa7.level_at(reset_at), sim::Level::Z);
        EXPECT_FALSE(test_support::high_pulses(pa7, reset_at, b.now()).empty());
    }
}

// The board keeps its reset record from reset to reset: delivered as they come (no records
// kept), each tells its own cause.
TEST_F(WatchdogResetTest, EachResetTellsItsOwnCause) {
    auto& b = make_board();
    std::vector<std::string> causes;
    b.timeline().set_sink([&](const sim::TimelineRecord& r) {
        if (r.kind == "reset") causes.push_back(r.text("cause"));
    });
    b.at(sim::millis(700), [&b] {
        b.bus().write(kIwdgKr, 0x5555, 4);
        b.bus().write(kIwdgPr, 0, 4);
        b.bus().write(kIwdgRlr, 0, 4);
        b.bus().write(kIwdgKr, 0xCCCC, 4);
    });
    b.at(sim::millis(1500), [&b] {
        b.bus().write(kRccApb1enr, b.bus().read(kRccApb1enr, 4) | 0x800, 4);
        b.bus().write(kWwdgCr, 0xFF, 4);
    });
    b.run(sim::seconds(2));
    EXPECT_EQ(causes, (std::vector<std::string>{"IWDG", "WWDG"}));
    EXPECT_EQ(b.device_resets(), 2u);
}

TEST_F(WatchdogResetTest, IwdgExampleResetsEverySecondUnlessAKeyFeedsIt) {
    auto& b = make_board({}, app_image("iwdg"));
    b.run(sim::seconds(3.5));
    auto r = resets();
    ASSERT_EQ(r.size(), 3u);
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].text("cause"), "IWDG");
        // One second from IWDG_Init, which comes a few milliseconds after each start.
        const Ticks since = r[i].at - (i == 0 ? 0 : r[i - 1].at);
        EXPECT_GT(since, sim::seconds(1.0)) << i;
        EXPECT_LT(since, sim::seconds(1.01)) << i;
    }

    // Presses every 600 ms keep it fed; once they stop it resets one second after the last.
    auto& fed = make_board({}, app_image("iwdg"));
    for (int i = 1; i <= 5; ++i) fed.key("PA13").press(sim::millis(600) * i, sim::millis(80));
    fed.run(sim::seconds(4.5));
    r = resets();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_GT(r[0].at, sim::seconds(4.0));
    EXPECT_LT(r[0].at, sim::seconds(4.0) + sim::millis(30));
    // LED_PD2 changes at each feed, five times, then the reset leaves it undriven.
    const auto changes = changes_of("PD2", sim::millis(100));
    EXPECT_EQ(std::count_if(changes.begin(), changes.end(), [&](Ticks t) { return t < r[0].at; }), 5);
    EXPECT_EQ(fed.pin("PD2").signal().level_at(r[0].at), sim::Level::Z);
}

TEST_F(WatchdogResetTest, WwdgExampleTogglesLedPd2Every57Point344MillisecondsWithoutAReset) {
    auto& b = make_board({}, app_image("wwdg"));
    b.run(sim::seconds(1));
    EXPECT_TRUE(resets().empty());
    const auto changes = changes_of("PD2", sim::millis(10));
    ASSERT_GE(changes.size(), 16u);
    const Ticks period = 63 * sim::cycles_to_ticks(uint64_t{4096} * 8, 36000000);
    EXPECT_NEAR(sim::to_seconds(period), 0.057344, 1e-12);
    for (size_t i = 1; i < changes.size(); ++i) EXPECT_EQ(changes[i] - changes[i - 1], period) << i;
}

TEST_F(WatchdogResetTest, TimerExampleTogglesLedPd2Every500Point1Milliseconds) {
    auto& b = make_board({}, app_image("timer"));
    b.run(sim::seconds(3));
    const auto changes = changes_of("PD2", 0);
    // LED_Init's two edges (output low, then set high), the change inside Timerx_Init, then one
    // per update.
    ASSERT_EQ(changes.size(), 3u + 5u);
    for (size_t i = 4; i < changes.size(); ++i)
        EXPECT_EQ(changes[i] - changes[i - 1], sim::cycles_to_ticks(5001ull * 7200, 72000000)) << i;
    EXPECT_TRUE(resets().empty());
}

}  // namespace
