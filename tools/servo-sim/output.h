// Standard output of servo-sim: every write checked, so that a full disk or a closed descriptor
// ends the run with a message instead of results silently lost. (A reader that goes away ends it
// by SIGPIPE, as for any tool in a pipeline.)
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace servo_sim {

class Output {
public:
    // Room a writer that formats straight into the block may fill before it ends the line.
    static constexpr size_t kLineRoom = 512;

    // Line by line (a live run) or in blocks of about kBlock bytes, one write each.
    explicit Output(bool line_buffered);
    // One line, of any length; the newline is added.
    void line(std::string_view text);
    // The text of the line being made, for a caller that formats into a string: append, then
    // end_line(), or drop what was appended with cancel_line().
    std::string& open_line() {
        line_.clear();
        return line_;
    }
    void end_line() { line(line_); }
    void cancel_line() { line_.clear(); }
    // Where the next line goes, with kLineRoom bytes free, for a writer that formats straight
    // into the block: line_at(end) then ends the line where the writer stopped.
    char* room() { return block_.get() + used_; }
    void line_at(char* end) {
        *end++ = '\n';
        used_ = static_cast<size_t>(end - block_.get());
        if (line_buffered_ || used_ >= kBlock) write_pending();
    }
    // Writes what is pending and flushes; false once anything has failed to be written.
    bool flush();
    bool failed() const { return error_ != 0; }
    // The message for stderr once failed.
    std::string_view error() const;

private:
    // Small enough that the block stays in the first-level cache while lines are made in it.
    static constexpr size_t kBlock = size_t{16} * 1024;
    // A block holds a whole line of room() past kBlock and its newline.
    static constexpr size_t kCapacity = kBlock + kLineRoom + 1;
    void write_pending();
    bool line_buffered_;
    std::unique_ptr<char[]> block_;
    size_t used_ = 0;  // below kBlock between lines
    std::string line_;
    int error_ = 0;  // errno of the first failure
};

}  // namespace servo_sim
