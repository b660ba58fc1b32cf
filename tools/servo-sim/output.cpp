#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace servo_sim {

Output::Output(bool line_buffered) : line_buffered_(line_buffered) {
    // Whole blocks go straight through stdio's buffer; a live run writes each line as it comes.
    if (line_buffered) std::setvbuf(stdout, nullptr, _IOLBF, 0);
    pending_.reserve(kBlock + 4096);
}

void Output::write_pending() {
    if (error_ == 0 && !pending_.empty()) {
        errno = 0;
        if (std::fwrite(pending_.data(), 1, pending_.size(), stdout) != pending_.size())
            error_ = errno != 0 ? errno : EIO;
    }
    pending_.clear();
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
