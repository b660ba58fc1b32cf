// libFuzzer target: the console's line reception under arbitrary input. Each input is a stream of
// bytes with arbitrary gaps, typed as real frames onto PA10 by the terminal, received by the USART
// model and handled by the firmware's USART1_IRQHandler. After every byte it checks:
//   - the status is consistent: bit 7 (complete) only together with bit 6 (CR seen);
//   - with terminal and console at the same rate, status and buffer are exactly what the receive
//     table gives for the bytes typed so far (nothing lost, no overrun);
//   - a complete line is never touched again until it is released;
//   - nothing in the firmware's memory image changes outside the console's receive state.
//
// Input: byte 0 chooses the terminal's rate (mostly the console's own 9600, sometimes off or far
// off) and whether a consumer releases each complete line; then (gap, byte) pairs, the gap in
// 1/64 bit of idle line before the byte.
//
// One board serves every execution: it is brought up once, and each execution starts from the
// firmware's memory as the bring-up left it, on an idle line, at the same phase of the console's
// baud clock, so that the same input always gives the same frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"
#include "SYSTEM/usart/usart.h"
#include "board/board.h"
#include "system_stm32f10x.h"

extern "C" const firmware_image firmware_image_fw_servo_open;

namespace {

// The receive table, written from its description: the oracle. A discarded line is dropped up
// to and including the CR LF that ends it (the CR that discarded it may be that CR); so is the
// rest of a line whose bytes were dropped while a complete line waited.
struct Reference {
    uint8_t status = 0;
    uint8_t buffer[USART_REC_LEN] = {};
    bool dropping = false;
    bool dropped_cr = false;  // the last byte dropped was a CR

    void drop(uint8_t byte) {
        dropping = !(dropped_cr && byte == 0x0A);
        dropped_cr = byte == 0x0D;
    }
    void take(uint8_t byte) {
        if (dropping || (status & 0x80)) {
            if (!dropping) dropped_cr = false;
            drop(byte);
            return;
        }
        if (status & 0x40) {
            if (byte == 0x0A) {
                status |= 0x80;
            } else {
                status = 0;
                dropped_cr = false;
                drop(byte);
            }
            return;
        }
        if (byte == 0x0D) {
            status |= 0x40;
            return;
        }
        buffer[status & 0x3F] = byte;
        status = static_cast<uint8_t>(status + 1);
        if (status > 63) {
            status = 0;
            dropping = true;
            dropped_cr = false;
        }
    }
};

[[noreturn]] void fail(const char* what, unsigned a = 0, unsigned b = 0) {
    std::fprintf(stderr, "usart_rx_fuzz: %s (0x%x, 0x%x)\n", what, a, b);
    std::abort();
}

// Whether n bytes at a and b are equal: a word at a time, and without the sanitizer's range checks
// of memcmp (the firmware's memory has no redzones to check).
__attribute__((no_sanitize("address"))) bool same_bytes(const unsigned char* a, const unsigned char* b, size_t n) {
    uint64_t differ = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        differ |= x ^ y;
    }
    for (; i < n; ++i) differ |= static_cast<uint64_t>(a[i] ^ b[i]);
    return differ == 0;
}

// The firmware's memory image (initialised, then zero-initialised variables) as one block.
class MemoryImage {
public:
    explicit MemoryImage(const firmware_image& image) : image_(image) {
        // The stretches outside the console's receive variables, each with its offset in the block.
        size_t offset = 0;
        for (auto [begin, end] : {std::pair{image.data_begin, image.data_end}, std::pair{image.bss_begin, image.bss_end}}) {
            const unsigned char* run = begin;
            for (const unsigned char* p = begin; p <= end; ++p) {
                if (p != end && !console(p)) continue;
                if (p > run) outside_.push_back({run, offset + static_cast<size_t>(run - begin), static_cast<size_t>(p - run)});
                run = p + 1;
            }
            offset += static_cast<size_t>(end - begin);
        }
    }
    std::vector<uint8_t> save() const {
        std::vector<uint8_t> out(image_.data_begin, image_.data_end);
        out.insert(out.end(), image_.bss_begin, image_.bss_end);
        return out;
    }
    void restore(const std::vector<uint8_t>& saved) const {
        const auto data = static_cast<size_t>(image_.data_end - image_.data_begin);
        std::memcpy(image_.data_begin, saved.data(), data);
        std::memcpy(image_.bss_begin, saved.data() + data, saved.size() - data);
    }
    // Equal to `saved` everywhere but in the console's receive variables. Runs after every byte.
    bool same_outside_console(const std::vector<uint8_t>& saved) const {
        for (const Stretch& s : outside_)
            if (!same_bytes(s.at, saved.data() + s.offset, s.size)) return false;
        return true;
    }

private:
    static bool console(const unsigned char* p) {
        return (p >= USART_RX_BUF && p < USART_RX_BUF + USART_REC_LEN) || p == &USART_RX_STA || p == &usart_rx_drop;
    }
    struct Stretch {
        const unsigned char* at;
        size_t offset;
        size_t size;
    };
    const firmware_image& image_;
    std::vector<Stretch> outside_;
};

