// servo-sim's standard output: lines of any length, and lines formatted straight into its block,
// come out whole and in order however they fall across the blocks' writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "output.h"

namespace {

// What `write` puts on standard output, read back from a file standing in for it.
template <class Write>
std::string written(Write write) {
    char path[] = "/tmp/servo-output-testXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(fd, 1);
    write();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

TEST(Output, LinesOfAnyLengthComeOutWholeAndInOrder) {
    for (const bool line_buffered : {false, true}) {
        std::string want;
        const std::string out = written([&] {
            servo_sim::Output output(line_buffered);
            int n = 0;
            // Around the block's size and its room, and far past both.
            for (const size_t size : {0, 1, 100, 16383, 16384, 16385, 16896, 16897, 40000, 5, 70000, 16000}) {
                const std::string line(size, static_cast<char>('a' + n++ % 26));
                output.line(line);
                want += line + '\n';
                // A line formatted in the block itself after each.
                char* p = output.room();
                std::memset(p, 'R', servo_sim::Output::kLineRoom);
                output.line_at(p + servo_sim::Output::kLineRoom);
                want += std::string(servo_sim::Output::kLineRoom, 'R') + '\n';
            }
            std::string& text = output.open_line();
            text = "kept";
            output.end_line();
            output.open_line() += "dropped";
            output.cancel_line();
            want += "kept\n";
            EXPECT_TRUE(output.flush());
        });
        EXPECT_EQ(out.size(), want.size()) << line_buffered;
        EXPECT_TRUE(out == want) << line_buffered;
    }
}

}  // namespace
