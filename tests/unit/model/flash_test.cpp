// Flash interface ACR: wait states, prefetch buffer and its status, the cost of an access, and
// the check of the wait states against the system clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bus.h"
#include "periph/flash.h"

namespace {

using namespace sim;

TEST(Flash, AcrBitsAndAccessCost) {
    struct Case {
        uint32_t written;
        uint32_t acr;
        uint32_t cycles;
    };
    const Case cases[] = {
        {0x12, 0x32, 4},        // SystemInit's setting: prefetch on, two wait states
        {0x02, 0x02, 6},        // prefetch off: every access waits the wait states
        {0x07, 0x07, 11},       // LATENCY keeps its three bits
        {0x08, 0x08, 4},        // half-cycle access, no wait states
        {0x20, 0x00, 4},        // PRFTBS is read-only
        {0xFFFFFFFF, 0x3F, 4},  // reserved bits ignored, PRFTBS follows PRFTBE
    };
    FlashInterface flash;
    EXPECT_EQ(flash.read(0, 4), 0x30u);
    EXPECT_EQ(flash.cycles_per_access(), 4u);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "written 0x" << std::hex << c.written);
        flash.write(0, c.written, 4);
        EXPECT_EQ(flash.read(0, 4), c.acr);
        EXPECT_EQ(flash.cycles_per_access(), c.cycles);
    }
    flash.reset();
    EXPECT_EQ(flash.acr(), 0x30u);
}

TEST(Flash, ChangeNotifiedOnlyWhenAcrChanges) {
    FlashInterface flash;
    int changes = 0;
    flash.changed.connect([&changes] { ++changes; });
    flash.write(0, 0x30, 4);  // the value it already has
    EXPECT_EQ(changes, 0);
    flash.write(0, 0x32, 4);
    flash.write(0, 0x32, 4);
    EXPECT_EQ(changes, 1);
    flash.write(0, 0x00, 1);  // byte write of the low lane: prefetch off, latency 0
    EXPECT_EQ(flash.acr(), 0x00u);
    EXPECT_EQ(changes, 2);
    flash.reset();
    EXPECT_EQ(changes, 3);
}

TEST(Flash, WaitStatesCheckedAgainstTheSystemClock) {
    struct Bound {
        uint64_t hz;
        uint32_t latency;
    };
    for (const Bound b : {Bound{8000000, 0}, Bound{24000000, 0}, Bound{24000001, 1}, Bound{48000000, 1},
                          Bound{48000001, 2}, Bound{72000000, 2}})
        EXPECT_EQ(FlashInterface::required_latency(b.hz), b.latency) << b.hz;

    FlashInterface flash;
    std::vector<std::pair<uint64_t, uint32_t>> faults;
    flash.too_few_wait_states.connect([&faults](uint64_t hz, uint32_t latency) { faults.emplace_back(hz, latency); });
    // SystemInit's order: wait states first, then the faster clock.
    flash.write(0, 0x32, 4);
    flash.set_sysclk(72000000);
    EXPECT_TRUE(flash.wait_states_sufficient());
    EXPECT_TRUE(faults.empty());
    // Lowering the wait states under a fast clock, or speeding up without them, is a fault.
    flash.write(0, 0x31, 4);
    flash.set_sysclk(8000000);
    flash.set_sysclk(72000000);
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0], (std::pair<uint64_t, uint32_t>{72000000, 1}));
    EXPECT_EQ(faults[1], (std::pair<uint64_t, uint32_t>{72000000, 1}));
    EXPECT_FALSE(flash.wait_states_sufficient());
}

TEST(Flash, PrefetchAndHalfCycleChangesWhereTheManualForbidsThemAreReported) {
    struct Case {
        const char* what;
        uint64_t sysclk, hclk;
        uint32_t acr;  // written over the reset value 0x30 (prefetch on)
        bool reported;
    };
    const Case cases[] = {
        {"prefetch off at 8 MHz", 8000000, 8000000, 0x00, false},
        {"prefetch off at 72 MHz", 72000000, 72000000, 0x02, true},
        {"prefetch off with HCLK divided", 16000000, 8000000, 0x00, true},
        {"latency only at 72 MHz", 72000000, 72000000, 0x32, false},
        {"half cycle at 8 MHz", 8000000, 8000000, 0x38, false},
        {"half cycle at 24 MHz", 24000000, 24000000, 0x39, true},
    };
    for (const Case& c : cases) {
        FlashInterface flash;
        std::vector<std::string> reports;
        flash.forbidden_change.connect([&reports](const std::string& what) { reports.push_back(what); });
        flash.write(0, 0x32, 4);  // enough wait states for any clock here
        flash.set_sysclk(c.sysclk);
        flash.set_hclk(c.hclk);
        flash.write(0, c.acr, 4);
        EXPECT_EQ(reports.size(), c.reported ? 1u : 0u) << c.what;
    }
}

TEST(Flash, OtherRegistersAreReportedAsUnmodelled) {
    Diagnostics diagnostics;
    Bus bus(diagnostics);
    FlashInterface flash;
    bus.attach(flash);
    bus.write(FlashInterface::kBase + 0x04, 0x45670123u, 4);  // KEYR
    EXPECT_EQ(bus.read(FlashInterface::kBase + 0x0C, 4), 0u);  // SR
    const auto reports = diagnostics.unmodelled();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].write);
    EXPECT_EQ(reports[0].address, FlashInterface::kBase + 0x04);
    EXPECT_EQ(reports[0].value, 0x45670123u);
    EXPECT_FALSE(reports[1].write);
    EXPECT_EQ(reports[1].address, FlashInterface::kBase + 0x0C);
    EXPECT_EQ(flash.acr(), 0x30u);
}

}  // namespace
