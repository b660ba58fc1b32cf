// The serial console firmware on the simulated board: uart_init's register state, the line
// reception of USART1_IRQHandler fed with real frames through the terminal, overrun under a
// higher-priority handler (also inside the handler's own status-then-data window), the console
// record of the timeline, fputc and printf onto PA9, and mismatched baud rates.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "HARDWARE/EXTI/exti.h"
#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"
#include "SYSTEM/usart/usart.h"
#include "support/board_test.h"
#include "stm32f10x_usart.h"
#include "trace/vcd.h"

extern "C" int fw_fputc(int ch, void* stream);  // the open image's fputc

namespace {

using sim::Ticks;
using test_support::BoardTest;

constexpr uint32_t kUsart = 0x40013800;
constexpr uint32_t kGpioaCrh = 0x40010804;
constexpr uint32_t kNvicIpr = 0xE000E400;
constexpr uint32_t kNvicIser1 = 0xE000E104;
constexpr int kUsart1Exception = 16 + USART1_IRQn;

class ConsoleTest : public BoardTest {
protected:
    // The bring-up up to the console, as main does it.
    sim::Board& console(const sim::BoardConfig& config = {},
                        const firmware_image& image = firmware_image_fw_servo_open) {
        auto& b = make_board(config, image);
        EXPECT_TRUE(b.call([] {
            test_support::clock_72mhz();
            NVIC_Configuration();
            uart_init(9600);
        }));
        return b;
    }
    // Types `bytes` now and lets the line settle: one more frame time after the last stop bit.
    void type(const std::string& bytes) {
        board().terminal().type(bytes, board().now());
        board().wait(board().terminal().typing_done_at() + board().terminal().frame_time() - board().now());
    }
    static std::string buffer() { return std::string(reinterpret_cast<const char*>(USART_RX_BUF), USART_REC_LEN); }

