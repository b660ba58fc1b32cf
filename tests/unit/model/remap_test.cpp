// AFIO MAPR remaps that move peripheral signals between pins: TIM3's channels (no, partial and
// full remap, and the unused code), USART1's TX and RX with the terminal following them, and a
// reset that brings them back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "support/fake_image.h"

using sim::Board;
using sim::Level;
using test_support::FakeImage;
using test_support::fw_write;

namespace {

constexpr uint32_t kApb1enr = 0x4002101C, kApb2enr = 0x40021018, kApb2rstr = 0x4002100C;
constexpr uint32_t kAfioEn = 1u << 0, kIopaEn = 1u << 2, kIopbEn = 1u << 3, kIopcEn = 1u << 4, kUsart1En = 1u << 14;
constexpr uint32_t kTim3En = 1u << 1;
constexpr uint32_t kMapr = 0x40010004;
constexpr uint32_t kUsart1Remap = 1u << 2;
constexpr uint32_t kTim3RemapShift = 10;
// Port configuration registers: CRL (pins 0..7) and CRH (8..15) of ports A, B, C.
constexpr uint32_t kGpioaCrl = 0x40010800, kGpioaCrh = 0x40010804, kGpiobCrl = 0x40010C00, kGpiocCrl = 0x40011000,
                   kGpiocCrh = 0x40011004;
constexpr uint32_t kAllAltPushPull = 0xBBBBBBBBu;  // every pin alternate push-pull, 50 MHz
// TIM3
constexpr uint32_t kTim3 = 0x40000400;
constexpr uint32_t kCcmr1 = kTim3 + 0x18, kCcmr2 = kTim3 + 0x1C, kCcer = kTim3 + 0x20;
constexpr uint32_t kForceActiveBoth = (5u << 4) | (5u << 12);  // OCxM = 101 on both channels of a CCMR
// USART1 at 8000 baud from the 8 MHz HSI.
constexpr uint32_t kUsart1 = 0x40013800;
constexpr uint32_t kBrr = kUsart1 + 0x08, kCr1 = kUsart1 + 0x0C, kDr = kUsart1 + 0x04, kSr = kUsart1 + 0x00;
constexpr uint32_t kUe = 1u << 13, kTe = 1u << 3, kRe = 1u << 2, kRxne = 1u << 5;

class RemapTest : public ::testing::Test {
protected:
    FakeImage fake;
    Board board{fake.image()};
    void run(const std::function<void()>& code) { ASSERT_TRUE(board.call(code)); }

    // Every TIM3 channel forced active (high) and enabled, and every pin a channel can reach
    // in alternate-function mode: the pins a remap code selects are high, the others low.
    void force_tim3_channels_high() {
        run([] {
            fw_write(kApb2enr, kAfioEn | kIopaEn | kIopbEn | kIopcEn);
            fw_write(kApb1enr, kTim3En);
            fw_write(kGpioaCrl, kAllAltPushPull);
            fw_write(kGpiobCrl, kAllAltPushPull);
            fw_write(kGpiocCrl, kAllAltPushPull);
            fw_write(kGpiocCrh, kAllAltPushPull);
            fw_write(kCcmr1, kForceActiveBoth);
            fw_write(kCcmr2, kForceActiveBoth);
            fw_write(kCcer, 0x1111);
        });
    }
    std::vector<std::string> high_pins(const std::vector<std::string>& candidates) {
        std::vector<std::string> high;
        for (const auto& p : candidates)
            if (board.pin(p).level() == Level::High) high.push_back(p);
        return high;
    }

