// The real board image booted under QEMU's Cortex-M3 STM32 board model.
//
// QEMU models the core (NVIC, SysTick, SCB) and USART1 but not RCC, the flash interface, GPIO,
// AFIO, EXTI or the timers: those read 0 and every access to them is logged with `-d unimp`
// ("<device>: unimplemented device write (size S, offset 0xO, value 0xV)"). So the clock set-up
// takes its no-crystal path, and the log shows the image's own register writes in program order.
// With -icount, virtual time advances with the instructions executed, independent of the host's
// speed; the tests assert on order and values only, and stop QEMU once it has shown enough.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "target/elf_file.h"
#include "target/qemu_support.h"

namespace {

namespace fs = std::filesystem;
using target::Child;
using target::find_program;
using target::qemu_command;
using target::QemuReaper;
using target::read_file;
using target::TempDir;

constexpr uint32_t kRamBase = 0x20000000;
constexpr uint32_t kRamSize = 20 * 1024;

// One logged access to a device QEMU does not model.
struct Access {
    std::string device;
    bool write = false;
    uint32_t size = 0;
    uint32_t offset = 0;
    uint32_t value = 0;
};

std::vector<Access> parse_unimp_log(const std::string& text) {
    static const std::regex line(R"(^(.+): unimplemented device (read|write) +\(size (\d+), )"
                                 R"(offset 0x([0-9a-fA-F]+)(, value 0x([0-9a-fA-F]+))?\)$)");
    std::vector<Access> accesses;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        Access a;
        a.device = m[1];
        a.write = m[2] == "write";
        a.size = static_cast<uint32_t>(std::stoul(m[3]));
        a.offset = static_cast<uint32_t>(std::stoul(m[4], nullptr, 16));
        if (m[6].matched) a.value = static_cast<uint32_t>(std::stoul(m[6], nullptr, 16));
        accesses.push_back(a);
    }
    return accesses;
}

// Device names and register offsets as QEMU's board model reports them.
constexpr const char* kRcc = "RCC";
constexpr const char* kTim3 = "timer[3]";
constexpr uint32_t kRccCr = 0x00, kRccCfgr = 0x04, kRccCir = 0x08;
constexpr uint32_t kRccCrHseOn = 1u << 16, kRccCrPllOn = 1u << 24, kRccCfgrSwMask = 3u, kRccCfgrSwPll = 2u;
constexpr uint32_t kTimCr1 = 0x00, kTimEgr = 0x14, kTimCcmr1 = 0x18, kTimCcer = 0x20, kTimPsc = 0x28, kTimArr = 0x2C,
                   kTimCcr2 = 0x38;

constexpr std::array<uint32_t, 6> kSweep = {5, 10, 15, 20, 15, 10};
// Two full cycles and the wrap back to the first value.
constexpr size_t kSweepWritesWanted = 13;

bool is_write(const Access& a, const std::string& device, uint32_t offset) {
    return a.write && a.device == device && a.offset == offset;
}

// Index of the first access at or after `from` that satisfies `match`, or npos.
size_t find_access(const std::vector<Access>& log, size_t from, const std::function<bool(const Access&)>& match) {
    for (size_t i = from; i < log.size(); ++i)
        if (match(log[i])) return i;
    return std::string::npos;
}

// The write of CCER that turns channel 2 on ends PWM_Init's channel set-up; the CCR2 writes
// behind it are the sweep's.
size_t channel_on_index(const std::vector<Access>& log) {
    return find_access(log, 0, [](const Access& a) { return is_write(a, kTim3, kTimCcer) && (a.value & 0x10); });
}

std::vector<uint32_t> sweep_writes(const std::vector<Access>& log) {
    std::vector<uint32_t> values;
    const size_t on = channel_on_index(log);
    if (on == std::string::npos) return values;
    for (size_t i = on + 1; i < log.size(); ++i)
        if (is_write(log[i], kTim3, kTimCcr2)) values.push_back(log[i].value);
    return values;
}

class QemuBoot : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qemu_ = find_program("qemu-system-arm");
        if (!qemu_) return;
        const TempDir dir("qemu-boot");
        const fs::path log_path = dir / "unimp.log";
        Child qemu(qemu_command(*qemu_, "servo.elf", "null", {"-d", "unimp", "-D", log_path.string()}), dir / "qemu.out");
        ASSERT_TRUE(qemu.started());
        const bool ended =
            qemu.wait([&] { return sweep_writes(parse_unimp_log(read_file(log_path))).size() >= kSweepWritesWanted; },
                      std::chrono::seconds(120));
        qemu.stop();
        log_ = parse_unimp_log(read_file(log_path));
        console_ = read_file(dir / "qemu.out");
        if (ended) console_ = "QEMU ended by itself: " + console_;
    }

    void SetUp() override {
        if (!qemu_) GTEST_SKIP() << "qemu-system-arm is not installed";
        ASSERT_FALSE(log_.empty()) << "no unimplemented-device accesses logged; QEMU said: " << console_;
    }

    static inline std::optional<std::string> qemu_;
    static inline std::vector<Access> log_;
    static inline std::string console_;
};

