// The USART model at its registers and pins: the transmitter's TXE/TC sequence and frames on
// PA9, the receiver's flags (RXNE, ORE, FE, NE, PE, IDLE) from real waveforms on PA10, the
// clear sequences, the gating by UE, TE and RE, and the interrupt request line.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "board/board.h"
#include "core/regs_hooks.h"
#include "support/fake_image.h"

namespace {

using sim::Level;
using sim::Ticks;
using sim::Usart;

constexpr uint32_t kBase = Usart::kUsart1Base;
constexpr uint32_t kSr = kBase + 0x00, kDr = kBase + 0x04, kBrr = kBase + 0x08, kCr1 = kBase + 0x0C,
                   kCr2 = kBase + 0x10;
constexpr uint32_t kRccApb2enr = 0x40021018;
constexpr uint32_t kGpioaCrh = 0x40010804;

uint16_t rd(uint32_t address) { return static_cast<uint16_t>(sim_bus_read(address, 2)); }
void wr(uint32_t address, uint16_t value) { sim_bus_write(address, value, 2); }

// 8 MHz HSI after reset, so PCLK2 is 8 MHz. BRR 1000: 8000 baud exactly, the terminal's rate.
// BRR 1008: 63 cycles per oversampling tick, so samples fall on a regular grid a waveform can aim at.
constexpr uint16_t kBrr8000 = 1000;
constexpr uint16_t kBrrGrid = 1008;

class UsartModelTest : public ::testing::Test {
protected:
    test_support::FakeImage fake;
    sim::Board board{fake.image()};
    Usart& usart = board.usart1();
    sim::SerialTerminal& terminal = board.terminal();
    Ticks enabled_at = 0;  // when UE was set: the oversampling clock starts there

    void run(const std::function<void()>& code) { ASSERT_TRUE(board.call(code)); }

    // Clocks on, PA9 alternate push-pull, PA10 floating input, BRR, then CR1.
    void open(uint16_t cr1, uint16_t brr = kBrr8000) {
        terminal.set_baud(8000);
        usart.reset();  // each case from the reset state
        run([&] {
            sim_bus_write(kRccApb2enr, (1u << 14) | (1u << 2), 4);
            sim_bus_write(kGpioaCrh, 0x444444B4u, 4);
            wr(kBrr, brr);
            wr(kCr1, cr1);
            enabled_at = board.now();
        });
    }
    Ticks bit() const { return usart.bit_time(); }
    uint16_t sr() const { return static_cast<uint16_t>(usart.sr()); }
    void wait(Ticks d) { board.wait(d); }

