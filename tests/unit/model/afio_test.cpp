// The alternate-function block: who owns the debug-port pins under each SWJ_CFG, MAPR's
// write-only field and kept remap bits, and writes dropped while the AFIO clock is off.
#include <gtest/gtest.h>

#include "board/board.h"
#include "support/fake_image.h"

using sim::Board;
using sim::Level;
using test_support::FakeImage;
using test_support::fw_read;
using test_support::fw_write;
using test_support::fw_write8;

namespace {

constexpr uint32_t kApb2enr = 0x40021018;
constexpr uint32_t kAfioEn = 1u << 0, kIopaEn = 1u << 2, kIopbEn = 1u << 3;
constexpr uint32_t kMapr = 0x40010004, kExticr1 = 0x40010008, kExticr4 = 0x40010014;
constexpr uint32_t kGpioaCrh = 0x40010804;

class AfioTest : public ::testing::Test {
protected:
    FakeImage fake;
    Board board{fake.image()};
    void run(const std::function<void()>& code) { ASSERT_TRUE(board.call(code)); }
    void clocks_on() {
        run([] { fw_write(kApb2enr, kAfioEn | kIopaEn | kIopbEn); });
    }
};

// The five debug pins as the reset left them (floating GPIO inputs, nothing outside): an owned
// pin shows the debug port's own pull, a free one floats.
TEST_F(AfioTest, SwjCfgDecidesWhichPinsTheDebugPortTakes) {
    struct Row {
        uint32_t swj;
        Level pa13, pa14, pa15, pb3, pb4;
    };
    constexpr Level H = Level::High;
    constexpr Level L = Level::Low;
    constexpr Level Z = Level::Z;
    const Row rows[] = {
        {0, H, L, H, Z, H},  // full SWJ: JTMS/SWDIO up, JTCK/SWCLK down, JTDI up, JTDO undriven, NJTRST up
        {1, H, L, H, Z, Z},  // no NJTRST: PB4 free
        {2, H, L, Z, Z, Z},  // serial wire only: PA15, PB3, PB4 free
        {4, Z, Z, Z, Z, Z},  // all off
    };
    clocks_on();
    const char* names[] = {"PA13", "PA14", "PA15", "PB3", "PB4"};
    for (const Row& r : rows) {
        run([&] { fw_write(kMapr, r.swj << 24); });
        EXPECT_EQ(board.afio().swj_cfg(), r.swj);
        const Level want[] = {r.pa13, r.pa14, r.pa15, r.pb3, r.pb4};
        for (int i = 0; i < 5; ++i) {
            sim::GpioPin& pin = board.pin(names[i]);
            EXPECT_EQ(pin.level(), want[i]) << names[i] << " under SWJ_CFG " << r.swj;
            // JTDO has no pull, so its level cannot tell ownership: ask the model.
            if (i == 3) {
                EXPECT_EQ(board.afio().debug_owns(pin), r.swj < 2) << "PB3 under SWJ_CFG " << r.swj;
            }
        }
    }
}

TEST_F(AfioTest, AnOwnedPinIgnoresItsGpioConfigurationUntilReleased) {
    clocks_on();
    run([] {
        fw_write(kGpioaCrh, 0x34444444);  // PA15 push-pull output, latch low
    });
    EXPECT_EQ(board.pin("PA15").level(), Level::High) << "JTDI's pull-up, not the output";
    EXPECT_EQ(board.pin("PA15").configured_mode(), sim::PinMode::OutputPushPull);
    run([] { fw_write(kMapr, 2u << 24); });
    EXPECT_EQ(board.pin("PA15").level(), Level::Low) << "released: the output drives it";
    run([] { fw_write(kMapr, 0); });
    EXPECT_EQ(board.pin("PA15").level(), Level::High) << "taken back";
}

// A hand-over weighs the input modes from what the pin keeps of its mode and outside level,
// without the whole resolve: after each one, and after each change made while the pin is held or
// free, resolving the pin again from scratch must not move it, its input bit nor its listeners.
TEST_F(AfioTest, AHandedOverPinShowsWhatResolvingItAgainWould) {
    struct Case {
        uint32_t nibble;  // PB4's CRL nibble
        bool odr;         // its latch, the pull's direction for 0x8
    };
    const Case cases[] = {{0x0, false}, {0x4, false}, {0x8, false}, {0x8, true}, {0x3, false},
                          {0x3, true},  {0x7, true},  {0xB, false}, {0xF, false}};
    const std::optional<Level> outsides[] = {std::nullopt, Level::Low, Level::High};
    constexpr uint32_t kGpiobCrl = 0x40010C00;
    constexpr uint32_t kGpiobOdr = 0x40010C0C;
    clocks_on();
    sim::GpioPin& pin = board.pin("PB4");  // NJTRST: the debug port's pull-up, held only under SWJ_CFG 000
    const int driver = pin.add_external_driver();
    std::vector<std::pair<sim::Ticks, bool>> heard;
    pin.input_changes.connect([&](sim::Ticks t, bool input) { heard.emplace_back(t, input); });
    auto idr = [&] { return (board.gpio('B').idr() >> 4) & 1u; };
    auto same_as_resolved = [&](const char* step) {
        SCOPED_TRACE(step);
        const Level shown = pin.level();
        const uint32_t input = idr();
        const size_t changes = pin.signal().history().size();
        const size_t told = heard.size();
        pin.configure(board.now(), pin.configured_mode());
        EXPECT_EQ(pin.level(), shown);
        EXPECT_EQ(idr(), input);
        EXPECT_EQ(pin.input(), input != 0);
        EXPECT_EQ(pin.signal().history().size(), changes);
        EXPECT_EQ(heard.size(), told);
        if (!heard.empty()) {
            EXPECT_EQ(heard.back().second, input != 0) << "the last input told";
        }
    };
    for (const Case& c : cases) {
        for (const std::optional<Level> outside : outsides) {
            SCOPED_TRACE(testing::Message() << "nibble " << c.nibble << " odr " << c.odr << " outside "
                                            << (outside ? sim::level_char(*outside) : '-'));
            run([&] {
                fw_write(kMapr, 0);  // held while configured
                fw_write(kGpiobOdr, c.odr ? 1u << 4 : 0);
                fw_write(kGpiobCrl, 0x44404444u | c.nibble << 16);
            });
            pin.set_external(driver, board.now(), outside);
            same_as_resolved("held");
            for (uint32_t swj : {4u, 0u, 1u, 0u, 2u}) {
                run([&] { fw_write(kMapr, swj << 24); });
                same_as_resolved(swj == 0 ? "taken" : "released");
            }
            // Changes while free and while held reach the next hand-over.
            const Level other = outside == Level::Low ? Level::High : Level::Low;
            pin.set_external(driver, board.now(), other);
            run([&] { fw_write(kMapr, 0); });
            same_as_resolved("taken after the outside changed");
            pin.set_external(driver, board.now(), outside);
            run([&] { fw_write(kMapr, 4u << 24); });
            same_as_resolved("released after the outside changed back");
            run([&] {
                fw_write(kMapr, 0);
                fw_write(kGpiobOdr, c.odr ? 0 : 1u << 4);  // a pull-up becomes a pull-down, a latch flips
                fw_write(kMapr, 4u << 24);
            });
            same_as_resolved("released after the latch changed");
        }
    }
}

TEST_F(AfioTest, MaprKeepsRemapBitsAndReadsSwjCfgAsZero) {
    clocks_on();
    run([] {
        fw_write(kMapr, 0xFFFFFFFF);  // reserved bits 31:27 and 23:21 do not stick
        EXPECT_EQ(fw_read(kMapr), 0x001FFFFFu);
        fw_write(kMapr, 0x02008000);  // PD01 remap, serial wire only
        EXPECT_EQ(fw_read(kMapr), 0x00008000u);
        fw_write8(kMapr, 0x04);  // a byte write to the low lane leaves SWJ_CFG alone
        EXPECT_EQ(fw_read(kMapr), 0x00008004u);
    });
    EXPECT_EQ(board.afio().swj_cfg(), 2u);
    EXPECT_EQ(board.afio().remap(), 0x00008004u);
}

// A word write to MAPR, the key scan's, takes a path of its own; a byte write to SWJ_CFG's lane,
// and a word write that sets an unmodelled remap bit (reported), take the general one. All hand
// the pins over alike and keep the remap bits.
TEST_F(AfioTest, SwjCfgActsAlikeFromAWordAndFromAByteWrite) {
    enum class Write { Word, Byte, ReportedWord };
    constexpr uint32_t kSpi1Remap = 1u << 0;  // unmodelled: its writes are reported
    clocks_on();
    run([] { fw_write(kMapr, 0x00008000); });  // PD01 remap
    for (Write how : {Write::Word, Write::Byte, Write::ReportedWord}) {
        SCOPED_TRACE(how == Write::Word ? "word write" : how == Write::Byte ? "byte write" : "reported word write");
        const uint32_t remap = 0x00008000 | (how == Write::ReportedWord ? kSpi1Remap : 0);
        for (uint32_t swj : {4u, 0u, 2u}) {
            const size_t reports = board.diagnostics().reports().size();
            run([&] {
                if (how == Write::Byte)
                    fw_write8(kMapr + 3, swj);
                else
                    fw_write(kMapr, remap | swj << 24);
            });
            EXPECT_EQ(board.diagnostics().reports().size() > reports, how == Write::ReportedWord);
            EXPECT_EQ(board.afio().swj_cfg(), swj);
            EXPECT_EQ(board.afio().remap(), remap);
            EXPECT_EQ(board.pin("PA14").level(), swj == 4 ? Level::Z : Level::Low) << "SWJ_CFG " << swj;
            EXPECT_EQ(board.pin("PB4").level(), swj == 0 ? Level::High : Level::Z) << "SWJ_CFG " << swj;
        }
    }
}

TEST_F(AfioTest, ReservedSwjCfgCodesHaveNoEffect) {
    clocks_on();
    run([] { fw_write(kMapr, 2u << 24); });  // serial wire only: PA15 free
    for (uint32_t code : {3u, 5u, 6u, 7u}) {
        run([&] { fw_write(kMapr, code << 24); });
        EXPECT_EQ(board.afio().swj_cfg(), 2u) << "code " << code;
        EXPECT_EQ(board.pin("PA15").level(), Level::Z) << "code " << code;
        EXPECT_EQ(board.pin("PA13").level(), Level::High) << "code " << code;
    }
}

TEST_F(AfioTest, WritesWhileTheClockIsOffAreDroppedAndReported) {
    run([] {
        fw_write(kApb2enr, kIopaEn);
        fw_write(kMapr, 4u << 24);
        fw_write(kExticr4, 0x1111);
    });
    EXPECT_EQ(board.afio().swj_cfg(), 0u);
    EXPECT_EQ(board.afio().exti_port(13), 0);
    std::vector<uint32_t> dropped;
    for (const auto& r : board.diagnostics().reports())
        if (r.kind == sim::AccessReport::Kind::ClockOff && r.write) dropped.push_back(r.address);
    EXPECT_EQ(dropped, (std::vector<uint32_t>{kMapr, kExticr4}));

    run([] {
        fw_write(kApb2enr, kIopaEn | kAfioEn);
        fw_write(kMapr, 4u << 24);
        fw_write(kExticr4, 0x1111);
    });
    EXPECT_EQ(board.afio().swj_cfg(), 4u);
    for (int line = 12; line < 16; ++line) EXPECT_EQ(board.afio().exti_port(line), 1) << line;
}

TEST_F(AfioTest, ExticrFieldsSelectThePortOfEachLine) {
    clocks_on();
    run([] {
        fw_write(kExticr1, 0x4321);      // lines 0..3 from A+1 .. A+4
        fw_write(kExticr4, 0xFFFF3000);  // line 15 from D; the upper half is reserved
        EXPECT_EQ(fw_read(kExticr4), 0x3000u);
    });
    EXPECT_EQ(board.afio().exti_port(0), 1);
    EXPECT_EQ(board.afio().exti_port(3), 4);
    EXPECT_EQ(board.afio().exti_port(15), 3);
    EXPECT_EQ(board.afio().exti_port(4), 0);
}

TEST_F(AfioTest, ADeviceResetGivesThePinsBackToTheDebugPort) {
    clocks_on();
    run([] {
        fw_write(kMapr, 0x04000004);
        fw_write(kExticr4, 0x0030);
    });
    ASSERT_FALSE(board.afio().debug_owns(board.pin("PA13")));
    EXPECT_FALSE(board.call([&] { board.reset_device("test", 0); }));
    EXPECT_TRUE(board.afio().debug_owns(board.pin("PA13")));
    EXPECT_EQ(board.afio().swj_cfg(), 0u);
    EXPECT_EQ(board.afio().remap(), 0u);
    EXPECT_EQ(board.afio().exti_port(13), 0);
    EXPECT_EQ(board.pin("PA13").level(), Level::High);
}

}  // namespace

