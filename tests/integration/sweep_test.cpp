// The application: bring-up, then the compare sequence with its holds, with and without the
// crystal; and the start-up path that leads to it.
#include <algorithm>

#include "support/board_test.h"
#include "system_stm32f10x.h"

namespace {

using sim::Ticks;
using test_support::BoardTest;
using test_support::high_pulses;
using test_support::WriteLog;

// CCR2 sits at offset 0x38 from the TIM3 base 0x40000400; it sets the high time of channel 2,
// which drives PA7.
constexpr uint32_t kTim3Ccr2 = 0x40000438;

class SweepTest : public BoardTest {};

// Repeats the six-step cycle by index modulo 6, so n = 8 gives 5 10 15 20 15 10 5 10. Each peak
// and trough appears once per cycle, and n = 0 gives an empty vector.
std::vector<uint32_t> expected_sequence(size_t n) {
    static const uint32_t cycle[] = {5, 10, 15, 20, 15, 10};
    std::vector<uint32_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(cycle[i % 6]);
    return out;
}

TEST_F(SweepTest, StepsThroughTheSequenceWithThreeHundredMillisecondHolds) {
    auto& b = make_board();
    WriteLog ccr2;
    ccr2.attach(b, kTim3Ccr2);
    b.run(sim::seconds(4));
    // PWM_Init writes CCR2 from its record first; the sweep follows.
    ASSERT_GE(ccr2.entries.size(), 13u);
    const std::vector<uint32_t> written = ccr2.values();
    const std::vector<uint32_t> sweep(written.begin() + 1, written.end());
    EXPECT_EQ(sweep, expected_sequence(sweep.size())) << "5 10 15 20 15 10, wrapping from 10 to 5";
    // Starts at 2 because the gap between entries 0 and 1 runs from the PWM_Init write to the
    // first step and is not a hold.
    for (size_t i = 2; i < ccr2.entries.size(); ++i) {
        const Ticks hold = ccr2.entries[i].at - ccr2.entries[i - 1].at;
        EXPECT_GE(hold, sim::millis(300)) << i;
        EXPECT_LT(hold, sim::millis(300) + sim::micros(20)) << i;
    }
    // The servo sees the steps on PA7.
    const auto steps = b.timeline().of_kind("servo");
    ASSERT_GE(steps.size(), 6u);
    // One compare count lasts 2501 cycles at 72 MHz, about 34.736 us, so 5 counts give 173.68 us
    // and 20 give 694.72 us.
    const double highs[] = {173.68, 347.36, 521.04, 694.72, 521.04, 347.36};
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(steps[i].number("high_us"), highs[i], 0.01) << i;
}

TEST_F(SweepTest, WithoutTheCrystalHoldsLastNineTimesLonger) {
    sim::BoardConfig config;
    config.crystal.present = false;
    auto& b = make_board(config);
    WriteLog ccr2;
    ccr2.attach(b, kTim3Ccr2);
    b.run(sim::seconds(12));
    ASSERT_GE(ccr2.entries.size(), 5u);
    for (size_t i = 2; i < ccr2.entries.size(); ++i) {
        const Ticks hold = ccr2.entries[i].at - ccr2.entries[i - 1].at;
        // 8 MHz in place of 72 MHz stretches the 300 ms hold ninefold to 2700 ms.
        EXPECT_GE(hold, sim::millis(2700));
        EXPECT_LT(hold, sim::millis(2700) + sim::micros(200));
    }
    // The window spans the first sweep step, compare value 5. It opens at a register write, not at
    // a period edge, so the measurements below start from the second pulse.
    const auto pulses = high_pulses(b.pin("PA7").signal(), ccr2.entries[1].at, ccr2.entries[2].at);
    ASSERT_GE(pulses.size(), 3u);
    const Ticks period = pulses[2].rise - pulses[1].rise;
    // 501 counts of 2501 cycles are 1253001 cycles, about 156.6 ms at 8 MHz; the high time is 5 ×
    // 2501 cycles, about 1563.1 us.
    EXPECT_EQ(period, sim::cycles_to_ticks(uint64_t{501} * 2501, 8000000));
    EXPECT_NEAR(sim::to_micros(period) / 1000.0, 156.6, 0.05);
    EXPECT_NEAR(sim::to_micros(pulses[1].width()), 1563.1, 0.05);
}

TEST_F(SweepTest, MainStartsWithTheLoadImageInRam) {
    auto& b = make_board();
    const firmware_image& image = b.image();
    bool checked = false;
    // Leave garbage where the start-up must put the load image and zeros.
    SystemCoreClock = 1234;
    std::fill(image.bss_begin, image.bss_end, 0xA5);
    // The hook must be set before run. The flag shows that it fired; otherwise the test would pass
    // without main ever being reached.
    b.on_main_entry = [&] {
        checked = true;
        EXPECT_EQ(SystemCoreClock, 72000000u);
        EXPECT_TRUE(std::all_of(image.bss_begin, image.bss_end, [](unsigned char c) { return c == 0; }));
        EXPECT_EQ(b.scb().vtor(), 0x08000000u);
    };
    b.run(sim::millis(5));
    EXPECT_TRUE(checked);
}

TEST_F(SweepTest, AnUnboundInterruptStopsTheFirmwareInDefaultHandlerWhileTim3RunsOn) {
    auto& b = make_board();
    WriteLog ccr2;
    ccr2.attach(b, kTim3Ccr2);
    const Ticks raised = sim::millis(1000);
    b.at(raised, [&] {
        // Priorities take one byte per IRQ from 0xE000E400, hence address offset 5 and a one-byte
        // write.
        b.bus().write(0xE000E405, 0x00, 1);     // RCC interrupt (IRQ 5), highest priority
        b.bus().write(0xE000E100, 1u << 5, 4);  // enabled
        b.bus().write(0xE000E200, 1u << 5, 4);  // and pending
    });
    b.run(sim::seconds(2));
    EXPECT_EQ(b.cpu().stuck_in(), "Default_Handler");
    for (const auto& e : ccr2.entries) EXPECT_LE(e.at, raised) << "no compare write once stuck";
    // Skipping 20 ms passes more than one 17.4 ms PWM period; the remaining 980 ms hold about 56
    // pulses.
    const auto pulses = high_pulses(b.pin("PA7").signal(), raised + sim::millis(20), b.now());
    EXPECT_GE(pulses.size(), 50u) << "the PWM signal goes on";
    const uint32_t last = ccr2.entries.back().value;
    for (const auto& p : pulses) EXPECT_EQ(p.width(), last * sim::cycles_to_ticks(2501, 72000000));
}

}  // namespace
