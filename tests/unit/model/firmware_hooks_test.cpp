// The firmware's hooks reach SysTick by its class: its reads and writes call the timer's own
// functions, its CTRL poll is read and skipped in line. The host back end's general access
// points reach it through the bus's page and the model's virtual functions. Both ways must give
// the same values at the same times, with the same polls, exceptions and watched writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/regs_hooks.h"
#include "support/fake_image.h"

namespace {

using namespace sim;
using test_support::FakeImage;

constexpr uint32_t kCtrl = SysTickTimer::kBase, kLoad = kCtrl + 4, kVal = kCtrl + 8, kCalib = kCtrl + 12;
constexpr uint32_t kEnable = SysTickTimer::kEnable, kTickInt = SysTickTimer::kTickInt;
constexpr uint32_t kClkSource = SysTickTimer::kClkSource, kCountFlag = SysTickTimer::kCountFlag;
constexpr uint32_t kRccCfgr = 0x40021004u;
constexpr uint32_t kHclkHalved = 0x8u << 4;  // HPRE: SYSCLK / 2

struct Step {
    enum Kind { Read, Write, Poll, CtrlAt, Spend } kind;
    uint32_t address = 0;
    uint32_t value = 0;  // written; Spend: core cycles
    uint32_t size = 4;
    uint32_t us = 0;  // CtrlAt: from now
};
Step rd(uint32_t address, uint32_t size = 4) { return {Step::Read, address, 0, size}; }
Step wr(uint32_t address, uint32_t value, uint32_t size = 4) { return {Step::Write, address, value, size}; }
// delay_ms's wait: CTRL read until the counter stops or COUNTFLAG is set.
Step poll() { return {Step::Poll, kCtrl}; }
// Code that makes no access for this many core cycles.
Step spend(uint32_t cycles) { return {Step::Spend, 0, cycles}; }
// An event that writes CTRL this long after now.
Step ctrl_in(uint32_t us, uint32_t value) { return {Step::CtrlAt, 0, value, 4, us}; }
std::vector<Step> delay(uint32_t load, uint32_t ctrl = kEnable) {
    return {wr(kLoad, load), wr(kVal, 0), wr(kCtrl, ctrl), poll(), wr(kCtrl, 0), wr(kVal, 0)};
}
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a script did: each read's value and the time after each step, a poll's reads, and the
// run's exceptions, zero crossings and watched writes.
struct Outcome {
    std::vector<uint64_t> seen;
    uint64_t exceptions = 0;
    uint64_t wraps = 0;
    std::vector<std::string> trace;
    std::vector<uint32_t> watched;
};

Outcome run(const std::vector<Step>& script, bool hooks, bool watch) {
    FakeImage fake;
    Board board{fake.image()};
    Outcome out;
    if (watch) board.bus().watch_writes(kCtrl, [&](uint32_t, uint32_t value) { out.watched.push_back(value); });
    HostCpu& cpu = board.host();
    auto read = [&](uint32_t address, uint32_t size) {
        return hooks ? sim_bus_read(address, size) : cpu.read(address, size);
    };
    EXPECT_TRUE(board.call([&] {
        for (const Step& s : script) {
            switch (s.kind) {
                case Step::Read: out.seen.push_back(read(s.address, s.size)); break;
                case Step::Write:
                    if (hooks)
                        sim_bus_write(s.address, s.value, s.size);
                    else
                        cpu.write(s.address, s.value, s.size);
                    break;
                case Step::Poll: {
                    uint32_t ctrl;
                    uint64_t reads = 0;
                    do {
                        ctrl = read(s.address, 4);
                        ++reads;
                    } while ((ctrl & kEnable) && !(ctrl & kCountFlag) && reads < 100000);
                    out.seen.push_back(ctrl);
                    out.seen.push_back(reads);
                    break;
                }
                case Step::Spend: sim_core_cycles(s.value); break;
                case Step::CtrlAt:
                    board.at(board.now() + micros(s.us), [&board, s] { board.systick().write(0, s.value, 4); });
                    break;
            }
            out.seen.push_back(board.now());
        }
    }));
    out.exceptions = board.cpu().exceptions_taken();
    out.wraps = board.systick().wraps();
    out.trace = fake.trace;
    return out;
}

TEST(FirmwareHooks, SysTickAccessesAgreeWithTheGeneralAccessPoints) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        bool watch = false;
    };
    const Case cases[] = {
        {"delays one after another", delay(1000) + delay(1000, kEnable | kClkSource) + delay(1)},
        {"a zero reload never ends the wait", {wr(kLoad, 0), wr(kVal, 0), wr(kCtrl, kEnable), rd(kCtrl), rd(kCtrl),
                                               rd(kCtrl), rd(kCtrl), rd(kCtrl), wr(kCtrl, 0)}},
        {"the exception", delay(500, kEnable | kTickInt) + delay(500)},
        {"crossings missed between reads, COUNTFLAG read by narrow reads",
         {wr(kLoad, 9), wr(kVal, 0), wr(kCtrl, kEnable | kClkSource), rd(kVal), rd(kVal), rd(kCtrl, 1), rd(kCtrl, 2),
          rd(kCtrl + 2, 1), rd(kCtrl + 2, 2), rd(kCtrl), rd(kCtrl + 2, 1), rd(kCtrl), rd(kCtrl), rd(kCtrl),
          spend(100), rd(kCtrl), rd(kCtrl), rd(kCtrl), rd(kCtrl), wr(kCtrl, 0)}},
        {"narrow accesses, CALIB, a running counter's LOAD and VAL",
         {wr(kLoad, 3000), wr(kVal, 0), wr(kCtrl, kEnable), rd(kCtrl, 1), rd(kCtrl + 2, 1), rd(kCtrl, 2),
          rd(kVal), rd(kVal, 2), rd(kCalib), wr(kLoad, 200), wr(kVal, 5), poll(), rd(kVal), wr(kCtrl, 0x10001u),
          wr(kCtrl, kEnable | kTickInt, 1), rd(kCtrl), wr(kLoad, 0xFF000100u), poll(), wr(kCtrl, 0, 2), rd(kVal)}},
        {"a stopped counter's CTRL, and VAL until an event starts it",
         {wr(kLoad, 100), rd(kCtrl), rd(kCtrl), rd(kCtrl), rd(kCtrl), ctrl_in(40, kEnable), rd(kVal), rd(kVal),
          rd(kVal), rd(kVal), rd(kVal)}},
        {"a clock change under a running count",
         {wr(kLoad, 4000), wr(kVal, 0), wr(kCtrl, kEnable), rd(kCtrl), rd(kCtrl), wr(kRccCfgr, kHclkHalved), poll(),
          wr(kCtrl, 0)}},
        {"an event stops the counter during the wait", std::vector<Step>{ctrl_in(300, 0)} + delay(1000)},
        {"watched writes", delay(700) + delay(50, kEnable | kTickInt), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome general = run(c.script, false, c.watch);
        const Outcome hooked = run(c.script, true, c.watch);
        EXPECT_EQ(hooked.seen, general.seen);
        EXPECT_EQ(hooked.exceptions, general.exceptions);
        EXPECT_EQ(hooked.wraps, general.wraps);
        EXPECT_EQ(hooked.trace, general.trace);
        EXPECT_EQ(hooked.watched, general.watched);
    }
}

}  // namespace