    // Our own driver on PA10, for waveforms the terminal would never send: levels at offsets in
    // sixteenths of a bit from `start`.
    void drive(Ticks start, const std::vector<std::pair<double, Level>>& wave) {
        sim::GpioPin& rx = board.pin("PA10");
        if (!driver_) driver_ = rx.add_external_driver();
        const int d = *driver_;
        for (const auto& [sixteenths, level] : wave) {
            const Ticks at = start + static_cast<Ticks>(sixteenths * static_cast<double>(bit()) / 16.0);
            board.at(at, [&rx, d, at, level = level] { rx.set_external(d, at, level); });
        }
    }
    // An 8N1 frame (stop bit level given) as a waveform starting at sixteenth 0.
    static std::vector<std::pair<double, Level>> frame(uint8_t byte, Level stop = Level::High) {
        std::vector<std::pair<double, Level>> w{{0, Level::Low}};
        for (int i = 0; i < 8; ++i) w.push_back({16.0 * (1 + i), (byte >> i) & 1 ? Level::High : Level::Low});
        w.push_back({16.0 * 9, stop});
        w.push_back({16.0 * 10, Level::High});
        return w;
    }

private:
    std::optional<int> driver_;
};

constexpr uint16_t UE = Usart::kUe, TE = Usart::kTe, RE = Usart::kRe;

TEST_F(UsartModelTest, EnablingTheTransmitterSendsAnIdleFrameFirst) {
    open(UE | TE);
    EXPECT_EQ(sr(), Usart::kTc | Usart::kTxe);
    run([&] {
        (void)rd(kSr);
        wr(kDr, 0x55);
        EXPECT_EQ(rd(kSr) & Usart::kTxe, 0) << "the shift register is busy with the idle frame";
    });
    wait(25 * bit());
    // The start bit follows the idle frame exactly; every edge sits on a bit boundary after it.
    std::vector<Ticks> edges;
    for (const auto& c : board.pin("PA9").signal().history())
        if (c.at > enabled_at) edges.push_back(c.at - enabled_at);
    ASSERT_FALSE(edges.empty());
    EXPECT_EQ(edges.front(), 10 * bit());
    for (Ticks e : edges) EXPECT_EQ(e % bit(), 0u) << e;
    EXPECT_EQ(terminal.text(), "\x55");
}

TEST_F(UsartModelTest, TxeAndTcFollowTheDataRegisterAndTheShiftRegister) {
    open(UE | TE);
    wait(11 * bit());
    Ticks written = 0;
    run([&] {
        (void)rd(kSr);  // sees TC: the write below clears it
        wr(kDr, 0x55);
        written = board.now();
        EXPECT_EQ(rd(kSr) & (Usart::kTc | Usart::kTxe), Usart::kTxe) << "the idle shift register took the byte";
        wr(kDr, 0xA3);
        EXPECT_EQ(rd(kSr) & (Usart::kTc | Usart::kTxe), 0) << "the second byte waits in TDR";
    });
    // The first start bit begins on the next oversampling tick.
    wait(bit());
    const Ticks first_start = [&] {
        for (const auto& c : board.pin("PA9").signal().history())
            if (c.at >= written && c.level == Level::Low) return c.at;
        return Ticks{0};
    }();
    ASSERT_GE(first_start, written);
    EXPECT_LT(first_start - written, bit() / 16 + 1);
    std::vector<uint16_t> seen;
    for (Ticks t : {first_start + 10 * bit() - 1, first_start + 10 * bit() + 1, first_start + 20 * bit() - 1,
                    first_start + 20 * bit() + 1})
        board.at(t, [&] { seen.push_back(sr() & (Usart::kTc | Usart::kTxe)); });
    wait(first_start + 25 * bit() - board.now());
    EXPECT_EQ(seen, (std::vector<uint16_t>{0, Usart::kTxe, Usart::kTxe, Usart::kTc | Usart::kTxe}));
    EXPECT_EQ(terminal.text(), "\x55\xA3");
    EXPECT_EQ(terminal.framing_errors(), 0u);
    EXPECT_EQ(usart.frames_sent(), 2u);
}

TEST_F(UsartModelTest, TcIsClearedOnlyByTheStatusReadThenDataWriteOrByWritingZero) {
    open(UE | TE);
    wait(12 * bit());  // past the idle frame
    run([&] { wr(kDr, 'x'); });
    EXPECT_TRUE(sr() & Usart::kTc) << "a data write without the status read first leaves TC";
    wait(12 * bit());
    run([&] { wr(kSr, static_cast<uint16_t>(~Usart::kTc)); });
    EXPECT_EQ(sr() & Usart::kTc, 0) << "writing 0 clears it";
    run([&] { wr(kSr, 0); });
    EXPECT_EQ(sr() & Usart::kTxe, Usart::kTxe) << "TXE is read-only";
}

TEST_F(UsartModelTest, ReceivedFramesSetTheirFlags) {
    struct Row {
        const char* what;
        std::vector<std::pair<double, Level>> wave;
        uint16_t flags;  // of PE FE NE ORE RXNE
        uint16_t data;
    };
    auto with_glitch = [](std::vector<std::pair<double, Level>> w, double at, Level level, Level back) {
        w.push_back({at - 0.5, level});
        w.push_back({at + 0.5, back});
        std::stable_sort(w.begin(), w.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return w;
    };
    const Row rows[] = {
        {"clean", frame(0x5A), Usart::kRxne, 0x5A},
        {"stop bit low", frame(0x5A, Level::Low), Usart::kRxne | Usart::kFe, 0x5A},
        // 0x5A bit 0 is 0: a high spike on its sample 9 alone (16 + 8 sixteenths in) is outvoted.
        {"one sample of a data bit disagrees", with_glitch(frame(0x5A), 24, Level::High, Level::Low),
         Usart::kRxne | Usart::kNe, 0x5A},
        {"one middle sample of the start bit high", with_glitch(frame(0x5A), 8, Level::High, Level::Low),
         Usart::kRxne | Usart::kNe, 0x5A},
        {"a spike shorter than the start validation", {{0, Level::Low}, {2, Level::High}}, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        open(UE | RE, kBrrGrid);
        // Start the waveform on an oversampling tick, some whole bits after UE.
        const Ticks start = enabled_at + 4 * bit();
        drive(start, r.wave);
        wait(start + 14 * bit() - board.now());
        EXPECT_EQ(sr() & (Usart::kPe | Usart::kFe | Usart::kNe | Usart::kOre | Usart::kRxne), r.flags);
        if (r.flags & Usart::kRxne) {
            EXPECT_EQ(usart.peek(0x04), r.data);
        }
        // Next row from a clean state.
        run([&] {
            (void)rd(kSr);
            (void)rd(kDr);
        });
        EXPECT_EQ(sr() & (Usart::kPe | Usart::kFe | Usart::kNe | Usart::kOre | Usart::kRxne), 0);
    }
}

TEST_F(UsartModelTest, ParityIsCheckedInTheMostSignificantDataBit) {
    open(UE | RE | Usart::kPce | Usart::kPeie);
    // Even parity over 7 data bits: 0x41 has two ones, so bit 7 must be 0; 0xC1 is wrong.
    terminal.type("\x41\xC1", board.now());
    wait(12 * bit());
    EXPECT_EQ(sr() & (Usart::kPe | Usart::kRxne), Usart::kRxne);
    run([&] { (void)rd(kDr); });
    wait(10 * bit());
    EXPECT_EQ(sr() & (Usart::kPe | Usart::kRxne), Usart::kPe | Usart::kRxne);
    EXPECT_TRUE(usart.irq_line()) << "PEIE";
}

TEST_F(UsartModelTest, OverrunKeepsTheOldDataAndClearsOnlyBySequence) {
    open(UE | RE | Usart::kRxneie);
    terminal.type("abc", board.now());
    wait(terminal.typing_done_at() + bit() - board.now());
    EXPECT_EQ(sr() & (Usart::kRxne | Usart::kOre), Usart::kRxne | Usart::kOre);
    EXPECT_EQ(usart.peek(0x04), 'a') << "the new bytes are lost, not the old one";
    EXPECT_EQ(usart.overruns(), 2u);
    run([&] { EXPECT_EQ(rd(kDr), 'a'); });
    EXPECT_EQ(sr() & (Usart::kRxne | Usart::kOre), Usart::kOre) << "a data read alone leaves ORE";
    EXPECT_TRUE(usart.irq_line()) << "ORE keeps the RXNEIE request up";
    run([&] {
        (void)rd(kSr);
        (void)rd(kDr);
    });
    EXPECT_EQ(sr() & (Usart::kRxne | Usart::kOre), 0);
    EXPECT_FALSE(usart.irq_line());
    // The receiver goes on normally.
    terminal.type("d", board.now());
    wait(terminal.typing_done_at() + bit() - board.now());
    EXPECT_EQ(usart.peek(0x04), 'd');
}

TEST_F(UsartModelTest, IdleIsSetOnceAfterAByteWhenTheLineStaysIdleForAFrame) {
    open(UE | RE | Usart::kIdleie);
    terminal.type("z", board.now());
    const Ticks done = terminal.typing_done_at();
    wait(done + 5 * bit() - board.now());
    EXPECT_EQ(sr() & Usart::kIdle, 0);
    wait(done + 11 * bit() - board.now());
    EXPECT_EQ(sr() & Usart::kIdle, Usart::kIdle);
    EXPECT_TRUE(usart.irq_line());
    run([&] {
        (void)rd(kSr);
        (void)rd(kDr);
    });
    wait(30 * bit());
    EXPECT_EQ(sr() & Usart::kIdle, 0) << "not again until another byte";
}

TEST_F(UsartModelTest, UeTeAndReGateTheirHalves) {
    struct Row {
        uint16_t cr1;
        bool sends, receives;
    };
    for (const Row r : {Row{TE | RE, false, false}, Row{UE | RE, false, true}, Row{UE | TE, true, false},
                        Row{UE | TE | RE, true, true}}) {
        SCOPED_TRACE(r.cr1);
        open(r.cr1);
        terminal.clear_received();
        const uint64_t sent = usart.frames_sent();
        const uint64_t received = usart.frames_received();
        run([&] {
            (void)rd(kSr);
            wr(kDr, 'k');
        });
        terminal.type("r", board.now());
        wait(25 * bit());
        EXPECT_EQ(terminal.text(), r.sends ? "k" : "");
        EXPECT_EQ(usart.frames_sent() - sent, r.sends ? 1u : 0u);
        EXPECT_EQ(usart.frames_received() - received, r.receives ? 1u : 0u);
        run([&] {
            (void)rd(kSr);
            (void)rd(kDr);
            wr(kCr1, 0);
        });
    }
}

TEST_F(UsartModelTest, ClearingTeMidFrameCutsTheFrameShort) {
    open(UE | TE);
    wait(11 * bit());
    run([&] {
        (void)rd(kSr);
        wr(kDr, 0x00);  // low for nine bits
    });
    wait(4 * bit());
    run([&] { wr(kCr1, UE); });
    EXPECT_EQ(usart.tx_level(), Level::High);
    wait(20 * bit());
    EXPECT_EQ(usart.frames_sent(), 0u);
    EXPECT_EQ(sr() & Usart::kTc, 0) << "an aborted frame does not complete";
    ASSERT_EQ(terminal.received().size(), 1u);
    EXPECT_NE(terminal.received()[0].byte, 0x00);
}

TEST_F(UsartModelTest, TheRequestLineFollowsEachFlagAndItsEnable) {
    struct Row {
        uint16_t enable;
        bool before, after_write, after_frame;
    };
    // TXE and TC are set from reset. Two bytes written after a status read: the first moves on to
    // the shift register, the second waits in TDR (TXE clear), and TC stays clear until both are out.
    for (const Row r : {Row{Usart::kTxeie, true, false, true}, Row{Usart::kTcie, true, false, true},
                        Row{Usart::kRxneie, false, false, false}, Row{0, false, false, false}}) {
        SCOPED_TRACE(r.enable);
        open(UE | TE | r.enable);
        EXPECT_EQ(usart.irq_line(), r.before);
        run([&] {
            (void)rd(kSr);
            wr(kDr, 'q');
            wr(kDr, 'q');
        });
        EXPECT_EQ(usart.irq_line(), r.after_write);
        wait(40 * bit());
        EXPECT_EQ(usart.irq_line(), r.after_frame);
        run([&] { wr(kCr1, 0); });
        EXPECT_FALSE(usart.irq_line());
    }
}

TEST_F(UsartModelTest, StopBitsAndWordLengthShapeTheFrame) {
    struct Row {
        uint16_t cr1_extra, cr2;
        Ticks sixteenths;  // start of frame to the end of its stop bits
    };
    for (const Row r : {Row{0, 0x0000, 160}, Row{0, 0x2000, 176}, Row{0, 0x1000, 152}, Row{Usart::kM, 0, 176}}) {
        open(UE | TE | r.cr1_extra);
        run([&] { wr(kCr2, r.cr2); });
        wait(14 * bit());
        Ticks written = 0;
        run([&] {
            (void)rd(kSr);
            wr(kDr, 0x00);
            written = board.now();
        });
        std::optional<Ticks> tc_at;
        const Ticks sixteenth = bit() / 16;  // the receiver's sampling clock, whole ticks
        for (int k = 0; k < 200 && !tc_at; ++k) {
            wait(sixteenth);
            if (sr() & Usart::kTc) tc_at = board.now();
        }
        ASSERT_TRUE(tc_at);
        EXPECT_NEAR(static_cast<double>(*tc_at - written) / static_cast<double>(sixteenth),
                    static_cast<double>(r.sixteenths), 2.0);
        run([&] { wr(kCr1, 0); });
    }
}

// The asynchronous mode is what is modelled: a write that turns on another mode's field is
// reported by register and field, one that leaves them clear is not.
TEST_F(UsartModelTest, WritesSettingUnmodelledModesAreReportedByField) {
    open(0);
    struct Case {
        uint32_t address;
        uint16_t value;
        const char* report;  // nullptr: nothing reported
    };
    const Case cases[] = {
        {kCr2, 0x2005, nullptr},                        // STOP 2 bits, ADD 5: modelled
        {kCr2, 0x0800, "USART1 CR2.CLKEN"},             // synchronous clock
        {kCr2, 0x4020, "USART1 CR2.LBDL, CR2.LINEN"},   // LIN
        {kBase + 0x14, 0x0401, nullptr},                // CR3: CTSIE, EIE
        {kBase + 0x14, 0x0048, "USART1 CR3.HDSEL, CR3.DMAR"},
        {kBase + 0x18, 0x0100, "USART1 GTPR.GT"},
    };
    for (const Case& c : cases) {
        board.diagnostics().clear();
        run([&] { wr(c.address, c.value); });
        const auto reports = board.diagnostics().unmodelled();
        if (c.report == nullptr) {
            EXPECT_TRUE(reports.empty()) << std::hex << c.address << " " << c.value;
            continue;
        }
        ASSERT_EQ(reports.size(), 1u) << c.report;
        EXPECT_EQ(reports[0].detail, c.report);
    }
}

}  // namespace
