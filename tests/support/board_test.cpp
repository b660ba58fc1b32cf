/*
 * Gives a test its simulated board and condenses what a run leaves behind into lists it can
 * compare. A board lives until the next make_board() or the fixture's end, and TearDown() turns
 * its unmodelled accesses into failures both times. WriteLog has to be attached before the run,
 * while high_pulses() works afterwards on the recorded history.
 */
#include "board_test.h"

#include "SYSTEM/delay/delay.h"
#include "system_stm32f10x.h"

namespace test_support {

void clock_72mhz() {
    SystemInit();
    delay_init(72);
}

sim::Board& BoardTest::make_board(sim::BoardConfig config, const firmware_image& image) {
    TearDown();  // a test that makes several boards has each of them checked
    // Destroys the old board before the new one is constructed; the assignment alone would have
    // both alive at once.
    board_.reset();
    board_ = std::make_unique<sim::Board>(image, config);
    return *board_;
}

void BoardTest::TearDown() {
    if (!board_ || allow_unmodelled_) return;
    for (const auto& r : board_->diagnostics().unmodelled()) ADD_FAILURE() << r.describe();
}

const firmware_image& app_image(const char* name) {
    const firmware_image* image = servo_find_app(name);
    if (image == nullptr) {
        ADD_FAILURE() << "no application image " << name << " (there are " << servo_app_names() << ")";
        return firmware_image_fw_servo_open;
    }
    return *image;
}

// Both edges must come after `from` and no later than `to`. For 100 to 200 with edges up 90, down
// 110, up 150, down 160, up 190, only {150, 160} is returned.
std::vector<Pulse> high_pulses(const sim::Signal& s, sim::Ticks from, sim::Ticks to) {
    std::vector<Pulse> out;
    bool high = s.level_at(from) == sim::Level::High;
    sim::Ticks rise = 0;
    bool have_rise = false;
    for (const auto& c : s.history()) {
        if (c.at <= from) continue;
        if (c.at > to) break;
        const bool now_high = c.level == sim::Level::High;
        if (now_high && !high) {
            rise = c.at;
            have_rise = true;
        } else if (!now_high && high && have_rise) {
            out.push_back({rise, c.at});
        }
        high = now_high;
    }
    return out;
}

void WriteLog::attach(sim::Board& board, uint32_t address) {
    board.bus().watch_writes(address, [this, &board](uint32_t, uint32_t value) {
        entries.push_back({board.now(), value});
    });
}

std::vector<uint32_t> WriteLog::values() const {
    std::vector<uint32_t> out;
    for (const auto& e : entries) out.push_back(e.value);
    return out;
}

}  // namespace test_support
