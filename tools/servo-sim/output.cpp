#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace servo_sim {

Output::Output(bool line_buffered) : line_buffered_(line_buffered), block_(new char[kCapacity]) {
    // The blocks (or, live, the lines) are whole writes already: stdio need not copy them into a
    // buffer of its own first. Set once, before anything is written.
    static const bool unbuffered = std::setvbuf(stdout, nullptr, _IONBF, 0) == 0;
    (void)unbuffered;
}

void Output::line(std::string_view text) {
    // A line longer than the block's room goes out in pieces: the bytes are the same.
    while (text.size() >= kCapacity - used_) {
        const size_t n = kCapacity - used_;
        std::memcpy(block_.get() + used_, text.data(), n);
        used_ += n;
        text.remove_prefix(n);
        write_pending();
    }
    std::memcpy(block_.get() + used_, text.data(), text.size());
    line_at(block_.get() + used_ + text.size());
}

void Output::write_pending() {
    if (error_ == 0 && used_ != 0) {
        errno = 0;
        if (std::fwrite(block_.get(), 1, used_, stdout) != used_) error_ = errno != 0 ? errno : EIO;
    }
    used_ = 0;
}

bool Output::flush() {
    write_pending();
    if (error_ == 0) {
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) error_ = errno != 0 ? errno : EIO;
    }
    return error_ == 0;
}

std::string_view Output::error() const { return error_ != 0 ? std::strerror(error_) : ""; }

}  // namespace servo_sim
