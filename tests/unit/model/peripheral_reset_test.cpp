// RCC APB2RSTR and APB1RSTR: a reset bit puts its peripheral back to its reset state and leaves
// the others as they are. A cleared clock enable stops the peripheral where it stands.
#include <gtest/gtest.h>

#include "board/board.h"
#include "support/fake_image.h"

namespace {

using test_support::fw_read;
using test_support::fw_write;

constexpr uint32_t kApb2rstr = 0x4002100C, kApb1rstr = 0x40021010, kApb2enr = 0x40021018, kApb1enr = 0x4002101C;
constexpr uint32_t kGpioaCrl = 0x40010800, kGpiobCrl = 0x40010C00, kTim3Arr = 0x4000042C, kTim3Psc = 0x40000428;
constexpr uint32_t kTim3Cr1 = 0x40000400, kTim3Cnt = 0x40000424, kSram = 0x20000000;
constexpr uint32_t kRccCfgr = 0x40021004, kWwdgCr = 0x40002C00;

TEST(PeripheralReset, AResetBitResetsItsPeripheralOnly) {
    test_support::FakeImage fake;
    sim::Board board(fake.image());
    struct Case {
        const char* what;
        uint32_t reset_register, bit;
        uint32_t gpioa_crl, gpiob_crl, tim3_arr, tim3_psc;  // afterwards
    };
    const Case cases[] = {
        {"IOPARST", kApb2rstr, 1u << 2, 0x44444444u, 0x33333333u, 500, 7},
        {"IOPBRST", kApb2rstr, 1u << 3, 0x33333333u, 0x44444444u, 500, 7},
        {"TIM3RST", kApb1rstr, 1u << 1, 0x33333333u, 0x33333333u, 0xFFFF, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(board.call([&] {
            fw_write(kApb2enr, (1u << 2) | (1u << 3));
            fw_write(kApb1enr, 1u << 1);
            fw_write(kGpioaCrl, 0x33333333u);
            fw_write(kGpiobCrl, 0x33333333u);
            fw_write(kTim3Arr, 500);
            fw_write(kTim3Psc, 7);
            fw_write(c.reset_register, c.bit);  // held in reset ...
            fw_write(c.reset_register, 0);      // ... and released
            EXPECT_EQ(fw_read(kGpioaCrl), c.gpioa_crl) << c.what;
            EXPECT_EQ(fw_read(kGpiobCrl), c.gpiob_crl) << c.what;
            EXPECT_EQ(fw_read(kTim3Arr), c.tim3_arr) << c.what;
            EXPECT_EQ(fw_read(kTim3Psc), c.tim3_psc) << c.what;
        }));
    }
}

TEST(PeripheralClock, Tim3FreezesWhileItsClockEnableIsCleared) {
    test_support::FakeImage fake;
    sim::Board board(fake.image());
    // The counts TIM3 makes (8 MHz, no prescaler) over 2000 writes to SRAM, with its clock
    // enable cleared for them or not.
    auto counts_over_a_stretch = [&](bool gated) {
        uint32_t before = 0;
        uint32_t after = 0;
        EXPECT_TRUE(board.call([&] {
            fw_write(kApb1enr, 1u << 1);
            fw_write(kTim3Arr, 0xFFFF);
            fw_write(kTim3Cr1, 1);
            before = fw_read(kTim3Cnt);
            if (gated) fw_write(kApb1enr, 0);
            for (uint32_t i = 0; i < 2000; ++i) fw_write(kSram, i);
            fw_write(kApb1enr, 1u << 1);
            after = fw_read(kTim3Cnt);
            fw_write(kTim3Cr1, 0);
        }));
        return (after - before) & 0xFFFFu;
    };
    const uint32_t running = counts_over_a_stretch(false);
    const uint32_t frozen = counts_over_a_stretch(true);
    EXPECT_GT(running, 4000u);
    EXPECT_LT(frozen, 100u) << "only the accesses around the stretch count";
    // A device reset clears the enable the stretch left set: the next enable starts the clock again.
    EXPECT_FALSE(board.call([&] { board.reset_device("test", sim::Rcc::kCsrSoftwareReset); }));
    EXPECT_EQ(board.rcc().apb1enr(), 0u);
    EXPECT_EQ(counts_over_a_stretch(false), running);
}

TEST(PeripheralClock, AClockChangeWhileTheEnableIsClearedIsInForceOnceItIsSet) {
    test_support::FakeImage fake;
    sim::Board board(fake.image());
    // HCLK, PCLK1 and TIM3's clock halved (AHB / 2), with TIM3 and WWDG gated off or on through
    // the change; then the counts over the same stretch with both on, which must be the same.
    constexpr uint32_t kTim3En = 1u << 1;
    constexpr uint32_t kWwdgEn = 1u << 11;
    constexpr uint32_t kHclkHalved = 8u << 4;
    struct Counts {
        uint32_t tim3;
        uint32_t wwdg;
    };
    auto counts_after_the_change = [&](bool gated) {
        Counts c{};
        EXPECT_TRUE(board.call([&] {
            fw_write(kApb1enr, gated ? 0u : kTim3En | kWwdgEn);
            fw_write(kRccCfgr, kHclkHalved);
            fw_write(kApb1enr, kTim3En | kWwdgEn);
            fw_write(kTim3Arr, 0xFFFF);
            fw_write(kTim3Cr1, 1);
            const uint32_t tim3_before = fw_read(kTim3Cnt);
            const uint32_t wwdg_before = fw_read(kWwdgCr) & 0x7Fu;
            for (uint32_t i = 0; i < 8000; ++i) fw_write(kSram, i);
            c.tim3 = (fw_read(kTim3Cnt) - tim3_before) & 0xFFFFu;
            c.wwdg = (wwdg_before - (fw_read(kWwdgCr) & 0x7Fu)) & 0x7Fu;
        }));
        EXPECT_FALSE(board.call([&] { board.reset_device("test", sim::Rcc::kCsrSoftwareReset); }));
        return c;
    };
    const Counts through = counts_after_the_change(false);
    const Counts gated = counts_after_the_change(true);
    EXPECT_GT(through.tim3, 10000u);
    EXPECT_GE(through.wwdg, 4u);
    EXPECT_EQ(gated.tim3, through.tim3);
    // The window watchdog's prescaler counts from the enable, a few accesses apart in the two.
    EXPECT_NEAR(gated.wwdg, through.wwdg, 1u);
}

TEST(PeripheralClock, AResetPutsBackWhatWasSetBeforeTheEnableWasClearedAndAfterEveryReset) {
    test_support::FakeImage fake;
    sim::Board board(fake.image());
    constexpr uint32_t kTim3En = 1u << 1;
    constexpr uint32_t kWwdgEn = 1u << 11;
    constexpr uint32_t kWwdgCfr = 0x40002C04;
    auto reset = [&] { EXPECT_FALSE(board.call([&] { board.reset_device("test", sim::Rcc::kCsrSoftwareReset); })); };
    auto reads_at_reset = [&](const char* when) {
        EXPECT_TRUE(board.call([&] {
            fw_write(kApb1enr, kTim3En | kWwdgEn);
            EXPECT_EQ(fw_read(kTim3Arr), 0xFFFFu) << when;
            EXPECT_EQ(fw_read(kTim3Psc), 0u) << when;
            EXPECT_EQ(fw_read(kTim3Cr1), 0u) << when;
            EXPECT_EQ(fw_read(kWwdgCfr), 0x7Fu) << when;
            EXPECT_EQ(fw_read(kWwdgCr) & 0x7Fu, 0x7Fu) << when;
        }));
    };
    // Set up and running, then gated off before the reset: the reset must still put them back.
    EXPECT_TRUE(board.call([&] {
        fw_write(kApb1enr, kTim3En | kWwdgEn);
        fw_write(kTim3Arr, 500);
        fw_write(kTim3Psc, 7);
        fw_write(kTim3Cr1, 1);
        fw_write(kWwdgCfr, 0x1C0);
        fw_write(kWwdgCr, 0x70);
        fw_write(kApb1enr, 0);
    }));
    reset();
    reads_at_reset("after a reset with the enables cleared");
    // Left gated off through a reset, then through another.
    reset();
    reset();
    reads_at_reset("after resets with nothing set");
    // Only clocked, with nothing written: the window watchdog's counter runs down all the same.
    EXPECT_TRUE(board.call([&] {
        fw_write(kApb1enr, kWwdgEn);
        for (uint32_t i = 0; i < 4000; ++i) fw_write(kSram, i);
        EXPECT_LT(fw_read(kWwdgCr) & 0x7Fu, 0x7Fu);
        fw_write(kApb1enr, 0);
    }));
    reset();
    reads_at_reset("after a reset of a watchdog that was only clocked");
    // Set up again after those: the next reset puts them back too.
    EXPECT_TRUE(board.call([&] {
        fw_write(kApb1enr, kTim3En | kWwdgEn);
        fw_write(kTim3Arr, 9);
        fw_write(kWwdgCfr, 0x50);
    }));
    reset();
    reads_at_reset("after a reset of a set-up pair");
}

}  // namespace
