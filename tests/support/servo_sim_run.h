// servo-sim run as a user runs it, from a test: a whole process with its exit status and what
// it wrote on standard output and standard error.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out, err;
};

// Runs servo-sim with `args` (each quoted for the shell), standard input from `stdin_path`.
Outcome run_sim(const std::vector<std::string>& args, const std::string& stdin_path = "/dev/null");
// The same for another program of the build.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& stdin_path = "/dev/null");

// The whole contents of a file (empty if it cannot be read).
std::string slurp(const std::string& path);

}  // namespace test_support
