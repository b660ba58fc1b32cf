// The servo's view of the PWM pin: measured periods, steady-pulse records on the timeline, and
// records for a pin held at one level.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "board/servo.h"
#include "core/scheduler.h"
#include "periph/tim.h"
#include "support/model_rig.h"

namespace sim {
namespace {

using T = GeneralTimer;

constexpr Ticks kCount = 2501 * (kTicksPerSecond / 72'000'000);
constexpr Ticks kPeriod = 501 * kCount;

TEST(ServoPeriods, RiseToRiseWithTheHighTimeAndUndrivenAsLow) {
    Scheduler scheduler;
    Timeline timeline;
    Signal pin("PA7", Level::Z);
    Servo servo(scheduler, pin, timeline);
    pin.set(100, Level::High);  // the first rise only starts a period
    pin.set(130, Level::Low);
    pin.set(200, Level::High);
    pin.set(250, Level::Z);  // undriven falls like low
    pin.set(260, Level::Low);
    pin.set(300, Level::High);
    pin.set(330, Level::Low);
    pin.set(400, Level::High);
    ASSERT_EQ(servo.periods().size(), 3u);
    const Servo::Period want[] = {{100, 30, 100}, {200, 50, 100}, {300, 30, 100}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(servo.periods()[i].start, want[i].start) << i;
        EXPECT_EQ(servo.periods()[i].high, want[i].high) << i;
        EXPECT_EQ(servo.periods()[i].length, want[i].length) << i;
    }
    EXPECT_TRUE(timeline.records().empty());  // no two consecutive periods agree
}

// The servo on TIM3 channel 2 as the firmware programs it (PWM mode 2, active low, no preload).
class ServoOnTimer : public ::testing::Test {
protected:
    ServoOnTimer() {
        rig.attach(tim);
        rig.reset();
        tim.outputs[1].connect<&Signal::set>(pa7);
    }

    void SetUp() override {
        rig.clock_72mhz();
        write(T::kArr, 500);
        write(T::kPsc, 2500);
        write(T::kEgr, 1);
        write(T::kCcmr1, 7u << 12);
        write(T::kCcr1 + 4, 5);
        write(T::kCcer, (1u << 5) | (1u << 4));
        write(T::kCr1, T::kCen);
        start = rig.now();
    }

    void write(uint32_t offset, uint32_t value) { tim.write(offset, value, 2); }
    // Sets the compare value at count `count` (fractions allowed) of period `k`.
    Ticks compare_at(uint64_t k, double count, uint16_t value) {
        const Ticks t = start + k * kPeriod + static_cast<Ticks>(count * static_cast<double>(kCount));
        rig.run_to(t);
        write(T::kCcr1 + 4, value);
        return t;
    }

    test_support::ModelRig rig;
    GeneralTimer tim{"TIM3", T::kTim3Base, rig.scheduler, rig.rcc};
    Signal pa7{"PA7", Level::Low};
    Timeline timeline;
    Servo servo{rig.scheduler, pa7, timeline};
    Ticks start = 0;
};

TEST_F(ServoOnTimer, ReportsExactlyTheStepsOfACompareSequence) {
    // The sweep's values, each written at a different point of its period: before both falls
    // (the running period already carries the new pulse), between the old and the new fall, and
    // after both (the running period keeps the old one).
    struct Step {
        uint16_t value;
        double count;
    };
    const Step steps[] = {{10, 2.5}, {15, 12.5}, {20, 300.0}, {15, 17.5}, {10, 12.25}, {5, 3.0}, {10, 7.5}};
    uint16_t previous = 5;
    struct Want {
        Ticks at;
        uint16_t value;
    };
    std::vector<Want> want = {{start, 5}};
    uint64_t k = 3;
    for (const Step& s : steps) {
        compare_at(k, s.count, s.value);
        const bool this_period = s.count < std::min(previous, s.value);
        want.push_back({start + (this_period ? k : k + 1) * kPeriod, s.value});
        previous = s.value;
        k += 17;  // about 300 ms
    }
    rig.run_to(start + k * kPeriod);

    const auto records = timeline.of_kind("servo");
    ASSERT_EQ(records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].at, want[i].at);
        EXPECT_DOUBLE_EQ(records[i].number("high_us"), to_micros(want[i].value * kCount));
        EXPECT_DOUBLE_EQ(records[i].number("period_ms"), to_micros(kPeriod) / 1000.0);
        EXPECT_NEAR(records[i].number("duty"), 100.0 * want[i].value / 501, 1e-9);
        EXPECT_EQ(records[i].text("held"), "");
    }
    EXPECT_NEAR(records[0].number("high_us"), 173.7, 0.05);
    EXPECT_NEAR(records[3].number("high_us"), 694.7, 0.05);

