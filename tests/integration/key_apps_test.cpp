// The two key examples run from reset: the same presses toggle the same LEDs, from the polled
// scan (keys) or from the key interrupts (key-irq), and the keys' strokes show in the timeline.
#include <string>
#include <vector>

#include "support/board_test.h"

namespace {

using sim::Ticks;
using test_support::app_image;
using test_support::BoardTest;

constexpr Ticks kMs = sim::millis(1);

struct Press {
    const char* key;
    Ticks at;
    const char* led;  // the LED it toggles, or "both"
};
const Press kPresses[] = {{"PA0", 300 * kMs, "both"}, {"PA13", 600 * kMs, "PA8"}, {"PA15", 800 * kMs, "PD2"}};

struct App {
    const char* name;
    Ticks latest;  // toggle at most this long after the press: the debounce wait, and the poll period
};

class KeyAppsTest : public BoardTest {};

TEST_F(KeyAppsTest, EachPressTogglesItsLedsOnce) {
    for (const App app : {App{"keys", 20 * kMs}, App{"key-irq", 10 * kMs}}) {
        SCOPED_TRACE(app.name);
        auto& b = make_board({}, app_image(app.name));
        for (const Press& p : kPresses) {
            b.key(p.key).set_bounce({3 * kMs, 6, 1});
            b.key(p.key).press_at(p.at);
            b.key(p.key).set_bounce({});
            b.key(p.key).release_at(p.at + 100 * kMs);
        }
        b.run(sim::seconds(1));

        for (const char* led : {"PA8", "PD2"}) {
            std::vector<Ticks> want_after;
            for (const Press& p : kPresses)
                if (std::string(p.led) == "both" || std::string(p.led) == led) want_after.push_back(p.at);
            std::vector<Ticks> toggles;
            for (const auto& c : b.pin(led).signal().history())
                if (c.at > 200 * kMs) toggles.push_back(c.at);
            ASSERT_EQ(toggles.size(), want_after.size()) << led;
            for (size_t i = 0; i < toggles.size(); ++i) {
                EXPECT_GE(toggles[i], want_after[i] + 10 * kMs) << led << " toggle " << i;
                EXPECT_LT(toggles[i], want_after[i] + app.latest + sim::micros(50)) << led << " toggle " << i;
            }
        }

        const auto keys = b.timeline().of_kind("key");
        ASSERT_EQ(keys.size(), 6u);
        EXPECT_EQ(keys[0].at, kPresses[0].at);
        EXPECT_EQ(keys[0].text("name"), "PA0");
        EXPECT_EQ(keys[0].integer("pressed"), 1);
        EXPECT_EQ(keys[0].integer("bounce"), 6);
        EXPECT_EQ(keys[1].text("name"), "PA0");
        EXPECT_EQ(keys[1].integer("pressed"), 0);
        EXPECT_EQ(keys[1].find("bounce"), nullptr) << "a clean release";
    }
}

}  // namespace
