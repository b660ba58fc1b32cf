// The core's interrupt model: AIRCR and the priority grouping, preemption by group priority
// only, the order of pending requests, nesting and its time cost.
#include <gtest/gtest.h>

#include "board/board.h"
#include "support/fake_image.h"

using sim::Board;
using test_support::enable_and_prioritise;
using test_support::FakeImage;
using test_support::fw_read;
using test_support::fw_write;
using test_support::fw_write8;
using test_support::pend;

namespace {

constexpr uint32_t kAircr = 0xE000ED0C;
constexpr uint32_t kIser0 = 0xE000E100;
constexpr uint32_t kIpr = 0xE000E400;
constexpr uint32_t kIcsr = 0xE000ED04;
constexpr uint32_t kStir = 0xE000EF00;
constexpr uint32_t kRetToBase = 1u << 11;
constexpr uint32_t kGpioaIdr = 0x40010808;  // any register will do as an access point


class NvicTest : public ::testing::Test {
protected:
    FakeImage fake;
    Board board{fake.image()};
    void run(const std::function<void()>& code) { ASSERT_TRUE(board.call(code)); }
};

TEST_F(NvicTest, AircrTakesAWriteOnlyWithTheKey) {
    run([] {
        fw_write(kAircr, 0x00000500);  // no key: ignored
        EXPECT_EQ((fw_read(kAircr) >> 8) & 7u, 0u);
        fw_write(kAircr, 0x05FA0500);
        EXPECT_EQ(fw_read(kAircr), 0xFA050500u);  // reads back the inverted key and PRIGROUP 5
        fw_write(kAircr, 0x12340300);  // wrong key
        EXPECT_EQ((fw_read(kAircr) >> 8) & 7u, 5u);
    });
}

TEST_F(NvicTest, PriorityBytesKeepTheirTopFourBits) {
    run([] {
        fw_write8(kIpr + 37, 0xFF);
        fw_write8(kIpr + 38, 0x3C);
        EXPECT_EQ(fw_read(kIpr + 36), 0x0030F000u);
    });
    EXPECT_EQ(board.nvic().irq_priority(37), 0xF0);
}

// The firmware's channels under grouping 2: preemption = bits 7:6.
struct Channel {
    int irq;
    uint8_t priority;
};
constexpr Channel kWwdg{0, 0xB0}, kExti0{6, 0xA0}, kTim3{29, 0x30}, kUsart1{37, 0xF0}, kExti15_10{40, 0x90};

struct PreemptCase {
    Channel running;
    Channel raised;
    bool preempts;
};

class PreemptionTest : public NvicTest, public ::testing::WithParamInterface<PreemptCase> {};

TEST_P(PreemptionTest, OnlyALowerGroupPriorityPreempts) {
    const PreemptCase c = GetParam();
    const int running = 16 + c.running.irq;
    const int raised = 16 + c.raised.irq;
    fake.on(running, [&] {
        pend(c.raised.irq);
        fw_read(kGpioaIdr);  // the access point at which a preempting request is taken
        fake.trace.push_back("running still");
    });
    run([&] {
        fw_write(kAircr, 0x05FA0500);
        enable_and_prioritise(c.running.irq, c.running.priority);
        enable_and_prioritise(c.raised.irq, c.raised.priority);
        pend(c.running.irq);
        fw_read(kGpioaIdr);
    });
    const std::vector<std::string> nested = {"+" + std::to_string(running), "+" + std::to_string(raised),
                                             "-" + std::to_string(raised), "running still",
                                             "-" + std::to_string(running)};
    const std::vector<std::string> after = {"+" + std::to_string(running), "running still",
                                            "-" + std::to_string(running), "+" + std::to_string(raised),
                                            "-" + std::to_string(raised)};
    EXPECT_EQ(fake.trace, c.preempts ? nested : after);
}

INSTANTIATE_TEST_SUITE_P(FirmwareChannels, PreemptionTest,
                         ::testing::Values(PreemptCase{kWwdg, kTim3, true}, PreemptCase{kExti0, kTim3, true},
                                           PreemptCase{kUsart1, kTim3, true}, PreemptCase{kExti15_10, kTim3, true},
                                           PreemptCase{kTim3, kExti15_10, false}, PreemptCase{kTim3, kUsart1, false},
                                           PreemptCase{kExti0, kExti15_10, false}, PreemptCase{kExti15_10, kWwdg, false},
                                           PreemptCase{kWwdg, kExti0, false}, PreemptCase{kUsart1, kExti0, true},
                                           PreemptCase{kUsart1, kWwdg, true}, PreemptCase{kExti0, kUsart1, false}));

TEST_F(NvicTest, PendingTogetherAreServedBySubPriorityThenNumber) {
    run([&] {
        fw_write(kAircr, 0x05FA0500);
        enable_and_prioritise(kWwdg.irq, kWwdg.priority);
        enable_and_prioritise(kExti0.irq, kExti0.priority);
        enable_and_prioritise(kExti15_10.irq, kExti15_10.priority);
        enable_and_prioritise(20, 0x90);  // same byte as EXTI15_10, lower number: goes first
        // All four become pending at the same moment, then one access point takes them.
        for (int irq : {0, 6, 20, 40}) board.nvic().set_pending(16 + irq, true);
        fw_read(kGpioaIdr);
    });
    EXPECT_EQ(fake.trace, (std::vector<std::string>{"+36", "-36", "+56", "-56", "+22", "-22", "+16", "-16"}));
}

TEST_F(NvicTest, NestsToAnyDepthAndRestoresTheRunningPriority) {
    // PRIGROUP 3: all four bits are group priority, so 0xF0 > 0xC0 > ... each preempts the last.
    const int depth = 8;
    for (int level = 0; level < depth; ++level) {
        fake.on(16 + level, [&, level] {
            EXPECT_EQ(board.host().running_group_priority(), 0xF0 - 0x10 * level);
            if (level + 1 < depth) pend(level + 1);
            fw_read(kGpioaIdr);
            EXPECT_EQ(board.host().exception_stack().size(), static_cast<size_t>(level + 1));
        });
    }
    run([&] {
        fw_write(kAircr, 0x05FA0300);
        for (int level = 0; level < depth; ++level) enable_and_prioritise(level, static_cast<uint8_t>(0xF0 - 0x10 * level));
        pend(0);
        fw_read(kGpioaIdr);
        EXPECT_EQ(board.host().running_group_priority(), sim::Nvic::kThreadPriority);
    });
    ASSERT_EQ(fake.trace.size(), 2u * depth);
    for (int level = 0; level < depth; ++level) {
        EXPECT_EQ(fake.trace[level], "+" + std::to_string(16 + level));
        EXPECT_EQ(fake.trace[2 * depth - 1 - level], "-" + std::to_string(16 + level));
    }
}

TEST_F(NvicTest, DisabledRequestStaysPendingUntilEnabled) {
    run([] {
        fw_write8(kIpr + 5, 0x40);
        pend(5);
        fw_read(kGpioaIdr);
    });
    EXPECT_TRUE(fake.trace.empty());
    EXPECT_TRUE(board.nvic().pending(16 + 5));
    run([] {
        fw_write(kIser0, 1u << 5);
        fw_read(kGpioaIdr);
    });
    EXPECT_EQ(fake.trace, (std::vector<std::string>{"+21", "-21"}));
}

TEST_F(NvicTest, EntryAndReturnAreChargedInCoreCycles) {
    sim::Ticks before = 0;
    sim::Ticks after = 0;
    run([&] {
        enable_and_prioritise(3, 0x00);
        before = board.now();
        pend(3);  // pending only once this write is done: no handler yet
        after = board.now();
    });
    const sim::Ticks access = board.host().access_time();
    EXPECT_EQ(after - before, access);
    EXPECT_TRUE(fake.trace.empty());
    run([&] {
        before = board.now();
        fw_read(kGpioaIdr);  // takes the request first, then reads
        after = board.now();
    });
    EXPECT_EQ(fake.trace, (std::vector<std::string>{"+19", "-19"}));
    const sim::Ticks cycle = board.cpu().hclk().to_ticks(1);
    EXPECT_EQ(after - before, access + (sim::HostCpu::kEntryCycles + sim::HostCpu::kReturnCycles) * cycle);
}

TEST_F(NvicTest, LineStillHighWhenTheHandlerReturnsPendsItAgain) {
    int entries = 0;
    fake.on(16 + 9, [&] {
        if (++entries == 3) board.nvic().set_line(9, false);  // the handler finally clears its source
    });
    run([&] {
        enable_and_prioritise(9, 0x80);
        board.nvic().set_line(9, true);
        fw_read(kGpioaIdr);
        fw_read(kGpioaIdr);
    });
    EXPECT_EQ(entries, 3);
}

TEST_F(NvicTest, ALinePulsingWhileItsHandlerRunsPendsItAgain) {
    // The source clears its flag in the handler and raises it again before the return: the
    // second request is pending while the first is active, and is served after it.
    int entries = 0;
    fake.on(16 + 9, [&] {
        if (++entries > 1) return;
        board.nvic().set_line(9, false);
        board.nvic().set_line(9, true);
        board.nvic().set_line(9, false);
        EXPECT_TRUE(board.nvic().pending(16 + 9));
    });
    run([&] {
        enable_and_prioritise(9, 0x80);
        board.nvic().set_line(9, true);
        board.nvic().set_line(9, false);
        fw_read(kGpioaIdr);
        fw_read(kGpioaIdr);
    });
    EXPECT_EQ(entries, 2);
}

TEST_F(NvicTest, StirPendsTheInterruptWrittenAndIcsrTellsNestingByRetToBase) {
    uint32_t icsr_outer = 0;
    uint32_t icsr_inner = 0;
    fake.on(16 + 7, [&] {
        icsr_outer = fw_read(kIcsr);
        fw_write(kStir, 3);  // pends IRQ 3, which preempts
        fw_read(kGpioaIdr);
    });
    fake.on(16 + 3, [&] { icsr_inner = fw_read(kIcsr); });
    uint32_t icsr_thread = 0;
    run([&] {
        fw_write(kAircr, 0x05FA0300);
        enable_and_prioritise(7, 0x80);
        enable_and_prioritise(3, 0x40);
        icsr_thread = fw_read(kIcsr);
        fw_write(kStir, 7);
        fw_read(kGpioaIdr);
    });
    EXPECT_EQ(fake.trace, (std::vector<std::string>{"+23", "+19", "-19", "-23"}));
    EXPECT_EQ(icsr_thread & (kRetToBase | 0x1FFu), kRetToBase);
    EXPECT_EQ(icsr_outer & (kRetToBase | 0x1FFu), kRetToBase | 23u) << "only the running one is active";
    EXPECT_EQ(icsr_inner & (kRetToBase | 0x1FFu), 19u) << "a preempted handler waits below";
}

// The host vectors through the image's own table only: a table anywhere else is reported when
// VTOR is written, and the next exception ends the run (the ARM back end uses such a table).
TEST_F(NvicTest, HostReportsAVectorTableItCannotUse) {
    constexpr uint32_t kVtor = 0xE000ED08;
    for (uint32_t table : {0x08000000u, 0x00000000u}) {
        run([table] { fw_write(kVtor, table); });
        EXPECT_TRUE(board.timeline().of_kind("warning").empty()) << std::hex << table;
    }
    fake.on(16 + 7, [] {});
    EXPECT_FALSE(board.call([] {
        fw_write(kVtor, 0x20000200);
        enable_and_prioritise(7, 0x80);
        pend(7);
        fw_read(kGpioaIdr);
    }));
    const auto warnings = board.timeline().of_kind("warning");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].text("what"),
              "VTOR 0x20000200: the host back end cannot use a vector table other than the image's own at "
              "0x08000000; the next exception ends the run");
    EXPECT_EQ(warnings[1].text("what"), "exception 23 with no vector table the host can use at VTOR 0x20000200: the run ends");
    EXPECT_TRUE(fake.trace.empty());
}

}  // namespace
