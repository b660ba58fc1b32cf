// One board, two back ends: every application and the scenarios that drive the board from
// outside run on the host back end and on the ARM back end (the board image), and the two
// timelines must agree record by record: same kinds, same values, same order, and times within
// a tolerance.
//
// Why the times differ at all: the host back end charges a fixed cost per register access and
// nothing for the code between accesses (but for the counted HSE wait, which charges its
// passes' cycles); the ARM back end charges every instruction. The difference builds up where
// the firmware runs long stretches of code between two waits on the hardware: the start-up
// (copying and zeroing RAM, the clock set-up) gives the largest, about 70 us at 72 MHz, 0.4 ms
// on the 8 MHz fallback clock; after that every wait on SysTick or a timer re-synchronises both
// to the same hardware edge. The tolerance is 1 ms: more than twice the largest start-up
// difference, and below every period the applications produce (17.4 ms servo frames, 10 ms key
// scans, 1 ms serial bytes at 9600 baud).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arm/arm_cpu.h"
#include "arm/image.h"
#include "board/board.h"
#include "support/board_test.h"

namespace {

using sim::Ticks;
constexpr Ticks kMs = sim::millis(1);
constexpr Ticks kTolerance = sim::millis(1);

struct Scenario {
    const char* name;
    const char* app;
    Ticks duration;
    sim::CrystalConfig crystal = {};
    std::function<void(sim::Board&)> drive = {};
};

// SystemInit waits for HSERDY for 1280 passes of its poll, about 3 ms on the 8 MHz HSI: a
// crystal that has not started by then is given up on. One that takes 1.5 ms is in time.
constexpr sim::CrystalConfig kNoCrystal{.present = false};
constexpr sim::CrystalConfig kSlowCrystal{.present = true, .hz = 8000000, .startup = sim::micros(1500)};

void press(sim::Board& b, const char* key, Ticks at, Ticks hold, Ticks bounce = 0) {
    b.key(key).set_bounce({bounce, 6, 1});
    b.key(key).press_at(at);
    b.key(key).release_at(at + hold);
}

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table = {
        {"servo sweep", "servo", sim::seconds(4)},
        {"servo without crystal", "servo", sim::seconds(2), kNoCrystal},
        {"servo with a slow crystal", "servo", sim::seconds(1), kSlowCrystal},
        {"keys polled", "keys", sim::seconds(1.2),
         {}, [](sim::Board& b) {
             press(b, "PA0", 300 * kMs, 100 * kMs);
             press(b, "PA13", 600 * kMs, 100 * kMs);
             press(b, "PA15", 800 * kMs, 100 * kMs);
         }},
        {"keys with bounce", "keys", sim::seconds(1),
         {}, [](sim::Board& b) { press(b, "PA13", 300 * kMs, 200 * kMs, 3 * kMs); }},
        {"key interrupts with bounce", "key-irq", sim::seconds(1.2),
         {}, [](sim::Board& b) {
             press(b, "PA0", 300 * kMs, 100 * kMs, 3 * kMs);
             press(b, "PA15", 700 * kMs, 100 * kMs, 3 * kMs);
         }},
        {"periodic timer", "timer", sim::seconds(2.2)},
        {"independent watchdog resets", "iwdg", sim::seconds(3.5)},
        {"independent watchdog fed", "iwdg", sim::seconds(2),
         {}, [](sim::Board& b) { press(b, "PA0", 500 * kMs, 100 * kMs); }},
        {"window watchdog", "wwdg", sim::seconds(0.5)},
        {"serial hello", "serial-hello", sim::seconds(0.2)},
        {"serial console line", "serial-hello", sim::seconds(0.2),
         {}, [](sim::Board& b) { b.terminal().type("AB\r\n", 50 * kMs); }},
        {"serial console without crystal", "serial-hello", sim::seconds(0.3),
         kNoCrystal, [](sim::Board& b) { b.terminal().type("hi\r\n", 100 * kMs); }},
    };
    return table;
}

std::vector<sim::TimelineRecord> run(const Scenario& s, std::unique_ptr<sim::Board> board) {
    if (s.drive) s.drive(*board);
    board->run(s.duration);
    EXPECT_TRUE(board->diagnostics().unmodelled().empty()) << board->diagnostics().unmodelled().front().describe();
    return board->timeline().records();
}

std::string show(const sim::TimelineRecord& r) {
    std::string text = sim::format_time(r.at) + " " + std::string(r.kind);
    for (const auto& f : r.fields) {
        text += " " + std::string(f.key) + "=";
        std::visit([&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) text += v;
            else text += std::to_string(v);
        }, f.value);
    }
    return text;
}

class BackendDiffTest : public ::testing::TestWithParam<size_t> {};

TEST_P(BackendDiffTest, BothBackEndsGiveTheSameEvents) {
    const Scenario& s = scenarios()[GetParam()];
    SCOPED_TRACE(s.name);
    std::string error;
    const auto image = sim::arm::load_image(std::string(SERVO_BOARD_DIR) + "/" + s.app + ".elf", &error);
    ASSERT_TRUE(image) << error << " (build the board images first)";
    sim::BoardConfig config;
    config.crystal = s.crystal;
    const auto host = run(s, std::make_unique<sim::Board>(test_support::app_image(s.app), config));
    const auto arm = run(s, std::make_unique<sim::Board>(sim::arm::ArmCpu::factory(image), config));
    ASSERT_FALSE(host.empty());
    for (size_t i = 0; i < std::max(host.size(), arm.size()); ++i) {
        ASSERT_LT(i, host.size()) << "the ARM back end has more: " << show(arm[i]);
        ASSERT_LT(i, arm.size()) << "the host back end has more: " << show(host[i]);
        const auto& h = host[i];
        const auto& a = arm[i];
        ASSERT_EQ(h.kind, a.kind) << "record " << i << ": host " << show(h) << ", arm " << show(a);
        ASSERT_EQ(h.fields.size(), a.fields.size()) << show(h) << " / " << show(a);
        for (size_t f = 0; f < h.fields.size(); ++f)
            EXPECT_TRUE(h.fields[f].key == a.fields[f].key && h.fields[f].value == a.fields[f].value)
                << "record " << i << ": host " << show(h) << ", arm " << show(a);
        const Ticks diff = h.at > a.at ? h.at - a.at : a.at - h.at;
        EXPECT_LE(diff, kTolerance) << "record " << i << ": host " << show(h) << ", arm " << show(a);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, BackendDiffTest, ::testing::Range<size_t>(0, scenarios().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name = scenarios()[info.param].name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
