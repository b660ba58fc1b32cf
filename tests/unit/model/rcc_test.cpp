// Clock tree of the RCC model: oscillator and PLL start-up times, the system clock switch, the
// prescalers, and SystemInit's register sequence run through the CPU's access points (so the
// HSERDY poll is counted or skipped exactly as the firmware's would be).
#include <gtest/gtest.h>

#include <vector>

#include "periph/flash.h"
#include "support/model_rig.h"

namespace {

using namespace sim;

constexpr uint32_t kRccCr = 0x40021000u, kRccCfgr = 0x40021004u, kRccCir = 0x40021008u, kFlashAcr = 0x40022000u;
constexpr uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, AHBENR = 0x14, APB2ENR = 0x18;
constexpr uint32_t APB1ENR = 0x1C, CSR = 0x24;

constexpr uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17, HSEBYP = 1u << 18;
constexpr uint32_t PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr uint32_t SWS_MASK = 0xCu, SWS_HSI = 0x0u, SWS_PLL = 0x8u;
constexpr uint32_t PLLSRC_HSE = 1u << 16, PLLXTPRE = 1u << 17;
constexpr uint32_t pllmul(uint32_t factor) { return (factor - 2) << 18; }
constexpr uint32_t LSION = 1u << 0, LSIRDY = 1u << 1, RMVF = 1u << 24;

// The models of the clock path with the flash interface, driven either directly or through the
// CPU's access points (each access costs its HCLK cycles, poll loops are skipped where the model
// allows), and every change of the clock tree recorded.
struct Rig : test_support::ModelRig {
    explicit Rig(const CrystalConfig& crystal = {}) : ModelRig(crystal) {
        attach(flash);
        rcc.clocks_changed.connect([this] {
            history.push_back(rcc.clocks());
            change_times.push_back(rcc.clocks_changed_at());
        });
        flash.changed.connect([this] { cpu.set_flash_timing({flash.latency(), flash.prefetch_enabled(), flash.cycles_per_access()}); });
    }

    // Direct model access.
    uint32_t r(uint32_t offset) { return rcc.read(offset, 4); }
    void w(uint32_t offset, uint32_t value) { rcc.write(offset, value, 4); }
    uint32_t sws() { return r(CFGR) & SWS_MASK; }

    // Firmware-style access through the CPU.
    uint32_t rd(uint32_t address) { return cpu.read(address, 4); }
    void wr(uint32_t address, uint32_t value) { cpu.write(address, value, 4); }
    void or_(uint32_t address, uint32_t bits) { wr(address, rd(address) | bits); }
    void and_(uint32_t address, uint32_t mask) { wr(address, rd(address) & mask); }
    // Polls until (value & mask) == expect; the number of reads, or -1 past `limit` reads.
    int poll(uint32_t address, uint32_t mask, uint32_t expect, int limit = 100000) {
        for (int n = 1; n <= limit; ++n)
            if ((rd(address) & mask) == expect) return n;
        return -1;
    }

