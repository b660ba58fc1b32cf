// The framing of the GDB remote serial protocol: `$payload#cs` packets with a modulo-256
// checksum, `+`/`-` acknowledgements, the interrupt byte 0x03 between packets, `}` escapes
// and run-length encoding inside a payload, and the hex encodings most commands use.
#pragma once

#include <cstddef>
#include <deque>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gdb {

uint8_t checksum(std::string_view payload);

// `$payload#cs`, with the bytes the framing reserves (`$`, `#`, `}`, `*`) escaped.
std::string frame(std::string_view payload);

// Undoes `}` escapes (the binary data of X packets, any payload gdb sends).
std::string unescape(std::string_view escaped);
// Expands run-length encoding: `c*N` repeats c (N - 29) more times. Empty on a malformed run.
std::optional<std::string> expand_runs(std::string_view payload);

std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view text);
// Even number of hex digits, nothing else.
std::optional<std::vector<uint8_t>> from_hex(std::string_view hex);
// A target-endian (little) 32-bit word as 8 hex digits, and back.
std::string word_hex(uint32_t value);
std::optional<uint32_t> parse_word_hex(std::string_view hex);
// A big-endian hex number (addresses, lengths, register numbers) of at most 8 digits.
std::optional<uint32_t> parse_number(std::string_view hex);

// What the byte stream from the debugger carries, one item at a time.
struct Incoming {
    enum class Kind {
        Packet,       // a well-formed packet; `payload` unescaped, runs expanded
        BadPacket,    // checksum mismatch, malformed run, or too long; `payload` says which
        Ack,          // +
        Nack,         // -
        Interrupt,    // 0x03 outside a packet
    };
    Kind kind;
    std::string payload;
};

// Splits the debugger's byte stream into items. Bytes between items that are none of the above
// (line noise, a telnet user's typing) are skipped.
class Framer {
public:
    explicit Framer(size_t max_payload) : max_payload_(max_payload) {}
    void feed(std::string_view bytes);
    // The next complete item, if any.
    std::optional<Incoming> next();

private:
    enum class State { Idle, Payload, Checksum1, Checksum2 };
    void finish_packet();

    size_t max_payload_;
    State state_ = State::Idle;
    std::string payload_;
    bool overlong_ = false;
    char checksum_high_ = 0;
    std::deque<Incoming> ready_;
};

}  // namespace gdb
