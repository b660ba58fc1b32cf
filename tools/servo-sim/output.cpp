/*
 * Sends lines to stdout through stdio and keeps the first failure; after it, line() drops its text
 * and flush() returns false.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace servo_sim {

Output::Output(bool line_buffered) {
    if (line_buffered) std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

void Output::line(std::string_view text) {
    if (error_ != 0) return;
    errno = 0;
    // errno, cleared beforehand, may stay 0 on failure; EIO then keeps error_ nonzero.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fputc('\n', stdout) == EOF)
        error_ = errno != 0 ? errno : EIO;
}

bool Output::flush() {
    if (error_ == 0) {
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) error_ = errno != 0 ? errno : EIO;
    }
    return error_ == 0;
}

std::string_view Output::error() const { return error_ != 0 ? std::strerror(error_) : ""; }

}  // namespace servo_sim
