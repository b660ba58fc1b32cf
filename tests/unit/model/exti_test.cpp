// The external-interrupt controller: lines fed through the AFIO multiplexer, the pending register
// (write 1 to clear), the software trigger, and pending bits set again while a handler runs.
#include <gtest/gtest.h>

#include "board/board.h"
#include "stm32f10x.h"
#include "support/fake_image.h"

using sim::Board;
using sim::Level;
using test_support::FakeImage;
using test_support::fw_read;
using test_support::fw_write;

namespace {

constexpr uint32_t kApb2enr = 0x40021018;
constexpr uint32_t kExticr2 = 0x4001000C;
constexpr uint32_t kImr = 0x40010400, kRtsr = 0x40010408, kFtsr = 0x4001040C, kSwier = 0x40010410,
                   kPr = 0x40010414;
constexpr uint32_t kIser0 = 0xE000E100;
constexpr int kExti0Exception = 16 + EXTI0_IRQn, kExti9_5Exception = 16 + EXTI9_5_IRQn;

class ExtiTest : public ::testing::Test {
protected:
    FakeImage fake;
    Board board{fake.image()};
    // Something outside driving PA0, PA5 and PB5, floating inputs since reset.
    int pa0 = board.pin("PA0").add_external_driver();
    int pa5 = board.pin("PA5").add_external_driver();
    int pb5 = board.pin("PB5").add_external_driver();