namespace {

// The debug pins of a board, as a hand-over leaves them.
struct PinsSeen {
    std::string step;
    Level level[5];
    bool input[5];
    sim::PinMode mode[5];
    sim::Ticks last_at[5];
    Level last_level[5];
    uint32_t idr_a, idr_b;
    bool operator==(const PinsSeen&) const = default;
};

constexpr const char* kDebugPins[] = {"PA13", "PA14", "PA15", "PB3", "PB4"};

std::ostream& operator<<(std::ostream& os, const PinsSeen& s) {
    os << s.step << ":";
    for (int i = 0; i < 5; ++i)
        os << " " << kDebugPins[i] << " " << sim::level_char(s.level[i]) << s.input[i] << " "
           << sim::pin_mode_name(s.mode[i]) << " last " << sim::level_char(s.last_level[i]) << "@" << s.last_at[i];
    return os << " IDR " << std::hex << s.idr_a << " " << s.idr_b;
}

struct Played {
    std::vector<PinsSeen> seen;
    std::vector<std::pair<sim::Ticks, Level>> told;  // PB4's changes, as a late listener hears them
    std::vector<std::pair<sim::Ticks, bool>> inputs_told;
    std::vector<size_t> recorded;  // PB4's changes while the quiet board records them too
    void note_change(sim::Ticks at, Level level) { told.emplace_back(at, level); }
};

// The key scan's writes through configurations, outside levels and changes of recording and
// listeners, on a board whose debug pins nobody records or hears (`heard` false) or one where
// every pin is recorded and listened to.
Played play_hand_overs(bool heard) {
    Played out;
    FakeImage fake;
    Board board{fake.image()};
    std::vector<int> drivers;
    for (const char* name : kDebugPins) {
        sim::GpioPin& pin = board.pin(name);
        if (heard) {
            pin.signal().changes.connect([](sim::Ticks, Level) {});
            pin.input_changes.connect([](sim::Ticks, bool) {});
        } else {
            pin.signal().set_recording(false);
        }
        drivers.push_back(pin.add_external_driver());
    }
    auto run = [&](const std::function<void()>& code) { EXPECT_TRUE(board.call(code)); };
    auto outside = [&](int pin, std::optional<Level> level) {
        board.pin(kDebugPins[pin]).set_external(drivers[static_cast<size_t>(pin)], board.now(), level);
    };
    auto note = [&](std::string step) {
        PinsSeen s{};
        s.step = std::move(step);
        for (int i = 0; i < 5; ++i) {
            const sim::GpioPin& pin = board.pin(kDebugPins[i]);
            s.level[i] = pin.level();
            s.input[i] = pin.input();
            s.mode[i] = pin.mode();
            s.last_at[i] = pin.signal().history().back().at;
            s.last_level[i] = pin.signal().history().back().level;
        }
        s.idr_a = board.gpio('A').idr();
        s.idr_b = board.gpio('B').idr();
        out.seen.push_back(s);
    };
    auto key_scans = [&](int times) {
        for (int n = 0; n < times; ++n) {
            for (uint32_t swj : {0u, 4u, 0u, 2u}) {
                run([&] { fw_write(kMapr, swj << 24); });
                note("SWJ_CFG " + std::to_string(swj));
            }
        }
    };
    constexpr uint32_t kGpioaOdr = 0x4001080C;
    constexpr uint32_t kGpiobCrl = 0x40010C00;
    constexpr uint32_t kGpiobOdr = 0x40010C0C;
    struct Config {
        uint32_t pa_crh;  // PA13..PA15's nibbles in bits 23:20, 27:24, 31:28
        uint32_t pa_odr;
        uint32_t pb4;  // PB4's nibble
        uint32_t pb_odr;
    };
    const Config configs[] = {
        {0x44444444, 0x0000, 0x4, 0x00},  // reset: every pin a floating input
        {0x84844444, 0xA000, 0x4, 0x00},  // the key scan's: PA13, PA15 pulled up
        {0x80844444, 0xA000, 0x4, 0x00},  // and PA14 analog, which shows what floating does
        {0x48044444, 0x0000, 0x8, 0x10},  // PA14 analog, PA15 pulled down, PB4 pulled up
        {0x08844444, 0x6000, 0x0, 0x00},  // PA15 analog, PA14 pulled up, PB4 analog
        {0x34444444, 0x0000, 0x8, 0x00},  // PA15 a push-pull output, PB4 pulled down
    };
    run([] { fw_write(kApb2enr, kAfioEn | kIopaEn | kIopbEn); });
    for (const Config& c : configs) {
        for (const std::optional<Level> level : {std::optional<Level>{}, std::optional<Level>{Level::Low},
                                                 std::optional<Level>{Level::High}}) {
            run([&] {
                fw_write(kGpioaOdr, c.pa_odr);
                fw_write(kGpioaCrh, c.pa_crh);
                fw_write(kGpiobOdr, c.pb_odr);
                fw_write(kGpiobCrl, 0x44404444u | c.pb4 << 16);
            });
            outside(1, level);  // PA14
            outside(4, level);  // PB4
            note("configured");
            key_scans(2);
            // Changes while held and while free, each followed by the same writes again.
            outside(4, std::nullopt);
            key_scans(1);
            run([] { fw_write(kMapr, 4u << 24); });
            outside(1, Level::High);
            key_scans(1);
            outside(1, std::nullopt);
            key_scans(1);
            // Recording switched on and off again on the quiet board: what it records meanwhile
            // is what the other does.
            sim::Signal& pb4 = board.pin("PB4").signal();
            const size_t recorded = pb4.history().size();
            if (!heard) pb4.set_recording(true);
            key_scans(1);
            out.recorded.push_back(pb4.history().size() - recorded);
            if (!heard) pb4.set_recording(false);
            key_scans(1);
        }
    }
    // A listener that joins late, under the key scan's configuration, hears what the full way
    // tells; once it leaves, the quiet board goes its own way again.
    run([&] {
        fw_write(kGpioaOdr, configs[1].pa_odr);
        fw_write(kGpioaCrh, configs[1].pa_crh);
        fw_write(kGpiobCrl, 0x44444444u);
    });
    key_scans(1);
    sim::GpioPin& pb4 = board.pin("PB4");
    pb4.signal().changes.connect<&Played::note_change>(out);
    pb4.input_changes.connect([&out](sim::Ticks at, bool input) { out.inputs_told.emplace_back(at, input); });
    key_scans(2);
    pb4.signal().changes.disconnect(&out);
    key_scans(1);
    return out;
}

}  // namespace

// A debug-port write with nobody to tell follows a hand-over worked out once for its pair of
// codes; on a board whose pins are recorded and listened to, each goes the full way. Both must
// leave the pins alike after every write.
TEST(AfioPlannedHandOverTest, LeavesThePinsAsTheFullHandOver) {
    const Played quiet = play_hand_overs(false);
    const Played heard = play_hand_overs(true);
    ASSERT_EQ(quiet.seen.size(), heard.seen.size());
    for (size_t i = 0; i < quiet.seen.size(); ++i) ASSERT_EQ(quiet.seen[i], heard.seen[i]) << "write " << i;
    EXPECT_EQ(quiet.recorded, heard.recorded);
    EXPECT_FALSE(heard.told.empty());
    EXPECT_EQ(quiet.told, heard.told);
    EXPECT_EQ(quiet.inputs_told, heard.inputs_told);
}