// Without a crystal (RCC reads 0) each SystemInit polls HSERDY 1280 times, reads it once more,
// and stays on HSI: it never switches the PLL on, so it cannot hang waiting for PLLRDY.
TEST_F(QemuBoot, ClockSetUpFallsBackToHsiWithoutTheCrystal) {
    const size_t first_timer = find_access(log_, 0, [](const Access& a) { return a.device == kTim3; });
    ASSERT_NE(first_timer, std::string::npos) << "the image never reached PWM_Init";

    std::vector<size_t> runs;  // a run starts with the reset of the clock interrupt register
    for (size_t i = 0; i < first_timer; ++i)
        if (is_write(log_[i], kRcc, kRccCir) && log_[i].value == 0x009F0000) runs.push_back(i);
    ASSERT_EQ(runs.size(), 2u) << "SystemInit runs on the reset path and first thing in main";

    for (size_t run : runs) {
        SCOPED_TRACE("SystemInit run at log line " + std::to_string(run));
        const size_t hse_on = find_access(
            log_, run, [](const Access& a) { return is_write(a, kRcc, kRccCr) && (a.value & kRccCrHseOn); });
        ASSERT_NE(hse_on, std::string::npos);
        size_t polls = 0;
        size_t i = hse_on + 1;
        for (; i < log_.size(); ++i, ++polls) {
            const Access& a = log_[i];
            if (a.write || a.device != kRcc || a.offset != kRccCr) break;
        }
        // A read directly followed by a write of CR is the next read-modify-write, not a poll.
        if (i < log_.size() && is_write(log_[i], kRcc, kRccCr)) --polls;
        EXPECT_EQ(polls, 1281u) << "1280 polls of HSERDY and the final check";
    }
    for (const Access& a : log_) {
        if (!a.write || a.device != kRcc) continue;
        EXPECT_FALSE(a.offset == kRccCr && (a.value & kRccCrPllOn)) << "PLL switched on";
        EXPECT_FALSE(a.offset == kRccCfgr && (a.value & kRccCfgrSwMask) == kRccCfgrSwPll) << "PLL selected";
    }
}

TEST_F(QemuBoot, PwmInitProgramsTim3BeforeTheSweep) {
    auto first_write = [&](uint32_t offset, const std::function<bool(uint32_t)>& value_ok) {
        return find_access(log_, 0, [&](const Access& a) { return is_write(a, kTim3, offset) && value_ok(a.value); });
    };
    const size_t arr = first_write(kTimArr, [](uint32_t v) { return v == 500; });
    const size_t psc = first_write(kTimPsc, [](uint32_t v) { return v == 2500; });
    const size_t ug = first_write(kTimEgr, [](uint32_t v) { return v & 1u; });
    // OC2M = 111 (PWM mode 2), CC2S = 00 (output); the other bits read back as 0 here.
    const size_t ccmr1 = first_write(kTimCcmr1, [](uint32_t v) { return v == 0x7000; });
    // CC2P (active low) and CC2E (output on).
    const size_t ccer = first_write(kTimCcer, [](uint32_t v) { return v == 0x0030; });
    const size_t cen = first_write(kTimCr1, [](uint32_t v) { return v & 1u; });
    for (size_t at : {arr, psc, ug, ccmr1, ccer, cen}) ASSERT_NE(at, std::string::npos);

    EXPECT_LT(arr, ug);
    EXPECT_LT(psc, ug);
    EXPECT_LT(ug, ccmr1);
    EXPECT_LT(ccmr1, ccer);
    EXPECT_LT(ccer, cen);
    EXPECT_EQ(channel_on_index(log_), ccer);

    // After the counter starts, main touches nothing of TIM3 but the compare value.
    for (size_t i = cen + 1; i < log_.size(); ++i) {
        if (log_[i].device != kTim3) continue;
        EXPECT_TRUE(is_write(log_[i], kTim3, kTimCcr2)) << "offset " << log_[i].offset;
        EXPECT_EQ(log_[i].size, 2u);
    }
}

TEST_F(QemuBoot, SweepWritesTheCompareValuesInOrderAndWraps) {
    const std::vector<uint32_t> values = sweep_writes(log_);
    ASSERT_GE(values.size(), kSweepWritesWanted);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], kSweep[i % kSweep.size()]) << "write " << i;
}

// The servo image and every other application image of the board build: they share the start-up.
std::vector<std::string> board_images() {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(SERVO_BOARD_DIR, ignored))
        if (entry.path().extension() == ".elf" && entry.path().filename() != "servo.elf")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    names.insert(names.begin(), "servo.elf");
    return names;
}

class QemuDebug : public ::testing::TestWithParam<std::string> {};

