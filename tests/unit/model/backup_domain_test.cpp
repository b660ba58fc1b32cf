// The backup domain's control register RCC_BDCR: write-protected until PWR_CR DBP is set, kept
// across every system reset, cleared only by a power-on reset or BDRST.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "board/board.h"
#include "support/fake_image.h"

namespace {

using test_support::fw_read;
using test_support::fw_write;
using Kind = sim::AccessReport::Kind;

constexpr uint32_t kBdcr = 0x40021020, kApb1rstr = 0x40021010, kApb1enr = 0x4002101C, kCsr = 0x40021024;
constexpr uint32_t kPwrCr = 0x40007000, kAircr = 0xE000ED0C, kIwdgKr = 0x40003000, kWwdgCr = 0x40002C00;
constexpr uint32_t kPwrEn = 1u << 28, kDbp = 1u << 8;
constexpr uint32_t kLseOn = 1u << 0, kRtcSelLsi = 2u << 8, kRtcEn = 1u << 15, kBdrst = 1u << 16;
// Works out to 0x8201, with bits set in both the low byte and the next one, so a lost word write
// or byte write shows up in a read back.
constexpr uint32_t kRtcOnLsi = kLseOn | kRtcSelLsi | kRtcEn;

// Keeps the order of the reports, so a test can match them one by one against its sequence of
// writes.
std::vector<Kind> kinds(sim::Board& board) {
    std::vector<Kind> out;
    for (const auto& r : board.diagnostics().reports()) out.push_back(r.kind);
    return out;
}

// Runs inside board.call. The clock enable must come first, because a PWR_CR write with PWR
// unclocked is dropped and DBP stays 0. Both writes replace the whole register, so other APB1
// clock enables are lost.
void open_backup_domain() {
    fw_write(kApb1enr, kPwrEn);
    fw_write(kPwrCr, kDbp);
}

TEST(BackupDomain, BdcrTakesWritesOnlyWhileDbpIsSet) {
    test_support::FakeImage fake;
    sim::Board board(fake.image());
    ASSERT_TRUE(board.call([] {
        // After reset: protected, and PWR itself unclocked, so DBP cannot be set either.
        fw_write(kBdcr, kRtcOnLsi);
        EXPECT_EQ(fw_read(kBdcr), 0u);
        fw_write(kPwrCr, kDbp);
        fw_write(kBdcr, kRtcOnLsi);
        EXPECT_EQ(fw_read(kBdcr), 0u);

        open_backup_domain();
        fw_write(kBdcr, kRtcOnLsi);
        EXPECT_EQ(fw_read(kBdcr), kRtcOnLsi) << "LSERDY stays 0: no LSE crystal is fitted";

        // DBP cleared again: the backup bits keep, a byte write to them too.
        fw_write(kPwrCr, 0);
        fw_write(kBdcr, 0);
        // Offset 1 is the lane of bits 15:8, which holds RTCSEL and RTCEN.
        test_support::fw_write8(kBdcr + 1, 0);
        EXPECT_EQ(fw_read(kBdcr), kRtcOnLsi);
        // A write that changes nothing protected is no report.
        fw_write(kBdcr, kRtcOnLsi);
    }));
    // In order: BDCR while protected, PWR_CR without its clock, BDCR again, then the word and byte
    // writes of 0 after DBP is cleared. The last write repeats 0x8201 and adds nothing.
    EXPECT_EQ(kinds(board), (std::vector<Kind>{Kind::WriteProtected, Kind::ClockOff, Kind::WriteProtected,
                                               Kind::WriteProtected, Kind::WriteProtected}));
    EXPECT_NE(board.diagnostics().reports()[0].describe().find("BDCR"), std::string::npos)
        << board.diagnostics().reports()[0].describe();
}

TEST(BackupDomain, BdrstClearsTheDomainWithoutDbpAndHoldsItWhileSet) {
    test_support::FakeImage fake;
    sim::Board board(fake.image());
    ASSERT_TRUE(board.call([] {
        open_backup_domain();
        fw_write(kBdcr, kRtcOnLsi);
        fw_write(kPwrCr, 0);
        fw_write(kBdcr, kRtcOnLsi | kBdrst);
        EXPECT_EQ(fw_read(kBdcr), kBdrst);
        fw_write(kPwrCr, kDbp);
        // DBP is set again first, so only BDRST can be what keeps these bits at 0.
        fw_write(kBdcr, kRtcOnLsi | kBdrst);
        EXPECT_EQ(fw_read(kBdcr), kBdrst) << "held in reset";
        // One write both releases the reset and sets the bits.
        fw_write(kBdcr, kRtcOnLsi);
        EXPECT_EQ(fw_read(kBdcr), kRtcOnLsi);
    }));
    EXPECT_TRUE(board.diagnostics().reports().empty());
}

TEST(BackupDomain, SystemResetsKeepBdcrAndProtectItAgain) {
    struct Case {
        const char* reset;
        std::function<void()> cause;  // does not return: the device resets
        // Zero also marks the case that resets only the PWR block and lets the call return.
        uint32_t csr_flag;
    };
    // The window watchdog starts at 0x3F, with bit 6 already clear, which resets at once. The
    // independent one is never reloaded, so the loop spins until it expires.
    const Case cases[] = {
        {"SYSRESETREQ", [] { fw_write(kAircr, 0x05FA0004u); }, sim::Rcc::kCsrSoftwareReset},
        {"IWDG", [] { fw_write(kIwdgKr, 0xCCCC); for (;;) fw_read(kBdcr); }, sim::Rcc::kCsrIwdgReset},
        {"WWDG", [] { fw_write(kApb1enr, 1u << 11); fw_write(kWwdgCr, 0x80u | 0x3Fu); }, sim::Rcc::kCsrWwdgReset},
        {"PWRRST", [] { fw_write(kApb1rstr, kPwrEn); fw_write(kApb1rstr, 0); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reset);
        // A new board for each case keeps the reset count and the CSR flags from carrying over.
        test_support::FakeImage fake;
        sim::Board board(fake.image());
        ASSERT_TRUE(board.call([] {
            open_backup_domain();
            fw_write(kBdcr, kRtcOnLsi);
        }));
        const bool device_reset = c.csr_flag != 0;
        EXPECT_EQ(board.call(c.cause), !device_reset);
        EXPECT_EQ(board.device_resets(), device_reset ? 1u : 0u);
        ASSERT_TRUE(board.call([&] {
            EXPECT_EQ(fw_read(kCsr) & c.csr_flag, c.csr_flag);
            EXPECT_EQ(fw_read(kBdcr), kRtcOnLsi);
            // A device reset also clears APB1ENR, so PWR needs its clock back before PWR_CR is
            // read.
            fw_write(kApb1enr, kPwrEn);
            EXPECT_EQ(fw_read(kPwrCr), 0u) << "DBP is back at its reset value";
            fw_write(kBdcr, 0);
            EXPECT_EQ(fw_read(kBdcr), kRtcOnLsi);
        }));
    }
}

TEST(BackupDomain, PowerOnResetClearsIt) {
    test_support::FakeImage fake;
    sim::Board board(fake.image());
    ASSERT_TRUE(board.call([] {
        open_backup_domain();
        fw_write(kBdcr, kRtcOnLsi);
    }));
    board.run(sim::millis(1));
    // peek takes an offset into the RCC block, here 0x20, and works outside board.call.
    EXPECT_EQ(board.rcc().peek(kBdcr - sim::Rcc::kBase), 0u);
}

}  // namespace