    FlashInterface flash;
    std::vector<Clocks> history;
    std::vector<Ticks> change_times;
};

struct SystemInitRun {
    bool hse_ready = false;
    int hse_polls = 0;
    Ticks hseon_at = 0;    // just after the write of HSEON
    Ticks hse_seen_at = 0;  // the poll that saw HSERDY (or the last poll)
};

// The clock set-up the firmware's SystemInit performs, access by access.
SystemInitRun system_init(Rig& r) {
    SystemInitRun run;
    r.or_(kRccCr, HSION);
    r.and_(kRccCfgr, 0xF8FF0000u);  // SW, HPRE, PPRE1, PPRE2, ADCPRE, MCO
    r.and_(kRccCr, 0xFEF6FFFFu);    // HSEON, CSSON, PLLON
    r.and_(kRccCr, 0xFFFBFFFFu);    // HSEBYP
    r.and_(kRccCfgr, 0xFF80FFFFu);  // PLLSRC, PLLXTPRE, PLLMUL, USBPRE
    r.wr(kRccCir, 0x009F0000u);
    r.or_(kRccCr, HSEON);
    run.hseon_at = r.scheduler.now();
    uint32_t status;
    do {
        status = r.rd(kRccCr) & HSERDY;
        ++run.hse_polls;
        run.hse_seen_at = r.scheduler.now();
    } while (status == 0 && run.hse_polls != 1280);
    run.hse_ready = (r.rd(kRccCr) & HSERDY) != 0;
    if (!run.hse_ready) return run;
    r.or_(kFlashAcr, 0x10);
    r.and_(kFlashAcr, ~3u);
    r.or_(kFlashAcr, 0x2);
    r.or_(kRccCfgr, 0x0);    // HCLK = SYSCLK
    r.or_(kRccCfgr, 0x0);    // PCLK2 = HCLK
    r.or_(kRccCfgr, 0x400);  // PCLK1 = HCLK / 2
    r.and_(kRccCfgr, ~0x003F0000u);
    r.or_(kRccCfgr, PLLSRC_HSE | pllmul(9));
    r.or_(kRccCr, PLLON);
    EXPECT_GT(r.poll(kRccCr, PLLRDY, PLLRDY), 0);
    r.and_(kRccCfgr, ~3u);
    r.or_(kRccCfgr, 2);
    EXPECT_GT(r.poll(kRccCfgr, SWS_MASK, SWS_PLL), 0);
    return run;
}

// Exact rates in hertz (the fractions below are exact in a double).
void expect_clocks(const Clocks& c, double sys, double hclk, double p1, double p2, double tim1, double tim2) {
    EXPECT_EQ(c.sysclk.hz_exact(), sys);
    EXPECT_EQ(c.hclk.hz_exact(), hclk);
    EXPECT_EQ(c.pclk1.hz_exact(), p1);
    EXPECT_EQ(c.pclk2.hz_exact(), p2);
    EXPECT_EQ(c.tim_pclk1.hz_exact(), tim1);
    EXPECT_EQ(c.tim_pclk2.hz_exact(), tim2);
    EXPECT_EQ(c.systick_ref.hz_exact(), hclk / 8);
}

TEST(Rcc, ResetValues) {
    Rig r;
    EXPECT_EQ(r.r(CR), 0x00000083u);
    EXPECT_EQ(r.r(CFGR), 0u);
    EXPECT_EQ(r.r(CIR), 0u);
    EXPECT_EQ(r.r(AHBENR), 0x14u);
    EXPECT_EQ(r.r(APB2ENR), 0u);
    EXPECT_EQ(r.r(APB1ENR), 0u);
    EXPECT_EQ(r.r(CSR), Rcc::kCsrPowerOnReset | Rcc::kCsrPinReset);
    expect_clocks(r.rcc.clocks(), 8000000, 8000000, 8000000, 8000000, 8000000, 8000000);
    EXPECT_EQ(r.rcc.clocks().systick_ref.hz(), 1000000u);
    // Byte access to the HSITRIM/HSIRDY byte.
    EXPECT_EQ(r.rcc.read(CR, 1), 0x83u);
    // Past CSR nothing is implemented on this device: reported, reads zero.
    EXPECT_EQ(r.bus.read(Rcc::kBase + 0x28, 4), 0u);
    ASSERT_EQ(r.diagnostics.unmodelled().size(), 1u);
    EXPECT_EQ(r.diagnostics.unmodelled()[0].address, Rcc::kBase + 0x28);
    EXPECT_EQ(r.bus.peek(Rcc::kBase + 0x28), 0u);  // a peek reports nothing
    EXPECT_EQ(r.diagnostics.unmodelled().size(), 1u);
    EXPECT_EQ(r.bus.peek(Rcc::kBase + CR), 0x83u);
}

// Word writes of CR and CFGR, SystemInit's, take their own path: read-only and reserved bits
// stay as they are, and unmodelled or reserved bits are reported as by the general one.
TEST(Rcc, WordWritesOfCrAndCfgrKeepTheirFieldRules) {
    constexpr uint32_t CSSON = 1u << 19;
    using Kind = AccessReport::Kind;
    struct Case {
        const char* what;
        uint32_t offset;
        uint32_t value;
        uint32_t cr, cfgr;  // as read after the write
        std::vector<std::pair<Kind, std::string>> reports;
    };
    const Case cases[] = {
        {"CR ready flags are read-only", CR, HSION | (16u << 3) | HSEON | HSERDY | PLLRDY, 0x00010083u, 0u, {}},
        {"HSITRIM taken, CSSON reported", CR, HSION | (5u << 3) | CSSON, 0x0008002Bu, 0u,
         {{Kind::Unmodelled, "RCC CR.CSSON"}}},
        {"CR reserved bits reported, not stored", CR, 0x80000083u, 0x00000083u, 0u,
         {{Kind::Reserved, "RCC CR reserved bits 0x80000000"}}},
        {"SWS is read-only", CFGR, 0x0000000Du, 0x00000083u, 0x00000001u, {}},
        {"CFGR reserved bits reported, not stored", CFGR, (4u << 8) | 0x08000000u, 0x00000083u, 4u << 8,
         {{Kind::Reserved, "RCC CFGR reserved bits 0x08000000"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.w(c.offset, c.value);
        EXPECT_EQ(r.r(CR), c.cr);
        EXPECT_EQ(r.r(CFGR), c.cfgr);
        const auto& got = r.diagnostics.reports();
        ASSERT_EQ(got.size(), c.reports.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.reports[i].first);
            EXPECT_EQ(got[i].detail, c.reports[i].second);
        }
    }
}

TEST(Rcc, SystemInitWithCrystalGives72MHz) {
    Rig r;
    const SystemInitRun run = system_init(r);
    ASSERT_TRUE(run.hse_ready);
    expect_clocks(r.rcc.clocks(), 72000000, 72000000, 36000000, 72000000, 72000000, 72000000);
    EXPECT_EQ(r.rcc.clocks().systick_ref.hz(), 9000000u);
    EXPECT_EQ(r.sws(), SWS_PLL);
    EXPECT_EQ(r.r(CR) & (HSION | HSIRDY | HSEON | HSERDY | PLLON | PLLRDY),
              HSION | HSIRDY | HSEON | HSERDY | PLLON | PLLRDY);
    EXPECT_EQ(r.flash.acr(), 0x32u);
    // The HSERDY poll is counted, so it is never skipped: it ends at the first read after the
    // crystal's start-up, each poll one access of 4 HSI cycles.
    const Ticks ready_at = run.hseon_at + CrystalConfig{}.startup;
    EXPECT_GE(run.hse_seen_at, ready_at);
    EXPECT_LE(run.hse_seen_at, ready_at + cycles_to_ticks(4, 8000000));
    const uint64_t whole_polls = CrystalConfig{}.startup / cycles_to_ticks(4, 8000000);
    EXPECT_NEAR(run.hse_polls, static_cast<double>(whole_polls), 2);
    // PCLK1 / 2 on HSI, then the switch to the PLL: two changes of frequency, nothing else.
    ASSERT_EQ(r.history.size(), 2u);
    EXPECT_EQ(r.history[0].pclk1.hz(), 4000000u);
    EXPECT_EQ(r.history[1].sysclk.hz(), 72000000u);
    EXPECT_EQ(r.cpu.hclk(), ClockRate(72000000));
}

TEST(Rcc, SystemInitWithoutCrystalStaysOnHsi) {
    Rig r(CrystalConfig{.present = false});
    const Ticks start = r.scheduler.now();
    const SystemInitRun run = system_init(r);
    EXPECT_FALSE(run.hse_ready);
    // A crystal that never starts: every one of the 1280 polls runs and costs its time.
    EXPECT_EQ(run.hse_polls, 1280);
    EXPECT_GE(run.hse_seen_at - start, 1280 * cycles_to_ticks(4, 8000000));
    EXPECT_EQ(r.rcc.stable_until(CR), Peripheral::kNoSkip);
    expect_clocks(r.rcc.clocks(), 8000000, 8000000, 8000000, 8000000, 8000000, 8000000);
    EXPECT_EQ(r.sws(), SWS_HSI);
    EXPECT_EQ(r.r(CR) & (HSEON | HSERDY | PLLON | PLLRDY), HSEON);  // HSE left on
    EXPECT_EQ(r.flash.acr(), 0x30u);                                 // flash untouched
    EXPECT_TRUE(r.history.empty());
    // Much later the HSE is still not ready.
    r.run_to(r.scheduler.now() + seconds(1));
    EXPECT_EQ(r.r(CR) & HSERDY, 0u);
}

TEST(Rcc, SecondSystemInitGoesBackToHsiAndAgainToPll) {
    Rig r;
    ASSERT_TRUE(system_init(r).hse_ready);
    r.history.clear();
    const SystemInitRun second = system_init(r);
    ASSERT_TRUE(second.hse_ready);
    // The reset part switches to HSI at once (stopping HSE and PLL), then the PLL comes back.
    ASSERT_EQ(r.history.size(), 3u);
    expect_clocks(r.history[0], 8000000, 8000000, 8000000, 8000000, 8000000, 8000000);
    EXPECT_EQ(r.history[1].pclk1.hz(), 4000000u);
    expect_clocks(r.history[2], 72000000, 72000000, 36000000, 72000000, 72000000, 72000000);
    // HSE was stopped, so it took its full start-up again.
    EXPECT_GE(second.hse_seen_at, second.hseon_at + CrystalConfig{}.startup);
    EXPECT_EQ(r.sws(), SWS_PLL);
}

TEST(Rcc, HseReadyExactlyAtStartupTime) {
    const Ticks startup = micros(1500);
    Rig r(CrystalConfig{.present = true, .hz = 8000000, .startup = startup});
    const Ticks t0 = 1000;
    r.run_to(t0);
    r.w(CR, r.r(CR) | HSEON);
    EXPECT_EQ(r.rcc.stable_until(CR), Peripheral::kNoSkip) << "a counted poll must run every iteration";
    r.run_to(t0 + startup - 1);
    EXPECT_EQ(r.r(CR) & HSERDY, 0u);
    r.run_to(t0 + startup);
    EXPECT_EQ(r.r(CR) & HSERDY, HSERDY);
    EXPECT_EQ(r.rcc.stable_until(CR), kNever);

    // Off clears HSERDY at once; on again starts a fresh start-up.
    r.w(CR, r.r(CR) & ~HSEON);
    EXPECT_EQ(r.r(CR) & (HSEON | HSERDY), 0u);
    const Ticks t1 = t0 + startup + micros(10);
    r.run_to(t1);
    r.w(CR, r.r(CR) | HSEON);
    r.run_to(t1 + startup - 1);
    EXPECT_EQ(r.r(CR) & HSERDY, 0u);
    r.run_to(t1 + startup);
    EXPECT_EQ(r.r(CR) & HSERDY, HSERDY);
}

TEST(Rcc, PllLocksAfterItsInputIsStable) {
    const Ticks hse_startup = CrystalConfig{}.startup;
    Rig r;
    // PLL on HSE while the crystal is still starting: the lock time counts from HSERDY.
    r.w(CR, r.r(CR) | HSEON);
    r.w(CFGR, PLLSRC_HSE | pllmul(9));
    r.run_to(micros(10));
    r.w(CR, r.r(CR) | PLLON);
    EXPECT_EQ(r.rcc.stable_until(CR), Peripheral::kNoSkip) << "HSE still starting";
    r.run_to(hse_startup);
    EXPECT_EQ(r.rcc.stable_until(CR), hse_startup + Rcc::kPllLock);
    r.run_to(hse_startup + Rcc::kPllLock - 1);
    EXPECT_EQ(r.r(CR) & PLLRDY, 0u);
    r.run_to(hse_startup + Rcc::kPllLock);
    EXPECT_EQ(r.r(CR) & PLLRDY, PLLRDY);
    // Stopping its input unlocks it (allowed: the PLL is not the system clock).
    r.w(CR, r.r(CR) & ~HSEON);
    EXPECT_EQ(r.r(CR) & (PLLON | PLLRDY), PLLON);

    // PLL on HSI / 2, whose input is already running.
    Rig h;
    h.run_to(micros(3));
    h.w(CR, h.r(CR) | PLLON);
    h.run_to(micros(3) + Rcc::kPllLock - 1);
    EXPECT_EQ(h.r(CR) & PLLRDY, 0u);
    h.run_to(micros(3) + Rcc::kPllLock);
    EXPECT_EQ(h.r(CR) & PLLRDY, PLLRDY);
}

TEST(Rcc, PllOnAnInputThatNeverRunsIsNeverSkipped) {
    Rig r(CrystalConfig{.present = false});
    r.w(CR, r.r(CR) | HSEON);
    r.w(CFGR, PLLSRC_HSE | pllmul(9));
    r.w(CR, r.r(CR) | PLLON);
    r.run_to(millis(50));
    EXPECT_EQ(r.r(CR) & (HSERDY | PLLRDY), 0u);
    EXPECT_EQ(r.rcc.stable_until(CR), Peripheral::kNoSkip);
    // HSE off: only the PLL is left waiting, for an input that is off.
    r.w(CR, r.r(CR) & ~HSEON);
    EXPECT_EQ(r.rcc.stable_until(CR), Peripheral::kNoSkip);
    r.w(CR, r.r(CR) & ~PLLON);
    EXPECT_EQ(r.rcc.stable_until(CR), kNever);
}

TEST(Rcc, PllFrequencyFromItsConfiguration) {
    struct Case {
        uint32_t cfgr;
        uint64_t sysclk;
    };
    const Case cases[] = {
        {PLLSRC_HSE | pllmul(9), 72000000},
        {PLLSRC_HSE | PLLXTPRE | pllmul(9), 36000000},
        // cppcheck-suppress badBitmaskCheck ; x2 is PLLMUL code 0: the row names the factor it tests
        {PLLSRC_HSE | pllmul(2), 16000000},
        {pllmul(16), 64000000},                 // HSI / 2 x 16
        {pllmul(12), 48000000},                 // HSI / 2 x 12
        {PLLSRC_HSE | (15u << 18), 128000000},  // PLLMUL 1111 is x16 too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "CFGR 0x" << std::hex << c.cfgr);
        Rig r;
        r.w(CR, r.r(CR) | HSEON);
        r.w(CFGR, c.cfgr);
        r.w(CR, r.r(CR) | PLLON);
        r.run_to(millis(1));
        ASSERT_EQ(r.r(CR) & PLLRDY, PLLRDY);
        r.w(CFGR, c.cfgr | 2);
        EXPECT_EQ(r.sws(), SWS_PLL);
        EXPECT_EQ(r.rcc.clocks().sysclk.hz(), c.sysclk);
    }
}

TEST(Rcc, AnHclkOfNoWholeTicksPerCycleCostsTheCoreItsExactTime) {
    // HSI / 2 x 7: 28 MHz, 41 1/7 ticks a cycle. 7000 accesses of 4 cycles are 1 ms exactly.
    Rig r;
    r.w(CFGR, pllmul(7));
    r.w(CR, r.r(CR) | PLLON);
    r.run_to(millis(1));
    r.w(CFGR, r.r(CFGR) | 2);
    ASSERT_EQ(r.cpu.hclk(), ClockRate(28000000));
    const Ticks t0 = r.scheduler.now();
    for (int i = 0; i < 7000; ++i) r.wr(0x20000000u, 0);
    EXPECT_EQ(r.scheduler.now() - t0, millis(1));
}

TEST(Rcc, SwitchToAnUnreadySourceWaitsForIt) {
    Rig r;
    // PLL off: SW says PLL, SWS stays on HSI and nothing changes.
    r.w(CFGR, PLLSRC_HSE | pllmul(9) | 2);
    EXPECT_EQ(r.r(CFGR) & 3u, 2u);
    EXPECT_EQ(r.sws(), SWS_HSI);
    r.run_to(millis(5));
    EXPECT_EQ(r.sws(), SWS_HSI);
    EXPECT_TRUE(r.history.empty());
    EXPECT_EQ(r.rcc.stable_until(CFGR), kNever);

    // The switch completes the moment the selected source is ready.
    const Ticks t = millis(5);
    r.w(CR, r.r(CR) | HSEON | PLLON);
    const Ticks locked = t + CrystalConfig{}.startup + Rcc::kPllLock;
    r.run_to(locked - 1);
    EXPECT_EQ(r.sws(), SWS_HSI);
    r.run_to(locked + millis(1));
    EXPECT_EQ(r.sws(), SWS_PLL);
    ASSERT_EQ(r.change_times.size(), 1u);
    EXPECT_EQ(r.change_times[0], locked);
    EXPECT_EQ(r.rcc.clocks().sysclk.hz(), 72000000u);
}

TEST(Rcc, SwitchNeverHappensWithoutCrystalOrToTheForbiddenCode) {
    Rig r(CrystalConfig{.present = false});
    r.w(CR, r.r(CR) | HSEON);
    r.w(CFGR, 1);  // HSE
    r.run_to(seconds(1));
    EXPECT_EQ(r.sws(), SWS_HSI);
    r.w(CFGR, 3);  // not allowed: selects nothing
    r.run_to(seconds(2));
    EXPECT_EQ(r.sws(), SWS_HSI);
    EXPECT_TRUE(r.history.empty());
    EXPECT_EQ(r.rcc.clocks().sysclk.hz(), 8000000u);
}

TEST(Rcc, OscillatorsInUseCannotBeStopped) {
    Rig r;
    // HSI as system clock.
    r.w(CR, r.r(CR) & ~HSION);
    EXPECT_EQ(r.r(CR) & (HSION | HSIRDY), HSION | HSIRDY);

    // PLL from HSE as system clock: HSE and PLL stay, HSI may stop.
    r.w(CR, r.r(CR) | HSEON);
    r.w(CFGR, PLLSRC_HSE | pllmul(9));
    r.w(CR, r.r(CR) | PLLON);
    r.run_to(millis(1));
    r.w(CFGR, r.r(CFGR) | 2);
    ASSERT_EQ(r.sws(), SWS_PLL);
    r.w(CR, r.r(CR) & ~(HSEON | PLLON | HSION));
    EXPECT_EQ(r.r(CR) & (HSION | HSIRDY | HSEON | HSERDY | PLLON | PLLRDY), HSEON | HSERDY | PLLON | PLLRDY);
    // The PLL configuration is fixed while the PLL runs.
    r.w(CFGR, (r.r(CFGR) & ~0x003F0000u) | pllmul(4));
    EXPECT_EQ(r.r(CFGR) & 0x003F0000u, PLLSRC_HSE | pllmul(9));
    EXPECT_EQ(r.rcc.clocks().sysclk.hz(), 72000000u);
    // HSEBYP cannot be written while HSE is on.
    r.w(CR, r.r(CR) | HSEBYP);
    EXPECT_EQ(r.r(CR) & HSEBYP, 0u);

    // HSI back: after its short start-up it may become the system clock again.
    const Ticks t = r.scheduler.now();
    r.w(CR, r.r(CR) | HSION);
    EXPECT_EQ(r.r(CR) & HSIRDY, 0u);
    r.w(CFGR, r.r(CFGR) & ~3u);
    EXPECT_EQ(r.sws(), SWS_PLL);  // HSI not ready yet: the switch waits
    r.run_to(t + Rcc::kHsiStartup);
    EXPECT_EQ(r.sws(), SWS_HSI);
    r.w(CR, r.r(CR) & ~(HSEON | PLLON));
    EXPECT_EQ(r.r(CR) & (HSEON | PLLON | PLLRDY), 0u);

    // PLL from HSI / 2 as system clock: HSI stays.
    r.w(CFGR, pllmul(16));
    r.w(CR, r.r(CR) | PLLON);
    r.run_to(r.scheduler.now() + millis(1));
    r.w(CFGR, r.r(CFGR) | 2);
    ASSERT_EQ(r.sws(), SWS_PLL);
    r.w(CR, r.r(CR) & ~HSION);
    EXPECT_EQ(r.r(CR) & (HSION | HSIRDY), HSION | HSIRDY);
}

TEST(Rcc, BypassedHseWithACrystalGivesNoClock) {
    Rig r;
    r.w(CR, r.r(CR) | HSEBYP);
    EXPECT_EQ(r.r(CR) & HSEBYP, HSEBYP);
    r.w(CR, r.r(CR) | HSEON);
    r.run_to(millis(10));
    EXPECT_EQ(r.r(CR) & HSERDY, 0u);
    EXPECT_EQ(r.rcc.stable_until(CR), Peripheral::kNoSkip);
}

TEST(Rcc, BusPrescalers) {
    struct Case {
        uint32_t hpre, ppre1, ppre2;
        double hclk, pclk1, pclk2, tim1, tim2;
    };
    const Case cases[] = {
        {0x0, 0, 0, 8000000, 8000000, 8000000, 8000000, 8000000},
        {0x7, 3, 3, 8000000, 8000000, 8000000, 8000000, 8000000},  // 0xxx: not divided
        {0x8, 4, 5, 4000000, 2000000, 1000000, 4000000, 2000000},
        {0x9, 6, 7, 2000000, 250000, 125000, 500000, 250000},
        {0xA, 0, 4, 1000000, 1000000, 500000, 1000000, 1000000},
        {0xB, 0, 0, 500000, 500000, 500000, 500000, 500000},
        {0xC, 0, 0, 125000, 125000, 125000, 125000, 125000},
        {0xD, 0, 0, 62500, 62500, 62500, 62500, 62500},
        {0xE, 0, 0, 31250, 31250, 31250, 31250, 31250},
        {0xF, 7, 0, 15625, 976.5625, 15625, 1953.125, 15625},  // no whole number of hertz
    };
    Rig r;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "HPRE " << c.hpre << " PPRE1 " << c.ppre1 << " PPRE2 " << c.ppre2);
        r.w(CFGR, (c.hpre << 4) | (c.ppre1 << 8) | (c.ppre2 << 11));
        expect_clocks(r.rcc.clocks(), 8000000, c.hclk, c.pclk1, c.pclk2, c.tim1, c.tim2);
    }
}

// Settings the clock tree went through before give their clocks again, and so does each of them
// after an oscillator or the PLL stops or starts (MCO shows whether its source runs).
TEST(Rcc, SettingsSeenAgainGiveTheirClocksAgain) {
    constexpr uint32_t SW_HSE = 1;
    constexpr uint32_t SW_PLL = 2;
    constexpr uint32_t kHclkDiv2 = 0x8u << 4;
    constexpr uint32_t kPclk1Div2 = 4u << 8;
    constexpr uint32_t kPclk2Div4 = 5u << 11;
    constexpr uint32_t kMcoSysclk = 4u << 24;
    constexpr uint32_t kMcoHsi = 5u << 24;
    constexpr uint32_t kMcoHse = 6u << 24;
    constexpr uint32_t kMcoPllHalf = 7u << 24;
    enum Change { Cfgr, PllOff, HseOff, HseOn };
    struct Step {
        Change change;
        uint32_t cfgr;  // written with the PLL's configuration
        uint64_t sysclk, hclk, pclk1, pclk2, mco;
    };
    const Step steps[] = {
        {Cfgr, SW_PLL | kMcoSysclk, 72000000, 72000000, 72000000, 72000000, 72000000},
        {Cfgr, SW_PLL | kHclkDiv2 | kMcoSysclk, 72000000, 36000000, 36000000, 36000000, 72000000},
        {Cfgr, SW_PLL | kPclk1Div2 | kPclk2Div4, 72000000, 72000000, 36000000, 18000000, 0},
        {Cfgr, SW_HSE | kMcoPllHalf, 8000000, 8000000, 8000000, 8000000, 36000000},
        {Cfgr, kMcoHse, 8000000, 8000000, 8000000, 8000000, 8000000},
        {Cfgr, kMcoHsi | kHclkDiv2, 8000000, 4000000, 4000000, 4000000, 8000000},
        {Cfgr, kMcoPllHalf, 8000000, 8000000, 8000000, 8000000, 36000000},
        {PllOff, kMcoPllHalf, 8000000, 8000000, 8000000, 8000000, 0},
        {Cfgr, kMcoHse, 8000000, 8000000, 8000000, 8000000, 8000000},
        {HseOff, kMcoHse, 8000000, 8000000, 8000000, 8000000, 0},
        {HseOn, kMcoHse, 8000000, 8000000, 8000000, 8000000, 8000000},
    };
    Rig r;
    const uint32_t pll = PLLSRC_HSE | pllmul(9);
    for (int pass = 0; pass < 3; ++pass) {
        r.w(CFGR, pll);
        r.w(CR, r.r(CR) | HSEON);
        r.run_for(millis(1));
        r.w(CR, r.r(CR) | PLLON);
        r.run_for(millis(1));
        for (const Step& s : steps) {
            SCOPED_TRACE(testing::Message() << "pass " << pass << ", step " << (&s - steps));
            switch (s.change) {
                case Cfgr: r.w(CFGR, pll | s.cfgr); break;
                case PllOff: r.w(CR, r.r(CR) & ~PLLON); break;
                case HseOff: r.w(CR, r.r(CR) & ~HSEON); break;
                case HseOn: r.w(CR, r.r(CR) | HSEON); break;
            }
            r.run_for(millis(1));
            ASSERT_EQ(r.r(CFGR) & ~SWS_MASK, pll | s.cfgr);
            const Clocks& c = r.rcc.clocks();
            EXPECT_EQ(c.sysclk.hz(), s.sysclk);
            EXPECT_EQ(c.hclk.hz(), s.hclk);
            EXPECT_EQ(c.pclk1.hz(), s.pclk1);
            EXPECT_EQ(c.pclk2.hz(), s.pclk2);
            EXPECT_EQ(c.mco.hz(), s.mco);
        }
        r.w(CFGR, pll);  // on HSI, nothing out
    }
}

TEST(Rcc, ListenersOnlyHearFrequencyChanges) {
    Rig r;
    r.w(CIR, 0x00001F00u);
    r.w(APB2ENR, 0x4005u);
    r.w(APB1ENR, 0x00000802u);
    r.w(AHBENR, 0x15u);
    r.w(CR, (r.r(CR) & ~0xF8u) | (20u << 3));                  // HSITRIM
    r.w(CFGR, (3u << 14) | (1u << 22) | pllmul(9));  // ADCPRE, USBPRE, PLL config
    r.w(CR, r.r(CR) | HSEON);
    r.run_to(millis(1));
    EXPECT_TRUE(r.history.empty());
    r.w(CFGR, r.r(CFGR) | (4u << 8));  // PCLK1 / 2
    ASSERT_EQ(r.history.size(), 1u);
    EXPECT_EQ(r.history[0].pclk1.hz(), 4000000u);
    r.w(CFGR, r.r(CFGR) | (4u << 24));  // MCO: SYSCLK out
    ASSERT_EQ(r.history.size(), 2u);
    EXPECT_EQ(r.history[1].mco.hz(), 8000000u);
    EXPECT_EQ(r.r(APB2ENR), 0x4005u);
    EXPECT_EQ(r.rcc.apb1enr(), 0x802u);
    EXPECT_EQ(r.r(CR) & 0xF8u, 20u << 3);
}

TEST(Rcc, APllConfiguredWhileOffGivesItsNewRateOnceItRuns) {
    // MCO on PLL / 2 while the PLL is off: no clock whatever its configuration, and none of
    // the writes of that configuration is a change; once it locks, the last one is in force.
    Rig r;
    r.w(CFGR, 7u << 24);
    r.w(CFGR, (7u << 24) | PLLSRC_HSE | pllmul(4));
    r.w(CFGR, (7u << 24) | (3u << 14) | PLLSRC_HSE | pllmul(9));
    EXPECT_TRUE(r.history.empty());
    EXPECT_FALSE(r.rcc.clocks().mco.running());
    r.w(CR, r.r(CR) | HSEON | PLLON);
    r.run_to(millis(1));
    ASSERT_EQ(r.r(CR) & PLLRDY, PLLRDY);
    ASSERT_EQ(r.history.size(), 1u);
    EXPECT_EQ(r.history[0].mco.hz(), 36000000u);
    // The switch to the PLL and a prescaler after those writes still take effect.
    r.w(CFGR, r.r(CFGR) | 2u);
    EXPECT_EQ(r.sws(), SWS_PLL);
    EXPECT_EQ(r.rcc.clocks().sysclk.hz(), 72000000u);
    r.w(CFGR, r.r(CFGR) | (1u << 22) | (4u << 8));  // USBPRE with PCLK1 / 2
    EXPECT_EQ(r.rcc.clocks().pclk1.hz(), 36000000u);
}

TEST(Rcc, ReadyFlagsAndInterruptLine) {
    Rig r;
    std::vector<bool> line;
    r.rcc.irq.connect([&line](bool high) { line.push_back(high); });
    constexpr uint32_t HSERDYF = 1u << 3;
    constexpr uint32_t PLLRDYF = 1u << 4;
    constexpr uint32_t HSERDYIE = 1u << 11;
    r.w(CIR, HSERDYIE);
    r.w(CR, r.r(CR) | HSEON | PLLON);  // PLL from HSI / 2, its flag not enabled
    r.run_to(millis(1));
    EXPECT_EQ(r.r(CR) & (HSERDY | PLLRDY), HSERDY | PLLRDY);
    EXPECT_EQ(r.r(CIR), HSERDYIE | HSERDYF);  // no PLLRDYF: its enable is clear
    EXPECT_EQ(line, (std::vector<bool>{true}));
    // SystemInit's clear: flags and enables off, line low.
    r.w(CIR, 0x009F0000u);
    EXPECT_EQ(r.r(CIR), 0u);
    EXPECT_EQ(line, (std::vector<bool>{true, false}));
    // A byte write to the clear lane alone clears just the flag named.
    r.w(CIR, (1u << 12));  // PLLRDYIE
    r.w(CR, r.r(CR) & ~PLLON);
    r.w(CR, r.r(CR) | PLLON);
    r.run_to(r.scheduler.now() + millis(1));
    EXPECT_EQ(r.r(CIR) & PLLRDYF, PLLRDYF);
    r.rcc.write(CIR + 2, 0x10, 1);
    EXPECT_EQ(r.r(CIR), 1u << 12);
}

TEST(Rcc, ResetFlagsAndLsi) {
    Rig r;
    EXPECT_EQ(r.r(CSR), Rcc::kCsrPowerOnReset | Rcc::kCsrPinReset);
    r.w(CSR, RMVF);
    EXPECT_EQ(r.r(CSR), 0u);
    // Each internal reset pulses NRST: PINRSTF comes with its own flag.
    for (uint32_t internal : {Rcc::kCsrSoftwareReset, Rcc::kCsrIwdgReset, Rcc::kCsrWwdgReset}) {
        r.w(CSR, RMVF);
        r.rcc.set_reset_flags(internal);
        EXPECT_EQ(r.r(CSR), internal | Rcc::kCsrPinReset);
    }
    r.w(CSR, RMVF);
    r.rcc.set_reset_flags(Rcc::kCsrIwdgReset);
    r.rcc.set_reset_flags(Rcc::kCsrWwdgReset);
    EXPECT_EQ(r.r(CSR), Rcc::kCsrIwdgReset | Rcc::kCsrWwdgReset | Rcc::kCsrPinReset);
    // A system reset keeps the flags and stops the LSI.
    r.w(CSR, LSION);
    r.rcc.reset();
    EXPECT_EQ(r.r(CSR), Rcc::kCsrIwdgReset | Rcc::kCsrWwdgReset | Rcc::kCsrPinReset);
    // A power-on reset starts the flags afresh.
    r.rcc.set_reset_flags(Rcc::kCsrPowerOnReset | Rcc::kCsrPinReset);
    EXPECT_EQ(r.r(CSR), Rcc::kCsrPowerOnReset | Rcc::kCsrPinReset);

    const Ticks t = micros(7);
    r.run_to(t);
    r.w(CSR, LSION);
    EXPECT_EQ(r.rcc.stable_until(CSR), t + Rcc::kLsiStartup);
    EXPECT_EQ(r.rcc.lsi_ready_time(), t + Rcc::kLsiStartup);
    r.run_to(t + Rcc::kLsiStartup - 1);
    EXPECT_EQ(r.r(CSR) & LSIRDY, 0u);
    r.run_to(t + Rcc::kLsiStartup);
    EXPECT_EQ(r.r(CSR) & (LSION | LSIRDY), LSION | LSIRDY);
    r.w(CSR, 0);
    EXPECT_EQ(r.r(CSR) & (LSION | LSIRDY), 0u);
    EXPECT_FALSE(r.rcc.lsi_running());
    EXPECT_EQ(r.rcc.lsi_ready_time(), kNever);

    // Forced on by the watchdog: software cannot stop it until the next reset.
    const Ticks f = r.scheduler.now();
    r.rcc.force_lsi_on();
    r.run_to(f + Rcc::kLsiStartup);
    EXPECT_EQ(r.r(CSR) & LSIRDY, LSIRDY);
    r.w(CSR, 0);
    EXPECT_TRUE(r.rcc.lsi_running());
    EXPECT_EQ(r.r(CSR) & LSIRDY, LSIRDY);
    EXPECT_EQ(r.rcc.lsi_ready_time(), f + Rcc::kLsiStartup);
    r.rcc.reset();
    EXPECT_FALSE(r.rcc.lsi_running());
    EXPECT_EQ(r.r(CSR) & LSIRDY, 0u);
}

TEST(Rcc, ResetReturnsToHsiAndForgetsStartingOscillators) {
    Rig r;
    ASSERT_TRUE(system_init(r).hse_ready);
    r.w(APB2ENR, 0x4005u);
    r.w(APB2RSTR, 0x4000u);
    r.history.clear();
    r.rcc.reset();
    EXPECT_EQ(r.r(CR), 0x00000083u);
    EXPECT_EQ(r.r(CFGR), 0u);
    EXPECT_EQ(r.r(APB2ENR), 0u);
    EXPECT_EQ(r.r(AHBENR), 0x14u);
    EXPECT_EQ(r.r(APB2RSTR), 0u);
    ASSERT_EQ(r.history.size(), 1u);
    expect_clocks(r.history[0], 8000000, 8000000, 8000000, 8000000, 8000000, 8000000);

    // An HSE start-up in progress at the reset never completes.
    r.w(CR, r.r(CR) | HSEON);
    r.rcc.reset();
    r.run_to(r.scheduler.now() + millis(10));
    EXPECT_EQ(r.r(CR), 0x00000083u);
}

}  // namespace
