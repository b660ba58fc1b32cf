// The serial terminal's input from --serial-in and --serial-file, typed a chunk at a time: each
// chunk is queued before the one before it is out, so the bytes follow each other exactly as if
// all were queued at once, while only a chunk is held in memory however long the input.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "board/board.h"
#include "options.h"

namespace servo_sim {

class SerialFeed {
public:
    SerialFeed();
    ~SerialFeed();
    SerialFeed(const SerialFeed&) = delete;
    SerialFeed& operator=(const SerialFeed&) = delete;

    // Opens the files (before the run, so that a missing one is an error at once); false with a
    // message if one cannot be.
    bool open(const std::vector<SerialInput>& inputs, std::string* error);
    // Starts typing at `at`.
    void start(sim::Board& board, sim::Ticks at);
    // What went wrong reading a file during the run; empty if nothing did.
    const std::string& error() const { return error_; }

private:
    struct Source {
        std::string text;              // the bytes of --serial-in
        std::FILE* file = nullptr;     // or a file of --serial-file
        std::string name;
    };
    std::string next_chunk();
    void feed(sim::Ticks at);

    std::vector<Source> sources_;
    size_t current_ = 0;
    sim::Board* board_ = nullptr;
    sim::Event event_;
    std::string error_;
};

}  // namespace servo_sim
