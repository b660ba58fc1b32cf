// One simulated hour of the servo image with the console and the keys busy: a line typed every
// second, key presses (some bouncing) at seeded random times. The sweep must keep every step and
// every hold, PA7 its exact period, and the simulator its memory: nothing may pile up per edge,
// per byte or per press beyond the histories that exist to grow (those are switched off or
// counted out).
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "SYSTEM/usart/usart.h"
#include "support/board_test.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator replaces malloc's, and its own count is the one that means anything.
// (GCC does not install the sanitizer interface headers.)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using sim::Level;
using sim::Ticks;
using test_support::BoardTest;

constexpr uint32_t kTim3Ccr2 = 0x40000438;
constexpr uint64_t kTimerHz = 72000000;
constexpr Ticks kCount = sim::cycles_to_ticks(2501, kTimerHz);  // one count behind the 2500 prescaler
constexpr Ticks kPeriod = sim::cycles_to_ticks(uint64_t{501} * 2501, kTimerHz);
constexpr Ticks kHold = sim::millis(300);
// The loop around the delay, and a console interrupt that lands as the count runs out.
constexpr Ticks kHoldSlack = sim::micros(20);
constexpr Ticks kHour = sim::seconds(3600);
constexpr uint32_t kSweep[] = {5, 10, 15, 20, 15, 10};

// Counts faults and keeps the first few for the message, so that an hour of them stays small.
class Faults {
public:
    void add(const std::string& what) {
        if (count_++ < 8) text_ += "\n  " + what;
    }
    uint64_t count() const { return count_; }
    const std::string& text() const { return text_; }

private:
    uint64_t count_ = 0;
    std::string text_;
};

std::string at_text(Ticks t) { return sim::format_time(t) + ": "; }

// The compare writes as they come: PWM_Init's 0 from its record, then the sweep's values in
// order, each after a hold of 300 ms and a bounded overhead.
class SweepCheck {
public:
    void write(Ticks at, uint32_t value) {
        if (writes_++ == 0) {
            if (value != 0) faults.add(at_text(at) + "PWM_Init wrote " + std::to_string(value) + ", not 0");
        } else {
            const uint32_t want = kSweep[steps_ % 6];
            if (value != want)
                faults.add(at_text(at) + "step " + std::to_string(steps_) + " wrote " + std::to_string(value) +
                           ", expected " + std::to_string(want));
            if (steps_ > 0) {
                const Ticks hold = at - last_;
                if (hold < kHold || hold >= kHold + kHoldSlack)
                    faults.add(at_text(at) + "hold of " + std::to_string(sim::to_micros(hold)) + " us");
                longest_ = std::max(longest_, hold);
            }
            ++steps_;
        }
        last_ = at;
        compare_ = value;
    }
    uint64_t steps() const { return steps_; }
    Ticks last_write() const { return last_; }
    uint32_t compare() const { return compare_; }
    Ticks longest_hold() const { return longest_; }
    Faults faults;

private:
    uint64_t writes_ = 0;
    uint64_t steps_ = 0;
    Ticks last_ = 0;
    Ticks longest_ = 0;
    uint32_t compare_ = 0;
};

// PA7 edge by edge. Every update of TIM3 raises PA7 (PWM mode 2, active low, compare 5 to 20):
// those rises must be exactly 501 x 2501 timer clocks apart. Without compare preload a raised
// compare value that the count has already passed raises PA7 at the write itself, mid-period, as
// on the chip; such a rise is told apart by its time. A period with no compare write in it must
// be high for exactly compare x 2501 clocks.
class PwmCheck {
public:
    explicit PwmCheck(const SweepCheck& sweep) : sweep_(sweep) {}

    void change(Ticks at, Level level) {
        if (level == Level::Z) {
            faults.add(at_text(at) + "PA7 undriven");
        } else if (level == Level::High) {
            rise(at);
        } else if (update_rise_ && sweep_.last_write() < *update_rise_ && !glitched_) {
            const Ticks want = sweep_.compare() * kCount;
            if (at - *update_rise_ != want)
                faults.add(at_text(at) + "high for " + std::to_string(at - *update_rise_) + " ticks, expected " +
                           std::to_string(want));
        }
    }
    uint64_t periods() const { return periods_; }
    uint64_t mid_period_rises() const { return mid_period_rises_; }
    Ticks last_update() const { return update_rise_.value_or(0); }
    Faults faults;

private:
    void rise(Ticks at) {
        if (update_rise_ && at - *update_rise_ == kPeriod) {
            ++periods_;
        } else if (at == sweep_.last_write() && (!update_rise_ || at - *update_rise_ < kPeriod)) {
            ++mid_period_rises_;
            glitched_ = true;
            return;
        } else if (update_rise_) {
            faults.add(at_text(at) + "period of " + std::to_string(at - *update_rise_) + " ticks, expected " +
                       std::to_string(kPeriod));
        }
        update_rise_ = at;
        glitched_ = false;
    }

    const SweepCheck& sweep_;
    std::optional<Ticks> update_rise_;
    bool glitched_ = false;
    uint64_t periods_ = 0;
    uint64_t mid_period_rises_ = 0;
};

