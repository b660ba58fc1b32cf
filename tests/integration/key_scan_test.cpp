// KEY_Scan on the board's keys: its outcome for every state of the latch and the keys, the press
// reported once, and the debug port handed back as serial wire only on every return.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support/board_test.h"

#include "HARDWARE/KEY/key.h"
#include "HARDWARE/LED/led.h"
#include "SYSTEM/sys/sys.h"
#include "stm32f10x_rcc.h"

namespace {

using sim::Ticks;
using test_support::BoardTest;
using test_support::WriteLog;

constexpr uint32_t kMapr = 0x40010004;
constexpr uint32_t kPd01Remap = 1u << 15;
constexpr std::array<const char*, 3> kKeys = {"PA13", "PA15", "PA0"};

bool has(const std::vector<std::string>& keys, const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
}

class KeyScanTest : public BoardTest {
protected:
    void SetUp() override {
        make_board();
        ASSERT_TRUE(board().call([] {
            test_support::clock_72mhz();
            NVIC_Configuration();
            // In the bring-up the serial console's set-up switches the AFIO clock on; the console
            // itself plays no part here.
            RCC_APB2PeriphClockCmd(RCC_APB2Periph_AFIO, ENABLE);
            LED_Init();
            KEY_Init();
        }));
    }

    uint8_t scan() {
        uint8_t code = 0xFF;
        EXPECT_TRUE(board().call([&] { code = KEY_Scan(); }));
        return code;
    }
    // Exactly `keys` held from now on, after a millisecond to settle.
    void hold(const std::vector<std::string>& keys) {
        for (const auto& k : kKeys) {
            if (has(keys, k)) board().key(k).press_at(board().now());
            else board().key(k).release_at(board().now());
        }
        board().wait(sim::millis(1));
    }
};

struct ScanRow {
    const char* what;
    bool armed;                     // key_up on entry
    std::vector<std::string> entry; // keys held when the call starts
    std::vector<std::string> later; // keys held from 5 ms into the call, inside the debounce wait
    uint8_t code;
    bool armed_after;
    bool waits;
};

TEST_F(KeyScanTest, OutcomeOfOneCall) {
    const ScanRow rows[] = {
        {"armed, no key", true, {}, {}, 0, true, false},
        {"PA13 held", true, {"PA13"}, {"PA13"}, 1, false, true},
        {"PA0 at entry, all three after: PA13 wins", true, {"PA0"}, {"PA13", "PA15", "PA0"}, 1, false, true},
        {"PA15 and PA0: PA15 wins", true, {"PA15", "PA0"}, {"PA15", "PA0"}, 2, false, true},
        {"PA13 at entry, PA15 after", true, {"PA13"}, {"PA15"}, 2, false, true},
        {"PA0 alone", true, {"PA0"}, {"PA0"}, 3, false, true},
        {"gone after the wait: taken all the same", true, {"PA15"}, {}, 0, false, true},
        {"taken, still held", false, {"PA0"}, {"PA0"}, 0, false, false},
        {"taken, all released: re-armed", false, {}, {}, 0, true, false},
    };
    int index = 0;
    for (const ScanRow& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        if (!r.armed) {
            hold({"PA13"});
            ASSERT_EQ(scan(), 1) << "a press takes the latch";
        }
        hold(r.entry);
        // Whatever the debug port is on entry (full SWJ or all off), with a remap bit to keep.
        const uint32_t entry_swj = index++ % 2 == 0 ? 0u : 4u;
        ASSERT_TRUE(board().call([&] { AFIO->MAPR = kPd01Remap | (entry_swj << 24); }));
        WriteLog mapr;
        mapr.attach(board(), kMapr);

        const Ticks start = board().now();
        for (const auto& k : kKeys) {
            if (has(r.later, k) && !has(r.entry, k)) board().key(k).press_at(start + sim::millis(5));
            if (!has(r.later, k) && has(r.entry, k)) board().key(k).release_at(start + sim::millis(5));
        }
        EXPECT_EQ(scan(), r.code);
        const Ticks took = board().now() - start;
        if (r.waits) {
            EXPECT_GE(took, sim::millis(10));
            EXPECT_LT(took, sim::millis(10) + sim::micros(20));
        } else {
            EXPECT_LT(took, sim::micros(20));
        }

        // Debug port off for the read, then serial wire only; the remap bit written back each time.
        std::vector<uint32_t> swj;
        for (uint32_t v : mapr.values()) {
            swj.push_back(v >> 24);
            EXPECT_EQ(v & 0x00FFFFFFu, kPd01Remap);
        }
        EXPECT_EQ(swj, (std::vector<uint32_t>{0, 4, 0, 2}));
        EXPECT_EQ(board().afio().swj_cfg(), 2u);
        EXPECT_EQ(board().afio().remap(), kPd01Remap);

        // The latch on return, seen by the next press: reported only when armed.
        board().wait(sim::millis(10));
        hold({"PA13"});
        EXPECT_EQ(scan(), r.armed_after ? 1 : 0) << "latch after the call";
    }
}

TEST_F(KeyScanTest, AHeldKeyIsReportedOnceAndAgainOnlyAfterAScanSeesAllReleased) {
    std::vector<int> codes;
    hold({"PA15"});
    for (int i = 0; i < 4; ++i) {
        codes.push_back(scan());
        board().wait(sim::millis(20));
    }
    hold({});
    codes.push_back(scan());  // sees the release: re-armed, reports nothing itself
    hold({"PA15"});
    codes.push_back(scan());
    EXPECT_EQ(codes, (std::vector<int>{2, 0, 0, 0, 0, 2}));
}

}  // namespace
