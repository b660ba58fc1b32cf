// Standard output of servo-sim: every write checked, so that a full disk or a closed descriptor
// ends the run with a message instead of results silently lost. (A reader that goes away ends it
// by SIGPIPE, as for any tool in a pipeline.)
#pragma once

#include <string>
#include <string_view>

namespace servo_sim {

class Output {
public:
    // Line by line (a live run) or in blocks of kBlock bytes, one write each.
    explicit Output(bool line_buffered);
    // One line; the newline is added.
    void line(std::string_view text) {
        pending_ += text;
        end_line();
    }
    // The text of the line being made, for a caller that formats straight into it: append, then
    // end_line(), or drop what was appended with cancel_line().
    std::string& open_line() {
        line_start_ = pending_.size();
        return pending_;
    }
    void end_line() {
        pending_ += '\n';
        if (line_buffered_ || pending_.size() >= kBlock) write_pending();
    }
    void cancel_line() { pending_.resize(line_start_); }
    // Writes what is pending and flushes; false once anything has failed to be written.
    bool flush();
    bool failed() const { return error_ != 0; }
    // The message for stderr once failed.
    std::string_view error() const;

private:
    static constexpr size_t kBlock = size_t{64} * 1024;
    void write_pending();
    bool line_buffered_;
    std::string pending_;
    size_t line_start_ = 0;
    int error_ = 0;  // errno of the first failure
};

}  // namespace servo_sim