    void run(const std::function<void()>& code) { ASSERT_TRUE(board.call(code)); }
    void drive(const char* pin, int driver, Level level) { board.pin(pin).set_external(driver, board.now(), level); }
    void SetUp() override {
        run([] { fw_write(kApb2enr, 0x0D); });  // AFIO, GPIOA, GPIOB
        drive("PA0", pa0, Level::Low);
        drive("PA5", pa5, Level::Low);
        drive("PB5", pb5, Level::Low);
    }
};

TEST_F(ExtiTest, ALineSeesOnlyThePortItsExticrFieldSelects) {
    run([] {
        fw_write(kImr, 1u << 5);
        fw_write(kRtsr, 1u << 5);
    });
    drive("PB5", pb5, Level::High);
    EXPECT_EQ(board.exti().pr(), 0u) << "line 5 comes from PA5 after reset";
    drive("PA5", pa5, Level::High);
    EXPECT_EQ(board.exti().pr(), 1u << 5);

    run([] {
        fw_write(kPr, 1u << 5);
        fw_write(kExticr2, 0x0010);  // line 5 from port B
    });
    EXPECT_EQ(board.exti().pr(), 0u) << "both pins high: switching makes no edge";
    drive("PA5", pa5, Level::Low);
    drive("PA5", pa5, Level::High);
    EXPECT_EQ(board.exti().pr(), 0u) << "PA5 no longer feeds the line";
    drive("PB5", pb5, Level::Low);
    drive("PB5", pb5, Level::High);
    EXPECT_EQ(board.exti().pr(), 1u << 5);

    // The edge detector sits behind the multiplexer: switching to a pin at another level is an edge.
    run([] { fw_write(kPr, 1u << 5); });
    drive("PA5", pa5, Level::Low);
    drive("PB5", pb5, Level::High);
    run([] {
        fw_write(kExticr2, 0x0000);  // to PA5, low: a falling edge, not armed
        fw_write(kExticr2, 0x0010);  // back to PB5, high: rising
    });
    EXPECT_EQ(board.exti().pr(), 1u << 5);
}

TEST_F(ExtiTest, PendingBitsClearOnlyWhereAOneIsWritten) {
    run([] {
        fw_write(kImr, (1u << 0) | (1u << 5));
        fw_write(kSwier, (1u << 0) | (1u << 5) | (1u << 7));  // line 7 masked: no pending bit
        EXPECT_EQ(fw_read(kPr), 0x21u);
        fw_write(kPr, 0);
        EXPECT_EQ(fw_read(kPr), 0x21u);
        fw_write(kPr, 1u << 5);
        EXPECT_EQ(fw_read(kPr), 0x01u);
        EXPECT_EQ(fw_read(kSwier), 0x81u) << "clearing PR5 clears SWIER5 too";
        fw_write(kSwier, 0x81);  // still set: writing 1 over 1 triggers nothing
        EXPECT_EQ(fw_read(kPr), 0x01u);
    });
    EXPECT_TRUE(board.nvic().pending(kExti0Exception));
    EXPECT_TRUE(board.nvic().pending(kExti9_5Exception)) << "line 5 requests EXTI9_5";
}

TEST_F(ExtiTest, EveryArmedEdgeSetsTheBitEvenWhileSetAndMaskedLinesStayClear) {
    run([] {
        fw_write(kRtsr, 1u << 0);
        fw_write(kFtsr, 1u << 0);
    });
    drive("PA0", pa0, Level::High);
    EXPECT_EQ(board.exti().pr(), 0u) << "masked in IMR";
    run([] { fw_write(kImr, 1u << 0); });
    for (Level l : {Level::Low, Level::High, Level::Low}) drive("PA0", pa0, l);
    EXPECT_EQ(board.exti().pr(), 1u);
    EXPECT_EQ(board.exti().triggers(0), 3u);
}

TEST_F(ExtiTest, ALineArmedAfterItsPinMovedStartsFromThePinsLevelThen) {
    // PA5 rises while line 5 is masked or has no edge selected; once both are set, the first
    // edge counted is one from the level the pin has then.
    struct Case {
        const char* what;
        uint32_t first, second;  // the registers that arm the line, in this order
        Level levels[3];         // PA5 after arming
        uint32_t pending[3];     // PR after each
    };
    const Case cases[] = {
        {"falling, unmasked first", kImr, kFtsr, {Level::Low, Level::High, Level::Low}, {1u << 5, 1u << 5, 1u << 5}},
        {"falling, edge first", kFtsr, kImr, {Level::High, Level::Low, Level::High}, {0, 1u << 5, 1u << 5}},
        {"rising, edge first", kRtsr, kImr, {Level::High, Level::Low, Level::High}, {0, 0, 1u << 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drive("PA5", pa5, Level::Low);
        run([] {
            fw_write(kImr, 0);
            fw_write(kRtsr, 0);
            fw_write(kFtsr, 0);
            fw_write(kPr, 1u << 5);
        });
        drive("PA5", pa5, Level::High);
        run([&c] {
            fw_write(c.first, 1u << 5);
            fw_write(c.second, 1u << 5);
        });
        EXPECT_EQ(board.exti().pr(), 0u) << "arming makes no edge";
        for (int i = 0; i < 3; ++i) {
            drive("PA5", pa5, c.levels[i]);
            EXPECT_EQ(board.exti().pr(), c.pending[i]) << i;
        }
    }
}

TEST_F(ExtiTest, ALineArmedAfterAResetStartsFromThePinsLevelThen) {
    // PA5 stays high through a device reset; a line armed afterwards counts its edges from that
    // level, whatever it showed before the reset.
    struct Case {
        const char* what;
        uint32_t edge;
        Level before_reset;
        Level levels[2];      // PA5 after arming
        uint32_t pending[2];  // PR after each
    };
    const Case cases[] = {
        {"falling, low before", kFtsr, Level::Low, {Level::Low, Level::High}, {1u << 5, 1u << 5}},
        {"rising, low before", kRtsr, Level::Low, {Level::Low, Level::High}, {0, 1u << 5}},
        {"rising, high before", kRtsr, Level::High, {Level::Low, Level::High}, {0, 1u << 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drive("PA5", pa5, c.before_reset);
        run([] {
            fw_write(kImr, 1u << 5);
            fw_write(kFtsr, 1u << 5);
        });
        drive("PA5", pa5, Level::High);
        EXPECT_FALSE(board.call([&] { board.reset_device("test", sim::Rcc::kCsrSoftwareReset); }));
        run([&c] {
            fw_write(kApb2enr, 0x0D);
            fw_write(c.edge, 1u << 5);
            fw_write(kImr, 1u << 5);
        });
        EXPECT_EQ(board.exti().pr(), 0u) << "arming makes no edge";
        for (int i = 0; i < 2; ++i) {
            drive("PA5", pa5, c.levels[i]);
            EXPECT_EQ(board.exti().pr(), c.pending[i]) << i;
        }
    }
}

// A handler that clears its pending bit first is entered again for an edge during its run; one
// that clears it last swallows that edge (the key handlers' debounce).
TEST(ExtiHandlerTest, AnEdgeDuringTheHandlerSetsThePendingBitAgain) {
    for (const bool clear_first : {true, false}) {
        FakeImage f;
        Board b{f.image()};
        const int driver = b.pin("PA0").add_external_driver();
        b.pin("PA0").set_external(driver, b.now(), Level::Low);
        int entries = 0;
        uint32_t pr_before_clear = 0;
        f.on(kExti0Exception, [&] {
            ++entries;
            if (clear_first) fw_write(kPr, 1);
            if (entries == 1) {
                // The line is high since the first edge: a bounce down and up again.
                b.pin("PA0").set_external(driver, b.now(), Level::Low);
                b.pin("PA0").set_external(driver, b.now(), Level::High);
            }
            pr_before_clear = fw_read(kPr);
            if (!clear_first) fw_write(kPr, 1);
        });
        ASSERT_TRUE(b.call([] {
            fw_write(kApb2enr, 0x05);
            fw_write(kImr, 1);
            fw_write(kRtsr, 1);
            fw_write(kIser0, 1u << 6);
        }));
        b.at(b.now() + sim::micros(1), [&] { b.pin("PA0").set_external(driver, b.now(), Level::High); });
        b.wait(sim::micros(10));
        EXPECT_EQ(entries, clear_first ? 2 : 1) << (clear_first ? "clear first" : "clear last");
        EXPECT_EQ(b.exti().triggers(0), 2u);
        EXPECT_EQ(b.exti().pr(), 0u);
        if (!clear_first) {
            EXPECT_EQ(pr_before_clear, 1u) << "set again by the edge during the handler";
        }
    }
}

}  // namespace