// The board after the bring-up, made once per process.
struct BroughtUp {
    sim::Board board{firmware_image_fw_servo_open};
    MemoryImage memory{firmware_image_fw_servo_open};
    std::vector<uint8_t> after_bringup;
    sim::Ticks usart_bit = 0;
    sim::Ticks origin = 0;  // executions start a whole number of console bits from here
    // The check after each typed byte; it outlives every execution, as a scheduled event must.
    std::function<void()> on_check;
    sim::Event check{[this](sim::Ticks) { on_check(); }};

    BroughtUp() {
        // Nothing is kept for later: no timeline, no console records, no signal histories, no
        // terminal logs.
        board.timeline().set_sink([](const sim::TimelineRecord&) {});
        board.timeline().ignore("serial_rx");  // one per byte typed: not even built
        board.cpu().on_exception_return = nullptr;
        board.terminal().set_recording(false);
        board.servo().set_recording(false);
        for (char port = 'A'; port <= 'E'; ++port)
            for (int n = 0; n < 16; ++n) board.gpio(port).pin(n).signal().set_recording(false);
        if (!board.call([] {
                SystemInit();
                delay_init(72);
                NVIC_Configuration();
                uart_init(9600);
            }))
            fail("bring-up did not finish");
        usart_bit = board.usart1().bit_time();
        board.wait(20 * usart_bit);  // the idle frame that enabling the transmitter sends
        origin = board.now();
        after_bringup = memory.save();
    }
    // Where the next execution starts: on an idle line, the baud clock's phase as at `origin`.
    // The firmware's memory is restored to the bring-up's there, by an event, so that the wait for
    // that moment and the execution's own are one wait.
    sim::Ticks rewind() {
        const sim::Ticks settled = board.now() + 2 * std::max(usart_bit, board.terminal().frame_time());
        const sim::Ticks at = (settled - origin + usart_bit - 1) / usart_bit * usart_bit + origin;
        board.scheduler().schedule(restore, at);
        return at;
    }
    sim::Event restore{[this](sim::Ticks) {
        memory.restore(after_bringup);
        overruns_at_start = board.usart1().overruns();
    }};
    uint64_t overruns_at_start = 0;
};

// One execution: the bytes typed at once, each checked by an event at the start of the next
// one (or when the last has ended), when the handler has long finished with it.
class Execution {
public:
    Execution(BroughtUp& up, sim::Ticks start_at, const uint8_t* data, size_t size) : up_(up), start_at_(start_at) {
        static constexpr uint32_t kRates[8] = {9600, 9600, 9600, 9600, 9800, 9400, 4800, 19200};
        exact_ = kRates[data[0] & 7u] == 9600;
        release_ = (data[0] & 8u) != 0;
        sim::SerialTerminal& terminal = up_.board.terminal();
        terminal.set_baud(kRates[data[0] & 7u]);
        const sim::Ticks bit = terminal.bit_time();
        sim::Ticks start = start_at_ + 2 * bit;
        typed_.reserve(size / 2);
        for (size_t i = 1; i + 1 < size; i += 2) {
            start += bit * data[i] / 64;
            terminal.type(std::string_view(reinterpret_cast<const char*>(&data[i + 1]), 1), start);
            start = terminal.typing_done_at();
            typed_.push_back({data[i + 1], start});
        }
    }
    void run() {
        if (typed_.empty()) {
            up_.board.wait(start_at_ - up_.board.now());
            return;
        }
        up_.on_check = [this] { check(); };
        up_.board.scheduler().schedule(up_.check, typed_.front().checked_at);
        up_.board.wait(typed_.back().checked_at - up_.board.now() + 1);
        if (next_ != typed_.size()) fail("a byte was not checked");
    }

private:
    void check() {
        const uint8_t byte = typed_[next_].byte;
        const uint8_t status = USART_RX_STA;
        if ((status & 0x80) && !(status & 0x40)) fail("complete without CR", status);
        if (!up_.memory.same_outside_console(up_.after_bringup)) fail("write outside the receive state", status);
        if (complete_ && (status != complete_status_ || !same_bytes(USART_RX_BUF, complete_buffer_, USART_REC_LEN)))
            fail("a complete line changed", complete_status_, status);
        if (exact_) {
            reference_.take(byte);
            if (up_.board.usart1().overruns() != up_.overruns_at_start) fail("overrun at the console's own rate");
            if (status != reference_.status) fail("status differs from the receive table", status, reference_.status);
            if (!same_bytes(USART_RX_BUF, reference_.buffer, USART_REC_LEN)) fail("buffer differs", status);
        }
        if (status & 0x80) {
            if (release_) {
                USART_RX_STA = 0;  // a consumer took the line
                reference_.status = 0;
                complete_ = false;
            } else if (!complete_) {
                complete_ = true;
                complete_status_ = status;
                std::memcpy(complete_buffer_, USART_RX_BUF, USART_REC_LEN);
            }
        }
        if (++next_ < typed_.size()) up_.board.scheduler().schedule(up_.check, typed_[next_].checked_at);
    }

    struct Typed {
        uint8_t byte;
        sim::Ticks checked_at;
    };
    BroughtUp& up_;
    std::vector<Typed> typed_;
    size_t next_ = 0;
    bool exact_ = false;
    bool release_ = false;
    sim::Ticks start_at_;
    Reference reference_;
    bool complete_ = false;
    uint8_t complete_status_ = 0;
    uint8_t complete_buffer_[USART_REC_LEN] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static BroughtUp up;
    const sim::Ticks start = up.rewind();
    Execution(up, start, data, size).run();
    return 0;
}
