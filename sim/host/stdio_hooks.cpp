// The firmware's standard output on the host. Its printf, puts and putchar are renamed to these
// when the image is made: the host's C library does the formatting, and every character goes
// through the image's own fputc onto the simulated USART1, exactly as the board's library hands
// them to fputc. Nothing reaches the host's stdout.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"

namespace {

int send(const char* text, size_t length) {
    const firmware_image& image = sim::Board::active().image();
    if (image.fputc == nullptr) {
        std::fprintf(stderr, "servo-sim: image %s printed but has no fputc\n", image.name);
        return -1;
    }
    for (size_t i = 0; i < length; ++i) image.fputc(static_cast<unsigned char>(text[i]), nullptr);
    return static_cast<int>(length);
}

}  // namespace

extern "C" int fw_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[256];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0 || static_cast<size_t>(length) < sizeof small) {
        va_end(again);
        return length < 0 ? length : send(small, static_cast<size_t>(length));
    }
    // Not a local: a reset in the middle of the line leaves this frame without unwinding it. One
    // buffer per exception nesting level, as only a handler at a deeper level can interrupt a
    // print and print itself.
    static std::vector<std::string> buffers;
    const size_t level = sim::Board::active().host().exception_stack().size();
    if (buffers.size() <= level) buffers.resize(level + 1);
    std::string& large = buffers[level];
    large.assign(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    return send(large.data(), static_cast<size_t>(length));
}

extern "C" int fw_puts(const char* text) {
    if (send(text, std::strlen(text)) < 0 || send("\n", 1) < 0) return EOF;
    return 1;
}

extern "C" int fw_putchar(int ch) {
    const char c = static_cast<char>(ch);
    return send(&c, 1) < 0 ? EOF : static_cast<unsigned char>(c);
}
