#include "serial_feed.h"

#include <cerrno>
#include <cstring>

namespace servo_sim {

namespace {
// Bytes queued at a time: about 40,000 line changes.
constexpr size_t kChunk = 4096;
}  // namespace

SerialFeed::SerialFeed() : event_([this](sim::Ticks at) { feed(at); }) {}

SerialFeed::~SerialFeed() {
    for (const Source& s : sources_)
        if (s.file != nullptr && s.file != stdin) std::fclose(s.file);
}

bool SerialFeed::open(const std::vector<SerialInput>& inputs, std::string* error) {
    for (const auto& input : inputs) {
        Source source;
        if (!input.from_file) {
            source.text = input.text;
        } else {
            source.name = input.text;
            source.file = input.text == "-" ? stdin : std::fopen(input.text.c_str(), "rb");
            if (source.file == nullptr) {
                *error = "cannot read " + shown(input.text) + ": " + std::strerror(errno);
                return false;
            }
        }
        sources_.push_back(std::move(source));
    }
    return true;
}

void SerialFeed::start(sim::Board& board, sim::Ticks at) {
    board_ = &board;
    feed(at);  // now, so that the first byte starts at `at` exactly
}

std::string SerialFeed::next_chunk() {
    std::string chunk;
    while (chunk.size() < kChunk && current_ < sources_.size()) {
        Source& s = sources_[current_];
        if (s.file == nullptr) {
            chunk += s.text;  // a command-line argument: small
            ++current_;
            continue;
        }
        char buffer[kChunk];
        const size_t n = std::fread(buffer, 1, kChunk - chunk.size(), s.file);
        chunk.append(buffer, n);
        if (n == 0) {
            if (std::ferror(s.file) != 0 && error_.empty())
                error_ = "cannot read " + shown(s.name) + ": " + std::strerror(errno);
            ++current_;
        }
    }
    return chunk;
}

void SerialFeed::feed(sim::Ticks at) {
    const std::string chunk = next_chunk();
    if (chunk.empty()) return;
    sim::SerialTerminal& terminal = board_->terminal();
    terminal.type(chunk, at);
    // The next chunk goes in while half of this one is still to be typed (an event fires at an
    // access point at or after its time, so a little later).
    const sim::Ticks done = terminal.typing_done_at();
    const sim::Ticks half = chunk.size() / 2 * terminal.frame_time();
    board_->scheduler().schedule(event_, done - half > at ? done - half : at);
}

}  // namespace servo_sim