// The outside world, one simulated second at a time (so that what waits to happen stays small):
// a console line, and for each key a press with probability 1/8 somewhere in the coming second,
// held 20 to 420 ms, half of them with a bouncing contact.
class Inputs {
public:
    explicit Inputs(sim::Board& board) : board_(board), tick_([this](Ticks at) { second(at); }) {
        board_.scheduler().schedule(tick_, sim::seconds(1));
    }
    uint64_t bytes_typed() const { return bytes_; }
    uint64_t presses() const { return presses_; }
    const std::string& first_line() const { return first_line_; }

private:
    void second(Ticks at) {
        const uint64_t n = at / sim::seconds(1);
        const std::string line = "t=" + std::to_string(n) + " ok";
        if (first_line_.empty()) first_line_ = line;
        board_.terminal().type(line + "\r\n", at);
        bytes_ += line.size() + 2;
        for (size_t k = 0; k < kKeys.size(); ++k) {
            if (rng_() % 8 != 0) continue;
            const Ticks press = at + sim::micros(rng_() % 1000000);
            const Ticks hold = sim::millis(20 + rng_() % 400);
            if (press < free_at_[k]) continue;
            sim::Key& key = board_.key(kKeys[k]);
            key.set_bounce(rng_() % 2 ? sim::Bounce{sim::millis(3), 6, static_cast<uint32_t>(rng_())} : sim::Bounce{});
            key.press(press, hold);
            free_at_[k] = press + hold + sim::millis(10);
            ++presses_;
        }
        board_.scheduler().schedule(tick_, at + sim::seconds(1));
    }

    static constexpr std::array<const char*, 3> kKeys = {"PA13", "PA15", "PA0"};
    sim::Board& board_;
    sim::Event tick_;
    // NOLINTNEXTLINE(cert-msc51-cpp): a fixed seed, so that a failing run can be repeated exactly
    std::mt19937 rng_{20240611};
    std::array<Ticks, 3> free_at_{};
    uint64_t bytes_ = 0;
    uint64_t presses_ = 0;
    std::string first_line_;
};

// Bytes the process has allocated and not freed.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t size = 0;
    size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

class LongRun : public BoardTest {};

TEST_F(LongRun, AnHourOfSweepWithConsoleAndKeysKeepsStepsPeriodAndMemory) {
    auto& b = make_board();
    // Histories that grow with every edge by design are off: the checks below follow the edges
    // as they happen, and nothing reads the past.
    for (char port = 'A'; port <= 'E'; ++port)
        for (int n = 0; n < 16; ++n) b.gpio(port).pin(n).signal().set_recording(false);
    b.servo().set_recording(false);
    b.terminal().set_recording(false);
    uint64_t records = 0;
    uint64_t bytes_on_rx = 0;
    b.timeline().set_sink([&](const sim::TimelineRecord& r) {
        ++records;
        if (r.kind == "serial_rx") ++bytes_on_rx;
    });

    SweepCheck sweep;
    b.bus().watch_writes(kTim3Ccr2, [&](uint32_t, uint32_t value) { sweep.write(b.now(), value); });
    PwmCheck pwm(sweep);
    b.pin("PA7").signal().changes.connect([&](Ticks at, Level level) { pwm.change(at, level); });
    Inputs inputs(b);

    const auto memory = [] { return heap_in_use(); };
    struct Sample {
        size_t heap = 0;
        size_t rss = 0;
    };
    Sample at10;
    Sample at60;
    sim::Event sample10([&](Ticks) { at10 = {memory(), resident_bytes()}; });
    sim::Event sample60([&](Ticks) { at60 = {memory(), resident_bytes()}; });
    b.scheduler().schedule(sample10, sim::seconds(600));
    b.scheduler().schedule(sample60, kHour - sim::millis(1));

    b.run(kHour);

    EXPECT_EQ(sweep.faults.count(), 0u) << sweep.faults.text();
    EXPECT_EQ(pwm.faults.count(), 0u) << pwm.faults.text();
    // Both ran to the end: the last step and the last update are no older than one hold and one
    // period.
    EXPECT_LT(b.now() - sweep.last_write(), kHold + kHoldSlack);
    EXPECT_LT(b.now() - pwm.last_update(), kPeriod);

    // The inputs really reached the board: every byte went out on PA10, and the console holds
    // the first line (the sweep never takes it, so later lines are dropped).
    EXPECT_EQ(bytes_on_rx, inputs.bytes_typed());
    EXPECT_GT(inputs.presses(), 0u);
    EXPECT_NE(USART_RX_STA & USART_RX_COMPLETE, 0u);
    EXPECT_EQ(USART_RX_STA & USART_RX_COUNT, inputs.first_line().size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(USART_RX_BUF), inputs.first_line().size()),
              inputs.first_line());

    ASSERT_GT(at10.heap, 0u);
    ASSERT_GT(at60.heap, 0u);
    const long long growth = static_cast<long long>(at60.heap) - static_cast<long long>(at10.heap);
    // A leak of one small block per line typed, per key press or per step would be well above it.
    EXPECT_LT(growth, 16 * 1024) << "heap in use at 10 min " << at10.heap << ", at 60 min " << at60.heap;

    std::printf("long run: %llu steps (longest hold %.3f us), %llu PWM periods (%llu mid-period rises at a compare "
                "write), %llu bytes typed, %llu key presses, %llu timeline records; heap %zu -> %zu "
                "bytes, RSS with them %zu -> %zu KiB\n",
                static_cast<unsigned long long>(sweep.steps()), sim::to_micros(sweep.longest_hold()),
                static_cast<unsigned long long>(pwm.periods()),
                static_cast<unsigned long long>(pwm.mid_period_rises()),
                static_cast<unsigned long long>(inputs.bytes_typed()),
                static_cast<unsigned long long>(inputs.presses()),
                static_cast<unsigned long long>(records), at10.heap, at60.heap, at10.rss / 1024, at60.rss / 1024);
}

}  // namespace
