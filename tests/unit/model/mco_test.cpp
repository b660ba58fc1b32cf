// The clock output on PA8: RCC CFGR MCO selects SYSCLK, HSI, HSE or PLL / 2, which PA8 carries
// in alternate-function mode as one clock change (sampled for its phase, shown in the VCD).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "board/board.h"
#include "support/fake_image.h"
#include "trace/vcd.h"

using sim::Board;
using sim::Level;
using test_support::FakeImage;
using test_support::fw_read;
using test_support::fw_write;

namespace {

// Register writes made through board.call, as firmware would make them, set up PA8 and the clock
// tree, and the tests then check the resulting signal from outside. The pin and its port clock are
// configured first, then select picks the source; clock_72mhz also starts the crystal and the PLL.
// Registers keep their values between calls, so the steps within a test build on each other, while
// each test gets a fresh board. Results are read as a rate, a level at a chosen tick, an input
// register bit or VCD text.
constexpr uint32_t kRccCr = 0x40021000, kRccCfgr = 0x40021004, kApb2enr = 0x40021018;
constexpr uint32_t kHseOn = 1u << 16, kHseRdy = 1u << 17, kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr uint32_t kPllSrcHse = 1u << 16, kPllMul9 = 7u << 18, kPpre1Div2 = 4u << 8, kSwPll = 2u;
constexpr uint32_t kGpioaCrh = 0x40010804, kGpioaOdr = 0x4001080C;
constexpr uint32_t kIopaEn = 1u << 2;
constexpr uint32_t kPa8AltPushPull = 0x4444444Bu, kPa8OutputPushPull = 0x44444443u;

class McoTest : public ::testing::Test {
protected:
    FakeImage fake;
    // Declaration order matters: the board is built from the fake's image, and pa8 refers into the
    // board.
    Board board{fake.image()};
    sim::GpioPin& pa8 = board.pin("PA8");
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    void run(const std::function<void()>& code) { ASSERT_TRUE(board.call(code)); }

