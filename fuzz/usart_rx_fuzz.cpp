// libFuzzer target: the console's line reception under arbitrary input. Each input is a stream of
// bytes with arbitrary gaps, typed as real frames onto PA10 by the terminal, received by the USART
// model and handled by the firmware's USART1_IRQHandler. After every byte it checks:
//   - the status is consistent: bit 7 (complete) only together with bit 6 (CR seen);
//   - with terminal and console at the same rate, status and buffer are exactly what the receive
//     table gives for the bytes typed so far (nothing lost, no overrun);
//   - a complete line is never touched again until it is released;
//   - nothing in the firmware's memory image changes outside USART_RX_BUF and USART_RX_STA.
//
// Input: byte 0 chooses the terminal's rate (mostly the console's own 9600, sometimes off or far
// off) and whether a consumer releases each complete line; then (gap, byte) pairs, the gap in
// 1/64 bit of idle line before the byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"
#include "SYSTEM/usart/usart.h"
#include "board/board.h"
#include "system_stm32f10x.h"

extern "C" const firmware_image firmware_image_fw_servo_open;

namespace {

// The receive table, written from its description: the oracle.
struct Reference {
    uint8_t status = 0;
    uint8_t buffer[USART_REC_LEN] = {};
    void take(uint8_t byte) {
        if (status & 0x80) return;
        if (status & 0x40) {
            status = byte == 0x0A ? static_cast<uint8_t>(status | 0x80) : 0;
            return;
        }
        if (byte == 0x0D) {
            status |= 0x40;
            return;
        }
        buffer[status & 0x3F] = byte;
        status = static_cast<uint8_t>(status + 1);
        if (status > 63) status = 0;
    }
};

[[noreturn]] void fail(const char* what, unsigned a = 0, unsigned b = 0) {
    std::fprintf(stderr, "usart_rx_fuzz: %s (0x%x, 0x%x)\n", what, a, b);
    std::abort();
}

// The firmware's memory image apart from the two receive variables.
std::vector<uint8_t> image_outside_console(const firmware_image& image) {
    std::vector<uint8_t> out;
    auto add = [&](const unsigned char* begin, const unsigned char* end) {
        for (const unsigned char* p = begin; p < end; ++p) {
            const bool buffer = p >= USART_RX_BUF && p < USART_RX_BUF + USART_REC_LEN;
            const bool status = p == &USART_RX_STA;
            out.push_back(buffer || status ? 0 : *p);
        }
    };
    add(image.data_begin, image.data_end);
    add(image.bss_begin, image.bss_end);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static constexpr uint32_t kRates[8] = {9600, 9600, 9600, 9600, 9800, 9400, 4800, 19200};
    const uint32_t rate = kRates[data[0] & 7u];
    const bool exact = rate == 9600;
    const bool release = (data[0] & 8u) != 0;

    const firmware_image& image = firmware_image_fw_servo_open;
    sim::Board board(image);
    if (!board.call([] {
            SystemInit();
            delay_init(72);
            NVIC_Configuration();
            uart_init(9600);
        }))
        fail("bring-up did not finish");
    const std::vector<uint8_t> untouched = image_outside_console(image);

    sim::SerialTerminal& terminal = board.terminal();
    terminal.set_baud(rate);
    const sim::Ticks bit = terminal.bit_time();
    Reference reference;
    uint8_t complete_status = 0;
    uint8_t complete_buffer[USART_REC_LEN];
    bool complete = false;

    sim::Ticks start = board.now() + 2 * bit;
    for (size_t i = 1; i + 1 < size; i += 2) {
        start += bit * data[i] / 64;
        const uint8_t byte = data[i + 1];
        terminal.type(std::string_view(reinterpret_cast<const char*>(&byte), 1), start);
        start = terminal.typing_done_at();
        // By the next byte's start bit the handler has long finished with this one.
        board.wait(start - board.now());

        const uint8_t status = USART_RX_STA;
        if ((status & 0x80) && !(status & 0x40)) fail("complete without CR", status);
        if (image_outside_console(image) != untouched) fail("write outside the receive buffer", status);
        if (complete && (status != complete_status || std::memcmp(USART_RX_BUF, complete_buffer, USART_REC_LEN) != 0))
            fail("a complete line changed", complete_status, status);
        if (exact) {
            reference.take(byte);
            if (board.usart1().overruns() != 0) fail("overrun at the console's own rate");
            if (status != reference.status) fail("status differs from the receive table", status, reference.status);
            if (std::memcmp(USART_RX_BUF, reference.buffer, USART_REC_LEN) != 0) fail("buffer differs", status);
        }
        if (status & 0x80) {
            if (release) {
                USART_RX_STA = 0;  // a consumer took the line
                reference.status = 0;
                complete = false;
            } else if (!complete) {
                complete = true;
                complete_status = status;
                std::memcpy(complete_buffer, USART_RX_BUF, USART_REC_LEN);
            }
        }
    }
    return 0;
}
