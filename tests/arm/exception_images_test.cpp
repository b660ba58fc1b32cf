// Exception entry, return and faults of the ARM back end, on small images of our own
// (tests/arm/images): each case logs what it sees into SRAM, and the test compares the log.
// Addresses the image knows best (a label, the stack pointer) are logged by the image first,
// and the expected log is built from them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arm/arm_cpu.h"
#include "arm/image.h"
#include "board/board.h"

namespace {

using Log = std::vector<uint32_t>;

std::shared_ptr<const sim::arm::ArmImage> case_image(const std::string& name) {
    std::string error;
    auto image = sim::arm::load_image(std::string(SERVO_BOARD_DIR) + "/arm-tests/" + name + ".elf", &error);
    EXPECT_TRUE(image) << error << " (build the board images first)";
    return image;
}

struct CaseRun {
    std::unique_ptr<sim::Board> board;
    sim::CpuStop stop;
    Log log;
};

CaseRun run_case(const std::string& name) {
    CaseRun r;
    const auto image = case_image(name);
    if (!image) return r;
    r.board = std::make_unique<sim::Board>(sim::arm::ArmCpu::factory(image), sim::BoardConfig{});
    r.stop = r.board->run(sim::millis(5));
    const uint32_t count = r.board->bus().peek(0x20000000);
    for (uint32_t i = 1; i <= count && i < 256; ++i) r.log.push_back(r.board->bus().peek(0x20000000 + 4 * i));
    return r;
}

std::string hex(const Log& log) {
    std::string text;
    char word[16];
    for (uint32_t v : log) {
        std::snprintf(word, sizeof word, " %08X", v);
        text += word;
    }
    return text;
}

struct Case {
    const char* name;
    size_t length;                          // entries expected
    std::function<Log(const Log&)> expect;  // from the logged addresses
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
    // Thread start, IRQ0 in, IRQ1 preempts at once, IRQ0 goes on, SP in IRQ0, IRQ0 out; IRQ2
    // tail-chained on IRQ0's frame (the same SP at entry) with EXC_RETURN to thread; thread;
    // PRIMASK holds IRQ3/IRQ4; then IRQ4 before IRQ3.
    {"preempt", 14, [](const Log& l) {
         return Log{0x01, 0x10, 0x11, 0x12, l[4], 0x13, l[4] + 8, 0xFFFFFFF9, 0x14, 0x02, 0x03, 0x40, 0x30, 0x04};
     }},
    {"basepri", 4, [](const Log&) { return Log{0x01, 0x40, 0x10, 0x02}; }},
    // SP on PSP, EXC_RETURN to thread on PSP, the frame on PSP, in SVCall, SP back, CONTROL.
    {"psp", 6, [](const Log&) { return Log{0x20003000, 0xFFFFFFFD, 0x20002FE0, 11, 0x20003000, 2}; }},
    {"svc", 4, [](const Log& l) { return Log{l[0], l[0], 0x2A, 0x02}; }},
    // The odd SP, the frame 8-aligned below it, bit 9 of the stacked xPSR, the SP restored.
    {"stack_align", 4, [](const Log& l) { return Log{l[0], (l[0] - 32) & ~7u, 0x200, l[0]}; }},
    // UDF: stacked PC, UNDEFINSTR, FORCED, no BFAR; the unmapped load: PRECISERR | BFARVALID.
    {"fault", 12, [](const Log& l) {
         return Log{l[0], l[0], 1u << 16, 1u << 30, 0, 0x11, l[6], l[6], (1u << 9) | (1u << 15), 1u << 30, 0x60000000, 0x12};
     }},
    {"vtor_sram", 2, [](const Log&) { return Log{0x10, 0x02}; }},
    {"bitband", 3, [](const Log&) { return Log{0x20, 1, 0}; }},
    };
    return table;
}

class ExceptionImagesTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExceptionImagesTest, LogsWhatTheArchitectureDoes) {
    const Case& c = GetParam();
    CaseRun r = run_case(c.name);
    ASSERT_TRUE(r.board);
    EXPECT_EQ(r.stop.kind, sim::CpuStop::Kind::RunEnded);
    ASSERT_EQ(r.log.size(), c.length) << "log:" << hex(r.log);
    EXPECT_EQ(r.log, c.expect(r.log)) << "log:     " << hex(r.log) << "\nexpected:" << hex(c.expect(r.log));
    EXPECT_TRUE(r.board->timeline().of_kind("fault").empty());
    // The ARM back end vectors through any table the core allows (vtor_sram): nothing to report.
    EXPECT_TRUE(r.board->timeline().of_kind("warning").empty());
    // Every case ends in the start-up's final loop, not in a handler.
    EXPECT_EQ(r.board->cpu().active_exception(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExceptionImagesTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(UnhandledFaultTest, EndsTheRunWithAFaultRecordOfTheRegisters) {
    CaseRun r = run_case("unhandled");
    ASSERT_TRUE(r.board);
    EXPECT_EQ(r.stop.kind, sim::CpuStop::Kind::Fault);
    const auto faults = r.board->timeline().of_kind("fault");
    ASSERT_EQ(faults.size(), 1u);
    const auto& f = faults[0];
    EXPECT_EQ(f.text("exception"), "HardFault");
    EXPECT_EQ(f.text("cause"), "PRECISERR at 0x60000000");
    EXPECT_EQ(f.integer("r0"), 0x60000000);
    EXPECT_EQ(f.integer("bfar"), 0x60000000);
    // The PC is the load itself.
    const auto& image = dynamic_cast<sim::arm::ArmCpu&>(r.board->cpu()).image();
    ASSERT_NE(image.object("unhandled_site"), 0u);
    EXPECT_EQ(f.integer("pc"), image.object("unhandled_site"));
    // Run time stops at the fault: well before the 5 ms asked for.
    EXPECT_LT(r.board->now(), sim::millis(1));
}

}  // namespace