    // The servo measured every period, the mixed ones too: those of the writes between two falls.
    EXPECT_GE(servo.periods().size(), k - 1);
    const auto mixed = std::count_if(servo.periods().begin(), servo.periods().end(), [](const Servo::Period& p) {
        return p.length != kPeriod || p.high % kCount != 0;
    });
    EXPECT_EQ(mixed, 6);  // 10 to 15 and 5 to 10 split a period in two; 20 to 15 and 15 to 10 end one early
}

TEST_F(ServoOnTimer, PinHeldLowOrHighIsReportedAfterAWholePeriod) {
    rig.run_to(start + 3 * kPeriod);
    // 0 at count 100: the pulse of this period is over and no other rises.
    compare_at(3, 100, 0);
    const Ticks last_fall = start + 3 * kPeriod + 5 * kCount;
    // 501 at count 200 of a later period: the pin rises at the write and stays high.
    const Ticks rise = compare_at(10, 200, 501);
    // Pulses again: 10 counts from the period after the write.
    compare_at(20, 250, 10);
    rig.run_to(start + 30 * kPeriod);

    const auto records = timeline.of_kind("servo");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].at, last_fall);
    EXPECT_EQ(records[1].text("held"), "low");
    EXPECT_EQ(records[1].number("high_us"), 0.0);
    EXPECT_EQ(records[1].number("duty"), 0.0);
    EXPECT_EQ(records[2].at, rise);
    EXPECT_EQ(records[2].text("held"), "high");
    EXPECT_EQ(records[2].number("duty"), 100.0);
    EXPECT_EQ(records[3].at, start + 21 * kPeriod);
    EXPECT_DOUBLE_EQ(records[3].number("high_us"), to_micros(10 * kCount));
    EXPECT_EQ(records[3].text("held"), "");
}

TEST_F(ServoOnTimer, ARecordCarriesTheCompareValueOfItsPulseAndRecordsStayInTimeOrder) {
    // 10 from period 3 on; 15 written late in period 4, before the second period of 10 has been
    // measured: the record of 10 is made after that write, and still says 10.
    servo.compare_source = [this] { return static_cast<int64_t>(tim.compare(2)); };
    compare_at(3, 2.5, 10);
    rig.run_to(start + 3 * kPeriod + kPeriod / 2);
    timeline.add({rig.now(), "led", {}});  // another part's record, while 10 is unconfirmed
    compare_at(4, 300, 15);
    rig.run_to(start + 10 * kPeriod);
    timeline.flush();

    std::vector<std::pair<Ticks, int64_t>> servo_records;
    Ticks last = 0;
    for (const auto& r : timeline.records()) {
        EXPECT_GE(r.at, last) << r.kind;
        last = r.at;
        if (r.kind != "servo") continue;
        servo_records.emplace_back(r.at, r.integer("compare"));
        EXPECT_DOUBLE_EQ(r.number("high_us"), to_micros(r.integer("compare") * kCount)) << r.integer("compare");
    }
    const std::vector<std::pair<Ticks, int64_t>> want = {
        {start, 5}, {start + 3 * kPeriod, 10}, {start + 5 * kPeriod, 15}};
    EXPECT_EQ(servo_records, want);
}

}  // namespace
}  // namespace sim
