// Bit-band aliases decoded by the bus: single-bit read-modify-write done by the bus itself, reads
// of exactly 0 or 1, and the toggle (a read, then a write) that a handler can split.
#include <gtest/gtest.h>

#include "board/board.h"
#include "core/regs_hooks.h"
#include "support/fake_image.h"

using sim::Board;
using sim::Bus;
using test_support::FakeImage;
using test_support::fw_read;
using test_support::fw_write;
using test_support::fw_write8;

namespace {

constexpr uint32_t alias(uint32_t address, uint32_t bit) {
    return 0x42000000u + (address - 0x40000000u) * 32u + bit * 4u;
}

constexpr uint32_t kRccApb2enr = 0x40021018;
constexpr uint32_t kGpioaOdr = 0x4001080C, kGpioaIdr = 0x40010808;
constexpr uint32_t kGpiodOdr = 0x4001140C, kGpiodCrl = 0x40011400;

TEST(BitBandAddress, FirmwarePinsDecodeToTheirRegisterBits) {
    struct Row {
        uint32_t alias, word, bit;
    };
    const Row rows[] = {
        {0x422101A0, kGpioaOdr, 8},   // LED_PA8
        {0x42228188, kGpiodOdr, 2},   // LED_PD2
        {0x42210134, kGpioaIdr, 13},  // KEY_PA13
        {0x4221013C, kGpioaIdr, 15},  // KEY_PA15
        {0x42210100, kGpioaIdr, 0},   // KEY_PA0
        {0x22000000, 0x20000000, 0},  // SRAM region
        {0x2200007C, 0x20000000, 31},
        {0x23FFFFFC, 0x200FFFFC, 31},
    };
    for (const Row& r : rows) {
        uint32_t word = 0;
        uint32_t bit = 0;
        ASSERT_TRUE(Bus::alias_target(r.alias, &word, &bit)) << std::hex << r.alias;
        EXPECT_EQ(word, r.word) << std::hex << r.alias;
        EXPECT_EQ(bit, r.bit) << std::hex << r.alias;
        if (r.word >= 0x40000000u) {
            EXPECT_EQ(alias(r.word, r.bit), r.alias);
        }
    }
    uint32_t word;
    uint32_t bit;
    EXPECT_FALSE(Bus::alias_target(0x40010808, &word, &bit));
    EXPECT_FALSE(Bus::alias_target(0x44000000, &word, &bit));
}

class BitBandTest : public ::testing::Test {
protected:
    FakeImage fake;
    Board board{fake.image()};
    void run(const std::function<void()>& code) { ASSERT_TRUE(board.call(code)); }
    static void ports_on() {
        fw_write(kRccApb2enr, (1u << 2) | (1u << 5));  // GPIOA, GPIOD clocks
        fw_write(kGpiodCrl, 0x44444333);               // PD0..PD2 push-pull outputs
    }
};

TEST_F(BitBandTest, AliasReadsAreExactlyZeroOrOne) {
    run([] {
        ports_on();
        fw_write(kGpiodOdr, 0xFFFF);
        for (uint32_t bit = 0; bit < 16; ++bit) EXPECT_EQ(fw_read(alias(kGpiodOdr, bit)), 1u) << bit;
        fw_write(kGpiodOdr, 0x0004);
        for (uint32_t bit = 0; bit < 16; ++bit) EXPECT_EQ(fw_read(alias(kGpiodOdr, bit)), bit == 2 ? 1u : 0u) << bit;
    });
}

TEST_F(BitBandTest, AWriteChangesOneBitAndOnlyBitZeroOfTheWordCounts) {
    run([] {
        ports_on();
        fw_write(kGpiodOdr, 0xA5A5);
        fw_write(alias(kGpiodOdr, 1), 0xFFFFFFFE);  // bit 0 clear: clears
        EXPECT_EQ(fw_read(kGpiodOdr), 0xA5A5u & ~0x2u);
        fw_write(alias(kGpiodOdr, 1), 3);
        EXPECT_EQ(fw_read(kGpiodOdr), 0xA5A7u);
        fw_write(alias(kGpiodOdr, 15), 0);
        EXPECT_EQ(fw_read(kGpiodOdr), 0x25A7u);
    });
}

TEST_F(BitBandTest, TwoTogglesRestoreThePinAndNoOtherBitMoves) {
    run([] {
        ports_on();
        fw_write(kGpiodOdr, 0x1236);
        const uint32_t pd2 = alias(kGpiodOdr, 2);
        fw_write(pd2, !fw_read(pd2));
        EXPECT_EQ(fw_read(kGpiodOdr), 0x1232u);
        fw_write(pd2, !fw_read(pd2));
        EXPECT_EQ(fw_read(kGpiodOdr), 0x1236u);
    });
    EXPECT_EQ(board.gpio('D').pin(2).signal().level(), sim::Level::High);
}

// A byte or halfword read gets the lane it names and nothing more, whatever the model's register.
TEST_F(BitBandTest, NarrowReadsReturnOnlyTheirLane) {
    run([] {
        fw_write(0x40010400, 0x0000FFFF);  // EXTI IMR: lines 0..15 unmasked
        fw_write(0x40010410, 0x00000300);  // SWIER: pend lines 8 and 9
        EXPECT_EQ(sim_bus_read(0x40010414, 1), 0x00u);
        EXPECT_EQ(sim_bus_read(0x40010415, 1), 0x03u);
        EXPECT_EQ(sim_bus_read(0x40010414, 2), 0x0300u);
        ports_on();
        fw_write(kGpiodOdr, 0xA5C3);
        EXPECT_EQ(sim_bus_read(kGpiodOdr + 1, 1), 0xA5u);
        EXPECT_EQ(sim_bus_read(kGpiodOdr, 1), 0xC3u);
    });
}

TEST_F(BitBandTest, SramAliasRegionReachesTheBusSram) {
    run([] {
        fw_write(0x20000010, 0x80000001);
        EXPECT_EQ(fw_read(0x22000000 + 0x10 * 32 + 31 * 4), 1u);
        EXPECT_EQ(fw_read(0x22000000 + 0x10 * 32 + 1 * 4), 0u);
        fw_write(0x22000000 + 0x10 * 32 + 4 * 4, 1);
        EXPECT_EQ(fw_read(0x20000010), 0x80000011u);
    });
}

// A device reset clears what the firmware wrote to SRAM through device addresses, directly or
// through the alias region, and leaves an SRAM nobody wrote as it was: zero.
TEST_F(BitBandTest, ADeviceResetClearsTheSramWrittenEitherWay) {
    constexpr uint32_t kAircr = 0xE000ED0C;
    constexpr uint32_t kWord = 0x20000010;
    struct Case {
        const char* what;
        uint32_t address, value;
    };
    const Case cases[] = {
        {"nothing written", kWord, 0},
        {"the word", kWord, 0x80000001},
        {"a bit of it through the alias", 0x22000000 + 0x10 * 32 + 4 * 4, 1},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(board.call([&] {
            if (c.value != 0) fw_write(c.address, c.value);
            fw_write(kAircr, 0x05FA0004);  // SYSRESETREQ
        })) << c.what;
        run([&] { EXPECT_EQ(fw_read(kWord), 0u) << c.what; });
    }
}

// A toggle is a read and a write. A higher-priority handler that toggles the same pin in between
// has its change overwritten: the race the firmware's LED toggles have, reproduced at will.
TEST_F(BitBandTest, AToggleSplitByAHandlerTogglingTheSamePinLosesTheHandlersChange) {
    const uint32_t pd2 = alias(kGpiodOdr, 2);
    fake.on(16 + 29, [&] { fw_write(pd2, !fw_read(pd2)); });
    run([&] {
        ports_on();
        fw_write(kGpiodOdr, 1u << 2);
        fw_write(0xE000E41D, 0x30);  // TIM3 priority
        fw_write(0xE000E100, 1u << 29);
        const uint32_t seen = fw_read(pd2);
        board.nvic().set_pending(16 + 29, true);  // request arrives between the read and the write
        fw_write(pd2, !seen);
        EXPECT_EQ(fw_read(pd2), 0u);  // handler set it to 0, the toggle wrote !1 = 0 again
    });
    EXPECT_EQ(fake.trace, (std::vector<std::string>{"+45", "-45"}));
    // Without the race, two toggles would have restored it.
    EXPECT_EQ(board.gpio('D').pin(2).signal().level(), sim::Level::Low);
}

TEST_F(BitBandTest, TheBusMakesTheTargetAccessWithTheAliasAccessSize) {
    // MAPR's SWJ_CFG is write-only and reads 0: a word-sized read-modify-write of the register
    // writes SWJ_CFG = 000 and gives the debug port back all its pins, as on the chip; a byte
    // access to the alias touches only the byte of the bit.
    constexpr uint32_t kMapr = 0x40010004;
    constexpr uint32_t kSwOnly = 2u << 24;
    constexpr uint32_t kAfioAndPortA = (1u << 0) | (1u << 2);
    constexpr uint32_t kPd01Remap = alias(kMapr, 15);
    struct Case {
        const char* what;
        bool byte;
        uint32_t swj_after;
    };
    for (const Case c : {Case{"word alias write", false, 0u}, Case{"byte alias write", true, 2u}}) {
        ASSERT_TRUE(board.call([&] {
            fw_write(kRccApb2enr, kAfioAndPortA);
            fw_write(kMapr, kSwOnly);
            if (c.byte)
                fw_write8(kPd01Remap, 1);
            else
                fw_write(kPd01Remap, 1);
            EXPECT_EQ(fw_read(kMapr), 1u << 15) << c.what;
        }));
        EXPECT_EQ(board.afio().swj_cfg(), c.swj_after) << c.what;
    }
    uint32_t unit = 0;
    uint32_t bit = 0;
    ASSERT_TRUE(Bus::alias_target(alias(kMapr, 26), 2, &unit, &bit));
    EXPECT_EQ(unit, kMapr + 2);
    EXPECT_EQ(bit, 10u);
}

}  // namespace