    void open_usart1() {
        board.terminal().set_baud(8000);
        run([] {
            fw_write(kApb2enr, kAfioEn | kIopaEn | kIopbEn | kUsart1En);
            fw_write(kGpioaCrh, 0x444444B4u);  // PA9 alternate push-pull, PA10 floating input
            fw_write(kGpiobCrl, 0x4B444444u);  // PB6 alternate push-pull, PB7 floating input
            fw_write(kBrr, 1000);
            fw_write(kCr1, kUe | kTe | kRe);
        });
        board.wait(sim::millis(2));  // the idle frame
    }
    // Sends `byte`, and returns what the terminal decoded.
    std::string send(uint8_t byte) {
        board.terminal().clear_received();
        run([byte] { fw_write(kDr, byte); });
        board.wait(sim::millis(3));
        return board.terminal().text();
    }
};

std::vector<std::string> tim3_pins() { return {"PA6", "PA7", "PB0", "PB1", "PB4", "PB5", "PC6", "PC7", "PC8", "PC9"}; }

TEST_F(RemapTest, Tim3RemapMovesTheChannelsToTheirPins) {
    force_tim3_channels_high();
    // The debug port holds PB4 (NJTRST) until SWJ_CFG lets it go.
    run([] { fw_write(kMapr, 1u << 24); });
    struct Row {
        uint32_t code;
        std::vector<std::string> high;
    };
    const Row rows[] = {
        {0, {"PA6", "PA7", "PB0", "PB1"}},
        {2, {"PB0", "PB1", "PB4", "PB5"}},  // partial: CH1 PB4, CH2 PB5, CH3 PB0, CH4 PB1
        {3, {"PC6", "PC7", "PC8", "PC9"}},  // full
        {1, {"PC6", "PC7", "PC8", "PC9"}},  // unused code: the channels stay where they are
        {0, {"PA6", "PA7", "PB0", "PB1"}},
    };
    for (const Row& r : rows) {
        run([&] { fw_write(kMapr, (1u << 24) | (r.code << kTim3RemapShift)); });
        EXPECT_EQ(high_pins(tim3_pins()), r.high) << "TIM3_REMAP " << r.code;
    }
}

TEST_F(RemapTest, PartialRemapOnPb4YieldsToTheDebugPortUntilReleased) {
    force_tim3_channels_high();
    run([] { fw_write(kMapr, 2u << kTim3RemapShift); });  // SWJ_CFG 000: NJTRST keeps PB4
    EXPECT_EQ(board.pin("PB4").mode(), sim::PinMode::InputPullUp);
    EXPECT_EQ(high_pins({"PB4", "PB5"}), (std::vector<std::string>{"PB4", "PB5"}))
        << "NJTRST's pull-up holds PB4 high";
    run([] { fw_write(kMapr, (1u << 24) | (2u << kTim3RemapShift)); });
    EXPECT_EQ(board.pin("PB4").mode(), sim::PinMode::AltPushPull);
    run([] { fw_write(kCcer, 0x1110); });  // CH1 off: its output low
    EXPECT_EQ(board.pin("PB4").level(), Level::Low);
}

TEST_F(RemapTest, Usart1RemapMovesTxAndRxAndTheTerminalFollows) {
    open_usart1();
    EXPECT_EQ(send('a'), "a");

    run([] { fw_write(kMapr, kUsart1Remap); });
    const size_t pa9_changes = board.pin("PA9").signal().history().size();
    EXPECT_EQ(send('b'), "b") << "through PB6";
    EXPECT_EQ(board.pin("PA9").signal().history().size(), pa9_changes) << "PA9 no longer carries TX";
    EXPECT_EQ(board.pin("PA9").level(), Level::Low) << "an alternate function output nothing drives";
    EXPECT_EQ(board.pin("PB6").level(), Level::High) << "idle";

    // The terminal types onto PB7 now; PA10 floats.
    board.terminal().type("z", board.now());
    board.wait(sim::millis(3));
    uint32_t sr = 0;
    uint32_t dr = 0;
    run([&] {
        sr = test_support::fw_read(kSr);
        dr = test_support::fw_read(kDr);
    });
    EXPECT_TRUE(sr & kRxne);
    EXPECT_EQ(dr, uint32_t{'z'});
    EXPECT_EQ(board.pin("PA10").level(), Level::Z);

    // AFIORST: MAPR back to 0 and the signals with it.
    run([] {
        fw_write(kApb2rstr, kAfioEn);
        fw_write(kApb2rstr, 0);
    });
    EXPECT_EQ(send('c'), "c") << "through PA9 again";
    EXPECT_EQ(board.pin("PB6").level(), Level::Low);
}

// The firmware's key scan switches SWJ_CFG four times a scan: only a write that changes a remap
// field moves anything.
TEST_F(RemapTest, OnlyAChangedRemapFieldRewires) {
    int rewires = 0;
    board.afio().remap_changed.connect([&](uint32_t, uint32_t) { ++rewires; });
    run([] {
        fw_write(kApb2enr, kAfioEn);
        for (uint32_t swj : {0u, 4u, 0u, 2u}) fw_write(kMapr, kUsart1Remap | (swj << 24));
    });
    EXPECT_EQ(rewires, 1) << "the first write set USART1_REMAP; the others changed SWJ_CFG only";
    run([] { fw_write(kMapr, kUsart1Remap | (2u << kTim3RemapShift)); });
    EXPECT_EQ(rewires, 2);
}

}  // namespace