    // Runs `probe` at every access point from `from` on, until it returns false.
    void at_each_access_point(Ticks from, std::function<bool()> probe) {
        chain_probe_ = std::move(probe);
        board().at(from, [this] { chain_step(); });
    }

private:
    void chain_step() {
        if (chain_probe_()) board().at(board().now() + 1, [this] { chain_step(); });
    }
    std::function<bool()> chain_probe_;
};

// The open servo image with another USART1 handler in its vector table.
struct ImageWithUsartHandler {
    std::array<firmware_handler, VECTOR_COUNT> vectors{};
    firmware_image image;
    explicit ImageWithUsartHandler(firmware_handler usart1) : image(firmware_image_fw_servo_open) {
        std::copy_n(firmware_image_fw_servo_open.vectors, vectors.size(), vectors.begin());
        vectors[kUsart1Exception] = usart1;
        image.vectors = vectors.data();
    }
};

// A receive handler that looks at RXNE alone.
void usart1_handler_rxne_only() {
    if (USART_GetITStatus(USART1, USART_IT_RXNE) == RESET) return;
    (void)USART_ReceiveData(USART1);
}

TEST_F(ConsoleTest, UartInitFromResetValues) {
    struct Row {
        bool crystal;
        uint32_t brr;
    };
    for (const Row r : {Row{true, 0x1D4C}, Row{false, 0x0341}}) {
        SCOPED_TRACE(r.crystal ? "72 MHz" : "8 MHz fallback");
        sim::BoardConfig config;
        config.crystal.present = r.crystal;
        auto& b = console(config);
        EXPECT_EQ(b.bus().peek(kUsart + 0x08), r.brr);
        EXPECT_EQ(b.bus().peek(kUsart + 0x0C), 0x202Cu) << "UE, RXNEIE, TE, RE";
        EXPECT_EQ(b.bus().peek(kUsart + 0x10), 0u);
        EXPECT_EQ(b.bus().peek(kUsart + 0x14), 0u);
        EXPECT_EQ((b.bus().peek(kNvicIpr + 36) >> 8) & 0xFFu, 0xF0u) << "IRQ 37 priority byte";
        EXPECT_EQ(b.bus().peek(kNvicIser1) & (1u << 5), 1u << 5) << "IRQ 37 enabled";
        EXPECT_EQ((b.bus().peek(kGpioaCrh) >> 4) & 0xFFu, 0x4Bu) << "PA9 AF push-pull 50 MHz, PA10 floating";
        EXPECT_EQ(b.rcc().apb2enr() & 0x4005u, 0x4005u) << "USART1, GPIOA and AFIO clocks";
    }
}

// The receive table. A discarded line is dropped whole, up to and including its CR LF, so no
// part of it ever completes; the OK typed after it shows that the next line starts clean.
TEST_F(ConsoleTest, ReceiveTableFedAsRealFrames) {
    const std::string x63(63, 'x');
    std::string b64;
    for (int i = 0; i < 64; ++i) b64 += static_cast<char>('0' + i);  // 0x30..0x6F, no CR or LF
    const std::string b70 = b64 + "yyyyyy";
    struct Row {
        const char* what;
        std::string typed;
        uint8_t status;
        std::string stored;  // what the handler wrote from index 0; the rest keeps the fill
    };
    const Row rows[] = {
        {"A B CR LF", "AB\r\n", 0xC2, "AB"},
        {"CR LF alone", "\r\n", 0xC0, ""},
        {"63 bytes", x63 + "\r\n", 0xFF, x63},
        {"63 bytes and CR wait for the LF", x63 + "\r", 0x7F, x63},
        {"the 64th byte is stored and discards the line", b64, 0x00, b64},
        {"the rest of an overlong line is dropped up to its CR LF", b70 + "TAIL\r\n", 0x00, b64},
        {"after an overlong line the next one completes", b70 + "TAIL\r\nOK\r\n", 0xC2, "OK" + b64.substr(2)},
        {"after 64 bytes CR LF ends the discarded line", b64 + "\r\nOK\r\n", 0xC2, "OK" + b64.substr(2)},
        {"a byte other than LF after CR discards up to the CR LF", "A\rBCD\r\n", 0x00, "A"},
        {"and the next line completes", "A\rBCD\r\nOK\r\n", 0xC2, "OK"},
        {"a second CR is the CR of the pair that ends the line", "A\r\r\n", 0x00, "A"},
        {"after CR CR LF the next line completes", "A\r\r\nOK\r\n", 0xC2, "OK"},
        {"CRs in a row pair with the LF that follows", "A\r\r\r\nOK\r\n", 0xC2, "OK"},
        {"an LF without CR does not end a discarded line", "A\rB\nC\r\nOK\r\n", 0xC2, "OK"},
        {"a lone LF is data", "\n", 0x01, "\n"},
        {"LF then CR LF completes a line of the LF", "\n\r\n", 0xC1, "\n"},
        {"bytes after a complete line are dropped", "AB\r\nXYZ\r\n", 0xC2, "AB"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto& b = console();
        std::memset(USART_RX_BUF, 0xEE, sizeof USART_RX_BUF);
        type(r.typed);
        EXPECT_EQ(USART_RX_STA, r.status) << std::hex << int(USART_RX_STA);
        std::string expected(USART_REC_LEN, '\xEE');
        expected.replace(0, r.stored.size(), r.stored);
        EXPECT_EQ(buffer(), expected);
        // Every byte was taken from DR by the handler, none lost.
        EXPECT_EQ(b.usart1().frames_received(), r.typed.size());
        EXPECT_EQ(b.usart1().overruns(), 0u);
        EXPECT_EQ(b.usart1().sr() & (sim::Usart::kRxne | sim::Usart::kOre), 0);
    }
}

// A consumer that releases the line starts the next at index 0; when bytes of that next line
// were dropped while the line waited, the rest of it is dropped too, up to its CR LF.
TEST_F(ConsoleTest, AConsumerReleasingTheLineStartsTheNextClean) {
    struct Row {
        const char* what;
        std::string before;  // typed while the first line waits
        std::string after;   // typed once it is released
        uint8_t status;
        std::string line;
    };
    const Row rows[] = {
        {"nothing typed while it waits", "", "xyz\r\n", 0xC3, "xyz"},
        {"a whole line dropped while it waits", "XY\r\n", "xyz\r\n", 0xC3, "xyz"},
        {"part of a line dropped while it waits", "XY", "Z\r\nxyz\r\n", 0xC3, "xyz"},
        {"the part after the release alone never completes", "XY", "Z\r\n", 0x00, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        console();
        type("AB\r\n" + r.before);
        ASSERT_EQ(USART_RX_STA, 0xC2);
        ASSERT_EQ(buffer().substr(0, 2), "AB");
        USART_RX_STA = 0;
        type(r.after);
        EXPECT_EQ(USART_RX_STA, r.status) << std::hex << int(USART_RX_STA);
        EXPECT_EQ(buffer().substr(0, r.line.size()), r.line);
    }
}

TEST_F(ConsoleTest, TheServoImageReceivesALineWhileItSweeps) {
    auto& b = make_board();
    b.terminal().type("AB\r\nX", sim::millis(100));
    b.run(sim::millis(120));
    EXPECT_EQ(USART_RX_STA, 0xC2);
    EXPECT_EQ(buffer().substr(0, 2), "AB");
    const auto rx = b.timeline().of_kind("serial_rx");
    ASSERT_EQ(rx.size(), 5u);
    EXPECT_EQ(rx[0].integer("byte"), 'A');

    // The console record follows the status once per change, when the handler that made it
    // returns; the X dropped after the complete line changes nothing.
    const auto console = b.timeline().of_kind("console");
    std::vector<int64_t> statuses;
    statuses.reserve(console.size());
    for (const auto& r : console) statuses.push_back(r.integer("status"));
    ASSERT_EQ(statuses, (std::vector<int64_t>{0x01, 0x02, 0x42, 0xC2}));
    for (size_t i = 0; i < console.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(console[i].at, rx[i].at + 9 * b.terminal().bit_time()) << "after the stop bit's middle";
        EXPECT_LT(console[i].at, rx[i + 1].at);
        EXPECT_EQ(console[i].integer("length"), i < 2 ? static_cast<int64_t>(i + 1) : 2);
        const bool complete = i == 3;
        EXPECT_EQ(console[i].integer("complete"), complete);
        EXPECT_EQ(console[i].find("line") != nullptr, complete);
    }
    EXPECT_EQ(console[3].text("line"), "AB");
}

// A key interrupt (preemption 2) busy-waits 10 ms on entry: the receive handler (3) cannot run,
// about nine frames arrive meanwhile, and only the first stays in DR. The line they belonged to
// is discarded whole; the next one completes. Once with the handler's set-up called directly,
// once as the key-irq application runs with the key pressed as on the command line.
TEST_F(ConsoleTest, AnOverrunDiscardsTheLineItHitAndOnlyThat) {
    const std::string typed = "ABCDEFGHIJKLMNOPQRST\r\nOK\r\n";
    struct Row {
        const char* what;
        std::function<void()> run;
    };
    const Row rows[] = {
        {"EXTIX_Init after the console's set-up",
         [this, &typed] {
             auto& b = console();
             ASSERT_TRUE(b.call([] { EXTIX_Init(); }));
             const Ticks frame = b.terminal().frame_time();
             b.terminal().type(typed, b.now());
             b.key("PA0").press(b.now() + 3 * frame + frame / 2, sim::millis(30));
             b.wait(b.terminal().typing_done_at() + 2 * frame - b.now());
         }},
        {"the key-irq application",
         [this, &typed] {
             auto& b = make_board({}, test_support::app_image("key-irq"));
             b.terminal().type(typed, sim::millis(10));
             b.key("PA0").press(sim::micros(12500), sim::millis(50));
             b.run(sim::millis(200));
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        r.run();
        if (HasFatalFailure()) return;
        const sim::Usart& u = board().usart1();
        EXPECT_GE(u.overruns(), 7u);
        EXPECT_EQ(u.frames_received() + u.overruns(), typed.size());
        EXPECT_EQ(u.sr() & (sim::Usart::kRxne | sim::Usart::kOre), 0) << "the handler's SR then DR read cleared ORE";
        std::vector<std::string> completed;
        for (const auto& c : board().timeline().of_kind("console"))
            if (c.integer("complete") != 0) completed.push_back(c.text("line"));
        EXPECT_EQ(completed, std::vector<std::string>{"OK"});
    }
}

// A frame that completes after the handler's status read and before its data read (here a key
// interrupt preempts the handler exactly there and holds it off for 10 ms) sets ORE that the
// status read did not see: the data read clears RXNE and leaves ORE, and with RXNEIE the request
// stays up. The handler must complete the status-then-data sequence for ORE alone; one that tests
// only RXNE returns without reading DR, is re-entered at once, and the foreground never runs again.
TEST_F(ConsoleTest, AFrameEndingInsideTheHandlersReadWindowDoesNotStarveTheForeground) {
    static const ImageWithUsartHandler rxne_only(&usart1_handler_rxne_only);
    struct Row {
        const char* what;
        const firmware_image& image;
        bool storms;
    };
    const Row rows[] = {{"the firmware's handler", firmware_image_fw_servo_open, false},
                        {"a handler that tests only RXNE", rxne_only.image, true}};

    // "AB" typed back to back; the foreground steps through 1 ms delays for 40 ms.
    struct Run {
        uint64_t entries = 0;
        uint32_t steps_after_press = 0;
    };
    Ticks pressed_at = 0;
    auto run = [&](const firmware_image& image, const std::function<bool()>& probe) {
        make_board();  // the firmware's RAM restored: ImageWithUsartHandler's load image is taken from it
        sim::Board& b = console({}, image);
        EXPECT_TRUE(b.call([] { EXTIX_Init(); }));
        b.terminal().type("AB", b.now());
        at_each_access_point(b.now() + 9 * b.terminal().bit_time(), probe);
        const uint64_t entries = b.cpu().exceptions_taken();
        Run r;
        b.call(
            [&] {
                for (;;) {
                    delay_ms(1);
                    if (pressed_at != 0 && b.now() > pressed_at) ++r.steps_after_press;
                }
            },
            sim::millis(40));
        r.entries = b.cpu().exceptions_taken() - entries;
        return r;
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Which access point of the handler's entry for 'A' is its DR read: the last one that
        // still sees RXNE set (a probe runs before the access of its access point).
        int seen = 0;
        int dr_read = 0;
        pressed_at = 0;
        run(row.image, [&] {
            if (board().cpu().active_exception() != kUsart1Exception) return seen == 0;
            ++seen;
            if (board().usart1().sr() & sim::Usart::kRxne) dr_read = seen;
            return true;
        });
        ASSERT_GE(dr_read, 2) << "the status read comes before the data read";

        // The same run again, with the key pressed at that access point: the EXTI0 handler
        // (preemption 2) runs between the status read and the data read; 'B' ends meanwhile.
        seen = 0;
        const Run r = run(row.image, [&] {
            if (board().cpu().active_exception() != kUsart1Exception) return seen == 0;
            if (++seen < dr_read) return true;
            pressed_at = board().now();
            board().key("PA0").press(pressed_at, sim::millis(20));
            return false;
        });
        ASSERT_NE(pressed_at, 0u);
        const sim::Usart& u = board().usart1();
        EXPECT_EQ(u.overruns(), 1u) << "'B' ended while 'A' waited in DR";
        if (row.storms) {
            EXPECT_GT(r.entries, 10000u);
            EXPECT_EQ(r.steps_after_press, 0u);
            EXPECT_EQ(u.sr() & (sim::Usart::kRxne | sim::Usart::kOre), sim::Usart::kOre);
            EXPECT_TRUE(u.irq_line());
            continue;
        }
        // 'A', the key, and one more entry that reads DR for the overrun alone.
        EXPECT_EQ(r.entries, 3u);
        EXPECT_GE(r.steps_after_press, 20u);
        EXPECT_EQ(u.sr() & (sim::Usart::kRxne | sim::Usart::kOre), 0);
        EXPECT_FALSE(u.irq_line());
        // 'B' is lost: the line of 'A' is discarded up to its CR LF, the next one completes.
        EXPECT_EQ(USART_RX_STA, 0);
        type("C\r\nD\r\n");
        EXPECT_EQ(USART_RX_STA, 0xC1) << std::hex << int(USART_RX_STA);
        EXPECT_EQ(USART_RX_BUF[0], 'D');
    }
}

TEST_F(ConsoleTest, FputcSendsTheLowByteAndReturnsItsArgument) {
    auto& b = console();
    int result = 0;
    ASSERT_TRUE(b.call([&] { result = fw_fputc(0x141, nullptr); }));
    EXPECT_EQ(result, 0x141);
    b.wait(sim::millis(3));
    EXPECT_EQ(b.terminal().text(), "A");
    EXPECT_EQ(b.terminal().framing_errors(), 0u);
}

TEST_F(ConsoleTest, EachFputcReturnsAsSoonAsThePreviousFrameHasLeft) {
    auto& b = console();
    b.wait(sim::millis(2));  // past the idle frame that enabling the transmitter sends
    std::vector<Ticks> returned;
    ASSERT_TRUE(b.call([&] {
        for (char c : std::string("abc")) {
            fw_fputc(c, nullptr);
            returned.push_back(b.now());
        }
    }));
    b.wait(sim::millis(4));
    ASSERT_EQ(b.terminal().text(), "abc");
    const auto& rx = b.terminal().received();
    const Ticks frame = b.terminal().frame_time();
    // The first goes at once (TC from reset): its start bit begins on the next oversampling tick.
    // Each next one waits for the frame before it.
    ASSERT_GE(rx[0].start, returned[0]);
    EXPECT_LE(rx[0].start - returned[0], b.usart1().bit_time() / 16);
    for (size_t i = 1; i < 3; ++i) {
        const Ticks left = rx[i - 1].start + frame;
        EXPECT_GE(returned[i], left) << i;
        EXPECT_LT(returned[i] - left, sim::micros(2)) << i;
    }
}

TEST_F(ConsoleTest, PrintfFromFirmwareLeavesOnPa9) {
    sim::Board& b = make_board({}, test_support::app_image("serial-hello"));
    b.run(sim::millis(60));
    EXPECT_EQ(b.terminal().text(), "serial-hello: BRR 0x1D4C\r\nready\n");
    EXPECT_EQ(b.terminal().framing_errors(), 0u);
    const auto records = b.timeline().of_kind("serial_tx");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().text("text"), "ready\n");
}

// The console application answers every complete line, and only complete lines, as "> LINE"
// CR LF, and releases each for the next one.
TEST_F(ConsoleTest, TheConsoleApplicationEchoesEachCompleteLine) {
    const std::string x63(63, 'x');
    struct Row {
        const char* what;
        std::string typed;
        std::string echoed;
    };
    const Row rows[] = {
        {"one line", "hello\r\n", "> hello\r\n"},
        {"lines back to back", "hello\r\nAB\r\n", "> hello\r\n> AB\r\n"},
        {"an empty line", "\r\n", "> \r\n"},
        {"any byte but CR", std::string("\0\n\xFF", 3) + "\r\n", std::string("> \0\n\xFF", 5) + "\r\n"},
        {"the longest line", x63 + "\r\n", "> " + x63 + "\r\n"},
        {"an overlong line gets no answer", x63 + "yyyyyyy\r\nOK\r\n", "> OK\r\n"},
        {"nor a line broken by a CR", "bro\rken\r\nOK\r\n", "> OK\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        sim::Board& b = make_board({}, test_support::app_image("console"));
        b.terminal().type(r.typed, sim::millis(10));
        b.run(b.terminal().typing_done_at() + sim::millis(100));
        EXPECT_EQ(b.terminal().text(), r.echoed);
        EXPECT_EQ(b.terminal().framing_errors(), 0u);
        EXPECT_EQ(b.usart1().overruns(), 0u);
        EXPECT_EQ(*b.image().console_status, 0) << "released";
    }
}

TEST_F(ConsoleTest, AWrongBaudRateOnEitherSideGivesGarbage) {
    {
        SCOPED_TRACE("terminal types at 4800");
        auto& b = console();
        b.terminal().set_baud(4800);
        type("AB\r\n");
        EXPECT_NE(USART_RX_STA, 0xC2);
        EXPECT_NE(buffer().substr(0, 2), "AB");
    }
    {
        SCOPED_TRACE("terminal listens at 19200");
        auto& b = console();
        b.terminal().set_baud(19200);
        ASSERT_TRUE(b.call([] {
            for (char c : std::string("AB\r\n")) fw_fputc(c, nullptr);
        }));
        b.wait(sim::millis(3));
        EXPECT_NE(b.terminal().text(), "AB\r\n");
        EXPECT_GT(b.terminal().framing_errors(), 0u);
    }
}

// The waveform of PA9 in a VCD, decoded by sigrok's UART decoder, gives the bytes the firmware sent.
TEST_F(ConsoleTest, SigrokDecodesTheVcdOfPa9) {
    // NOLINTNEXTLINE(cert-env33-c): a fixed command line, the shell's lookup of the program under test
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli is not installed";
    sim::Board& b = make_board({}, test_support::app_image("serial-hello"));
    b.run(sim::millis(60));
    const std::string expected = "serial-hello: BRR 0x1D4C\r\nready\n";
    ASSERT_EQ(b.terminal().text(), expected);

    const auto dir = std::filesystem::temp_directory_path() / ("servo-usart-vcd-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string vcd = (dir / "pa9.vcd").string();
    const std::string out = (dir / "decoded.txt").string();
    std::string error;
    ASSERT_TRUE(sim::write_vcd(vcd, {&b.pin("PA9").signal()}, b.now(), &error)) << error;
    // 1 ps timescale: a downsample of 10^6 decodes at 1 MHz, about 104 samples a bit.
    const std::string command = "sigrok-cli -I vcd:downsample=1000000 -i " + vcd +
                                " -P uart:tx=PA9:baudrate=9600:format=hex -A uart=tx-data > " + out + " 2>&1";
    // NOLINTNEXTLINE(cert-env33-c): runs sigrok-cli, the program under test, on files the test wrote
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out);
    std::string decoded;
    std::string line;
    const std::regex data(R"(^uart-1: ([0-9A-Fa-f]{2})$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, data)) decoded += static_cast<char>(std::stoi(m[1], nullptr, 16));
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(decoded, expected);
}

}  // namespace
