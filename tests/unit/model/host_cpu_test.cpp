// The host back end's runs from reset: the image runs on a stack of its own, and a stop (the end
// of the run, a device reset) leaves that stack where it stands, handlers and all. The core must
// come out in thread mode with nothing active, the next start must find it so, and what is not a
// stop of the run (a probe's exception, a call's stop) must still reach whoever waits for it.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "board/board.h"
#include "support/fake_image.h"

using sim::Board;
using sim::CpuStop;
using test_support::FakeImage;
using test_support::enable_and_prioritise;
using test_support::fw_read;
using test_support::pend;

namespace {

constexpr uint32_t kGpioaIdr = 0x40010808;  // any register will do as an access point
constexpr int kOuter = 5, kInner = 6;        // IRQ numbers: the inner one preempts the outer one

// The fake image with a reset handler of the test's own.
class HostRunTest : public ::testing::Test {
protected:
    static inline std::function<void()> reset_body;
    static void reset_handler() { reset_body(); }

    HostRunTest() : image(with_reset(fake.image())) {}
    static firmware_image with_reset(firmware_image image) {
        image.reset_handler = &reset_handler;
        return image;
    }
    // The start-up: both interrupts enabled, the outer one requested.
    void boot_into_nested_handlers() {
        reset_body = [this] {
            ++boots;
            enable_and_prioritise(kOuter, 0x80);
            enable_and_prioritise(kInner, 0x40);
            pend(kOuter);
        };
        fake.on(16 + kOuter, [] {
            pend(kInner);
            fw_read(kGpioaIdr);  // taken here
        });
    }
    void expect_thread_mode() {
        EXPECT_EQ(board.cpu().active_exception(), 0);
        EXPECT_TRUE(board.host().exception_stack().empty());
        EXPECT_EQ(board.nvic().active_count(), 0);
    }

    FakeImage fake;
    firmware_image image;
    Board board{image};
    int boots = 0;
};

TEST_F(HostRunTest, ARunEndingInNestedHandlersLeavesThreadModeAndTheNextRunStartsAfresh) {
    boot_into_nested_handlers();
    fake.on(16 + kInner, [] {
        for (;;) fw_read(kGpioaIdr);  // until the run ends, in here
    });
    const std::vector<std::string> entered = {"+21", "+22"};
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        fake.trace.clear();
        const CpuStop stop = board.run(sim::millis(2));
        EXPECT_EQ(stop.kind, CpuStop::Kind::RunEnded);
        EXPECT_EQ(boots, run);
        // Neither handler returned; the second run preempted the outer one as the first did.
        EXPECT_EQ(fake.trace, entered);
        expect_thread_mode();
    }
}

TEST_F(HostRunTest, ADeviceResetInNestedHandlersRestartsAtTheResetVectorInThreadMode) {
    boot_into_nested_handlers();
    std::vector<int> depth_at_boot;
    const auto boot = reset_body;
    reset_body = [&] {
        depth_at_boot.push_back(static_cast<int>(board.host().exception_stack().size()) + board.nvic().active_count());
        boot();
    };
    fake.on(16 + kInner, [this] {
        if (boots < 3) board.reset_device("test", sim::Rcc::kCsrSoftwareReset);
    });
    const CpuStop stop = board.run(sim::millis(2));
    EXPECT_EQ(stop.kind, CpuStop::Kind::RunEnded);
    EXPECT_EQ(board.device_resets(), 2u);
    EXPECT_EQ(depth_at_boot, (std::vector<int>{0, 0, 0}));
    // The third boot's handlers return; the first two's never did.
    EXPECT_EQ(fake.trace, (std::vector<std::string>{"+21", "+22", "+21", "+22", "+21", "+22", "-22", "-21"}));
    expect_thread_mode();
}

TEST_F(HostRunTest, AProbesExceptionReachesTheCallerOfRun) {
    reset_body = [] {};
    board.at(sim::millis(1), [] { throw std::runtime_error("from the probe"); });
    EXPECT_THROW(board.run(sim::millis(5)), std::runtime_error);
    EXPECT_EQ(board.run(sim::millis(1)).kind, CpuStop::Kind::RunEnded);
}

TEST_F(HostRunTest, AStopInsideACallDuringARunEndsOnlyTheCall) {
    reset_body = [] {};
    bool finished = true;
    CpuStop why;
    board.at(sim::millis(1), [&] {
        finished = board.host().call([&] { board.cpu().stop(CpuStop{CpuStop::Kind::Fault}); }, &why);
    });
    const CpuStop stop = board.run(sim::millis(3));
    EXPECT_FALSE(finished);
    EXPECT_EQ(why.kind, CpuStop::Kind::Fault);
    EXPECT_EQ(stop.kind, CpuStop::Kind::RunEnded);
    EXPECT_EQ(board.now(), sim::millis(3));
}

}  // namespace

namespace {

// The firmware's hooks reach the active board's host back end directly: once the board is gone,
// an access is refused as it is before any board exists.
TEST(HostHooksDeathTest, AnAccessAfterTheBoardIsGoneAborts) {
    {
        const FakeImage fake;
        const Board board{fake.image()};
    }
    EXPECT_DEATH(fw_read(kGpioaIdr), "no simulated board active");
}

}  // namespace