    // SystemInit's 72 MHz from the 8 MHz crystal through the PLL; PA8 alternate push-pull.
    void clock_72mhz() {
        run([] {
            fw_write(kRccCr, fw_read(kRccCr) | kHseOn);
            while (!(fw_read(kRccCr) & kHseRdy)) {
            }
            // The PLL source and factor go in before PLLON, because they are fixed while the PLL
            // runs: 8 MHz x 9 = 72 MHz.
            fw_write(kRccCfgr, kPllSrcHse | kPllMul9 | kPpre1Div2);
            fw_write(kRccCr, fw_read(kRccCr) | kPllOn);
            while (!(fw_read(kRccCr) & kPllRdy)) {
            }
            // The OR keeps the PLL fields while SW moves SYSCLK to the locked PLL.
            fw_write(kRccCfgr, fw_read(kRccCfgr) | kSwPll);
            fw_write(kApb2enr, kIopaEn);
            fw_write(kGpioaCrh, kPa8AltPushPull);
        });
    }
    void select(uint32_t mco) {
        // Clearing bits 26:24 first lets a smaller code replace a larger one: from 7 to 0, an OR
        // alone would leave 7. The SW and PLL fields stay as they were.
        run([mco] { fw_write(kRccCfgr, (fw_read(kRccCfgr) & ~(7u << 24)) | (mco << 24)); });
    }
};

TEST_F(McoTest, EachSourceOnPa8) {
    clock_72mhz();
    struct Row {
        uint32_t mco;
        uint64_t hz;  // 0: no clock, the pin at its alternate function's low
    };
    // The last row repeats the first to show that the output comes back after codes that give no
    // clock.
    const Row rows[] = {{4, 72'000'000}, {5, 8'000'000}, {6, 8'000'000}, {7, 36'000'000},
                        {0, 0},          {3, 0},         {4, 72'000'000}};
    for (const Row& r : rows) {
        select(r.mco);
        EXPECT_EQ(pa8.signal().clock().hz(), r.hz) << "MCO " << r.mco;
        EXPECT_EQ(pa8.level(), r.hz != 0 ? Level::Clock : Level::Low) << "MCO " << r.mco;
    }
}

TEST_F(McoTest, ASourceThatDoesNotRunGivesNoClock) {
    run([] {
        fw_write(kApb2enr, kIopaEn);
        fw_write(kGpioaCrh, kPa8AltPushPull);
    });
    select(6);  // HSE, not started
    EXPECT_FALSE(pa8.signal().clock().running());
    select(7);  // PLL / 2, PLL off
    EXPECT_FALSE(pa8.signal().clock().running());
    select(5);  // HSI, on from reset
    EXPECT_EQ(pa8.signal().clock().hz(), 8'000'000u);
    // Only in alternate-function mode: as an output the pin follows its latch.
    run([] {
        // MCO still selects HSI here, so a steady High can only come from the output latch.
        fw_write(kGpioaCrh, kPa8OutputPushPull);
        fw_write(kGpioaOdr, 1u << 8);
    });
    EXPECT_EQ(pa8.level(), Level::High);
}

TEST_F(McoTest, TheClockIsSampledForItsPhase) {
    run([] {
        fw_write(kApb2enr, kIopaEn);
        fw_write(kGpioaCrh, kPa8AltPushPull);
    });
    select(5);  // HSI: 144 ticks a cycle
    const sim::Ticks start = pa8.signal().history().back().at;
    const sim::Ticks period = sim::kTicksPerSecond / 8'000'000;
    EXPECT_EQ(pa8.signal().level_at(start), Level::High);
    EXPECT_EQ(pa8.signal().level_at(start + period / 2 - 1), Level::High);
    EXPECT_EQ(pa8.signal().level_at(start + period / 2), Level::Low);
    EXPECT_EQ(pa8.signal().level_at(start + 1000 * period + period / 4), Level::High);
    EXPECT_EQ(pa8.signal().level_at(start + 1000 * period + 3 * period / 4), Level::Low);
    // The input data register samples it at the read: the model's view, a bus read of IDR and
    // one of PA8's bit-band word (while no clock drives a pin, a read is the stored word).
    constexpr uint32_t kGpioaIdr = 0x40010808;
    constexpr uint32_t kPa8Alias = 0x42000000 + (kGpioaIdr - 0x40000000) * 32 + 8 * 4;
    struct Sample {
        uint32_t model, bus, alias;
    };
    const auto sample = [&] {
        return Sample{board.gpio('A').idr() & (1u << 8), board.bus().read(kGpioaIdr, 4) & (1u << 8),
                      board.bus().read(kPa8Alias, 4)};
    };
    Sample high{};
    Sample low{};
    board.at(start + 2000 * period + 1, [&] { high = sample(); });
    board.at(start + 3000 * period + period / 2 + 1, [&] { low = sample(); });
    board.wait(3001 * period);
    EXPECT_EQ(high.model, 1u << 8);
    EXPECT_EQ(high.bus, 1u << 8);
    EXPECT_EQ(high.alias, 1u);
    EXPECT_EQ(low.model, 0u);
    EXPECT_EQ(low.bus, 0u);
    EXPECT_EQ(low.alias, 0u);
    // The clock stops with PA8 an output latched high: IDR follows the pin again.
    run([] {
        fw_write(kGpioaOdr, 1u << 8);
        fw_write(kGpioaCrh, kPa8OutputPushPull);
    });
    EXPECT_EQ(board.bus().read(kGpioaIdr, 4) & (1u << 8), 1u << 8);
    run([] { fw_write(kGpioaOdr, 0); });
    EXPECT_EQ(board.bus().read(kGpioaIdr, 4) & (1u << 8), 0u);
}

TEST_F(McoTest, TheVcdShowsTheClockRate) {
    const std::string path = ::testing::TempDir() + "mco_test.vcd";
    std::string error;
    auto vcd = sim::VcdWriter::open(path, sim::VcdTimescale::TenNanoseconds, &error);
    ASSERT_TRUE(vcd) << error;
    vcd->follow(pa8.signal(), [] { return true; });
    run([] {
        fw_write(kApb2enr, kIopaEn);
        fw_write(kGpioaCrh, kPa8AltPushPull);
    });
    select(5);
    board.wait(sim::micros(10));
    select(0);
    ASSERT_TRUE(vcd->finish(board.now(), &error)) << error;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("$var real 64 \" PA8_clock_hz $end"), std::string::npos) << text.str();
    const size_t started = text.str().find("r8000000 \"\n");
    ASSERT_NE(started, std::string::npos) << text.str();
    EXPECT_NE(text.str().find("x!\n"), std::string::npos) << text.str();
    // Searching from the 8 MHz entry keeps an earlier zero rate from passing as the stop.
    EXPECT_NE(text.str().find("r0 \"\n", started), std::string::npos) << "the clock stopped: " << text.str();
}

}  // namespace
