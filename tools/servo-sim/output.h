// Standard output of servo-sim: every write checked, so that a full disk or a closed descriptor
// ends the run with a message instead of results silently lost. (A reader that goes away ends it
// by SIGPIPE, as for any tool in a pipeline.)
#pragma once

#include <string_view>

namespace servo_sim {

class Output {
public:
    // Line by line (a live run) or in blocks.
    explicit Output(bool line_buffered);
    // One line; the newline is added.
    void line(std::string_view text);
    // Flushes; false once anything has failed to be written.
    bool flush();
    bool failed() const { return error_ != 0; }
    // The message for stderr once failed.
    std::string_view error() const;

private:
    int error_ = 0;  // errno of the first failure
};

}  // namespace servo_sim