// Under the debugger: RAM is filled with a pattern before the first instruction; at main's first
// instruction the initialised variables must hold their load image, everything from them to the top
// of the stack must be zero (and nothing above it touched), the stack pointer must be the table's
// initial value and the vector table offset must point at flash.
TEST_P(QemuDebug, MainStartsOnInitialisedRamWithTheInitialStack) {
    const std::string image = GetParam();
    const auto qemu = find_program("qemu-system-arm");
    if (!qemu) GTEST_SKIP() << "qemu-system-arm is not installed";
    const auto gdb = find_program("gdb-multiarch");
    ASSERT_TRUE(gdb) << "gdb-multiarch is needed to inspect the booted image";

    const target::ElfFile elf(target::board_file(image));
    const target::Section* data = elf.section(".data");
    const auto main_sym = elf.symbol("main");
    const auto reset = elf.symbol("Reset_Handler");
    ASSERT_TRUE(data && main_sym && reset);
    const uint32_t initial_sp = elf.word_at(0x08000000);
    const uint32_t fill_end = std::min(initial_sp + 256, kRamBase + kRamSize);
    constexpr uint32_t kPattern = 0xA5C3A5C3;

    const TempDir dir("qemu-gdb");
    const fs::path ram = dir / "ram.bin";
    // gdb starts QEMU behind a pipe, outside the session's process group; the pid file lets the
    // test stop it should the session be cut short.
    const fs::path pidfile = dir / "qemu.pid";
    const QemuReaper reaper(pidfile);
    std::string qemu_line;
    for (const std::string& arg : qemu_command(*qemu, image, "null", {"-gdb", "stdio", "-S", "-pidfile", pidfile.string()}))
        qemu_line += " " + arg;
    std::ofstream script(dir / "boot.gdb");
    script << "set pagination off\nset confirm off\n"
           << "target remote | exec" << qemu_line << "\n"
           << "printf \"RESET pc=%x sp=%x\\n\", $pc, $sp\n"
           << "set $a = " << kRamBase << "\n"
           << "while $a < " << fill_end << "\n"
           << "  set *(unsigned int *)$a = " << kPattern << "\n"
           << "  set $a = $a + 4\n"
           << "end\n"
           << "break *" << (main_sym->value & ~1u) << "\n"
           << "continue\n"
           << "printf \"MAIN pc=%x sp=%x vtor=%x\\n\", $pc, $sp, *(unsigned int *)0xE000ED08\n"
           << "dump binary memory " << ram.string() << " " << kRamBase << " " << fill_end << "\n"
           << "kill\nquit\n";
    script.close();

    Child session({*gdb, "-nx", "-batch", "-x", (dir / "boot.gdb").string(), target::board_file(image)},
                  dir / "gdb.out");
    ASSERT_TRUE(session.started());
    const bool ended = session.wait(nullptr, std::chrono::seconds(30));
    if (!ended) session.interrupt();  // gdb says where the image was
    session.stop();
    const std::string out = read_file(dir / "gdb.out");
    const std::vector<uint8_t> bytes = [&] {
        const std::string s = read_file(ram);
        return std::vector<uint8_t>(s.begin(), s.end());
    }();
    ASSERT_TRUE(ended) << "gdb session did not finish:\n" << out;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("RESET pc=([0-9a-f]+) sp=([0-9a-f]+)"))) << out;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), reset->value & ~1u);
    EXPECT_EQ(std::stoul(m[2], nullptr, 16), initial_sp);
    ASSERT_TRUE(std::regex_search(out, m, std::regex("MAIN pc=([0-9a-f]+) sp=([0-9a-f]+) vtor=([0-9a-f]+)"))) << out;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), main_sym->value & ~1u);
    EXPECT_EQ(std::stoul(m[2], nullptr, 16), initial_sp);
    EXPECT_EQ(initial_sp % 8, 0u);
    EXPECT_EQ(std::stoul(m[3], nullptr, 16), 0x08000000u);

    ASSERT_EQ(bytes.size(), fill_end - kRamBase) << out;
    ASSERT_EQ(data->addr, kRamBase);
    const std::vector<uint8_t> load_image = elf.contents(*data);
    EXPECT_TRUE(std::equal(load_image.begin(), load_image.end(), bytes.begin()))
        << "initialised variables differ from the load image";
    size_t nonzero = 0;
    for (uint32_t a = data->end(); a < initial_sp; ++a) nonzero += bytes[a - kRamBase] != 0;
    EXPECT_EQ(nonzero, 0u) << "bytes left non-zero between the initialised variables and the top of the stack";
    if (const auto clock = elf.symbol("SystemCoreClock")) {
        const uint32_t at = clock->value - kRamBase;
        ASSERT_LE(at + 4, bytes.size());
        EXPECT_EQ(uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                      uint32_t(bytes[at + 3]) << 24,
                  72000000u);
    }
    size_t touched = 0;
    for (uint32_t a = initial_sp; a < fill_end; ++a)
        touched += bytes[a - kRamBase] != static_cast<uint8_t>(kPattern >> (8 * (a % 4)));
    EXPECT_EQ(touched, 0u) << "bytes above the top of the stack were written";
}

INSTANTIATE_TEST_SUITE_P(BoardImages, QemuDebug, ::testing::ValuesIn(board_images()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = fs::path(info.param).stem().string();
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
