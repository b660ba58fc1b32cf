// The board's keys: the level each one drives against its pin's pull, and bounce that chatters
// within its time, settles where the stroke sent the contact, and repeats run for run.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "support/fake_image.h"

using sim::Board;
using sim::Level;
using sim::Ticks;
using test_support::FakeImage;
using test_support::fw_write;

namespace {

constexpr Ticks kMs = sim::millis(1);

// PA13 and PA15 pulled up, PA0 pulled down, as KEY_Init leaves them.
void key_inputs() {
    fw_write(0x40021018, 0x04);        // GPIOA clock
    fw_write(0x40010800, 0x44444448);  // PA0 input with pull
    fw_write(0x40010804, 0x84844444);  // PA13, PA15 inputs with pull
    fw_write(0x4001080C, 0xA000);      // ODR: PA13, PA15 up; PA0 down
}

TEST(KeyTest, APressDrivesThePressedLevelAndAReleaseLeavesThePinToItsPull) {
    FakeImage fake;
    Board board{fake.image()};
    ASSERT_TRUE(board.call(key_inputs));
    struct Row {
        const char* key;
        Level released, pressed;
    };
    for (const Row r : {Row{"PA13", Level::High, Level::Low}, Row{"PA15", Level::High, Level::Low},
                        Row{"PA0", Level::Low, Level::High}}) {
        sim::Key& key = board.key(r.key);
        EXPECT_EQ(board.pin(r.key).level(), r.released) << r.key;
        key.press(board.now() + kMs, kMs);
        board.wait(kMs + kMs / 2);
        EXPECT_EQ(board.pin(r.key).level(), r.pressed) << r.key;
        board.wait(kMs);
        EXPECT_EQ(board.pin(r.key).level(), r.released) << r.key;
    }
}

// Pin changes of one bouncing press and release of PA0, from a fresh board.
std::vector<sim::Signal::Change> bouncing_stroke(uint32_t seed) {
    FakeImage fake;
    Board board{fake.image()};
    EXPECT_TRUE(board.call(key_inputs));
    sim::Key& key = board.key("PA0");
    key.set_bounce({3 * kMs, 6, seed});
    key.press(10 * kMs, 20 * kMs);
    board.wait(40 * kMs);
    EXPECT_EQ(key.edges(), 14u);
    std::vector<sim::Signal::Change> out;
    for (const auto& c : board.pin("PA0").signal().history())
        if (c.at >= 10 * kMs) out.push_back(c);
    return out;
}

TEST(KeyTest, BounceChattersWithinItsTimeAndSettlesWhereTheStrokeSentIt) {
    const auto changes = bouncing_stroke(1);
    ASSERT_EQ(changes.size(), 14u);
    for (size_t i = 0; i < changes.size(); ++i) {
        const bool pressing = i < 7;
        const Ticks start = pressing ? 10 * kMs : 30 * kMs;
        EXPECT_GE(changes[i].at, start) << i;
        EXPECT_LE(changes[i].at, start + 3 * kMs) << i;
        if (i > 0) {
            EXPECT_GT(changes[i].at, changes[i - 1].at) << i;
        }
    }
    EXPECT_EQ(changes[0].at, 10 * kMs);
    EXPECT_EQ(changes[6].at, 13 * kMs);
    EXPECT_EQ(changes[6].level, Level::High) << "settled pressed";
    EXPECT_EQ(changes[13].at, 33 * kMs);
    EXPECT_EQ(changes[13].level, Level::Low) << "settled released";

    const auto again = bouncing_stroke(1);
    const auto other = bouncing_stroke(2);
    ASSERT_EQ(again.size(), changes.size());
    ASSERT_EQ(other.size(), changes.size());
    bool same = true;
    bool differs = false;
    for (size_t i = 0; i < changes.size(); ++i) {
        same = same && again[i].at == changes[i].at;
        differs = differs || other[i].at != changes[i].at;
    }
    EXPECT_TRUE(same) << "the same seed gives the same edges";
    EXPECT_TRUE(differs) << "another seed gives other edges";
}

}  // namespace
