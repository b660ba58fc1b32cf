/*
 * Turns payloads into checksummed `$...#cs` frames and a raw byte stream back into packets. On the
 * way out, `frame` escapes the payload and then sums the escaped bytes. On the way in,
 * `Framer::feed` runs a state machine one byte at a time and checks the sum over the bytes as
 * received; `finish_packet` then expands runs and removes escapes, in that order. Finished items
 * wait in a queue until `next` takes them. The hex helpers share one digit table and report bad
 * input as an empty optional.
 */
#include "packet.h"

#include <charconv>

namespace gdb {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Takes either case. -1 marks a non-digit, so callers must test the sign before combining two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool reserved(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }
}  // namespace

// Only the low byte of the sum is kept: "OK" is 0x4f + 0x4b = 0x9a, framed as `$OK#9a`.
uint8_t checksum(std::string_view payload) {
    unsigned sum = 0;
    for (const char c : payload) sum += static_cast<unsigned char>(c);
    return static_cast<uint8_t>(sum);
}

std::string frame(std::string_view payload) {
    std::string escaped;
    escaped.reserve(payload.size() + 4);
    for (const char c : payload) {
        if (reserved(c)) {
            // Flipping bit 5 moves the byte out of the reserved set: `#` (0x23) goes out as `}`
            // and 0x03. The same XOR in `unescape` restores it.
            escaped += '}';
            escaped += static_cast<char>(c ^ 0x20);
        } else {
            escaped += c;
        }
    }
    const uint8_t sum = checksum(escaped);
    std::string out = "$" + escaped + "#";
    out += kDigits[sum >> 4];
    out += kDigits[sum & 0xF];
    return out;
}

std::string unescape(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
        // A lone `}` at the very end has nothing to unescape and is kept as it is.
        if (escaped[i] == '}' && i + 1 < escaped.size()) {
            out += static_cast<char>(escaped[++i] ^ 0x20);
        } else {
            out += escaped[i];
        }
    }
    return out;
}

// Escape pairs are copied through still escaped, because `unescape` runs on the result.
std::optional<std::string> expand_runs(std::string_view payload) {
    std::string out;
    out.reserve(payload.size());
    for (size_t i = 0; i < payload.size(); ++i) {
        const char c = payload[i];
        if (c == '}' && i + 1 < payload.size()) {
            // An escaped byte is data, never a run marker.
            out += c;
            out += payload[++i];
            continue;
        }
        if (c != '*') {
            out += c;
            continue;
        }
        // A run repeats the byte before it; the count byte is 29 more than the repeats, printable.
        if (out.empty() || i + 1 >= payload.size()) return std::nullopt;
        // For "0* " the count byte is a space, 32 - 29 = 3, giving "0000". The upper limit of 97
        // corresponds to `~` (126).
        const int repeats = static_cast<unsigned char>(payload[++i]) - 29;
        if (repeats < 3 || repeats > 97) return std::nullopt;
        out.append(static_cast<size_t>(repeats), out.back());
    }
    return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::string to_hex(std::string_view text) {
    return to_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Empty input yields an empty vector, not a failure.
std::optional<std::vector<uint8_t>> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}

// Lowest byte first: 0x12345678 becomes "78563412".
std::string word_hex(uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return to_hex(bytes);
}

std::optional<uint32_t> parse_word_hex(std::string_view hex) {
    if (hex.size() != 8) return std::nullopt;
    const auto bytes = from_hex(hex);
    if (!bytes) return std::nullopt;
    return static_cast<uint32_t>((*bytes)[0]) | static_cast<uint32_t>((*bytes)[1]) << 8 |
           static_cast<uint32_t>((*bytes)[2]) << 16 | static_cast<uint32_t>((*bytes)[3]) << 24;
}

std::optional<uint32_t> parse_number(std::string_view hex) {
    if (hex.empty() || hex.size() > 8) return std::nullopt;
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    // `from_chars` stops at the first non-digit, so the end check is what rejects "12g" or a "0x"
    // prefix.
    if (error != std::errc{} || end != hex.data() + hex.size()) return std::nullopt;
    return value;
}

// The state lives in members, so a packet may arrive split over several calls, and one call may
// queue several items.
void Framer::feed(std::string_view bytes) {
    for (const char c : bytes) {
        switch (state_) {
            case State::Idle:
                if (c == '$') {
                    state_ = State::Payload;
                    payload_.clear();
                    overlong_ = false;
                } else if (c == '+') {
                    ready_.push_back({Incoming::Kind::Ack, {}});
                } else if (c == '-') {
                    ready_.push_back({Incoming::Kind::Nack, {}});
                } else if (c == '\x03') {
                    ready_.push_back({Incoming::Kind::Interrupt, {}});
                }
                break;
            case State::Payload:
                if (c == '#') {
                    state_ = State::Checksum1;
                } else if (c == '$') {
                    // A packet cut short by a new one: the debugger gave up on the first.
                    ready_.push_back({Incoming::Kind::BadPacket, "packet restarted before its end"});
                    // The state stays Payload: this `$` already opens the new packet.
                    payload_.clear();
                    overlong_ = false;
                } else if (payload_.size() < max_payload_) {
                    payload_ += c;
                } else {
                    // Excess bytes are dropped but still consumed up to the `#`, so that they are
                    // not read as acknowledgements or interrupts.
                    overlong_ = true;
                }
                break;
            case State::Checksum1:
                checksum_high_ = c;
                state_ = State::Checksum2;
                break;
            case State::Checksum2: {
                state_ = State::Idle;
                const int high = hex_value(checksum_high_);
                const int low = hex_value(c);
                // Tested before the checksum, which a truncated payload would normally fail with a
                // misleading reason.
                if (overlong_) {
                    ready_.push_back({Incoming::Kind::BadPacket, "packet longer than the advertised size"});
                } else if (high < 0 || low < 0 || checksum(payload_) != (high << 4 | low)) {
                    ready_.push_back({Incoming::Kind::BadPacket, "checksum mismatch"});
                } else {
                    finish_packet();
                }
                break;
            }
        }
    }
}

void Framer::finish_packet() {
    // Runs must be expanded first: once unescaped, a literal `*` would look like a run marker.
    auto expanded = expand_runs(payload_);
    if (!expanded) {
        ready_.push_back({Incoming::Kind::BadPacket, "malformed run-length encoding"});
        return;
    }
    ready_.push_back({Incoming::Kind::Packet, unescape(*expanded)});
}

// Items come out in order of arrival; call until it returns empty.
std::optional<Incoming> Framer::next() {
    if (ready_.empty()) return std::nullopt;
    Incoming item = std::move(ready_.front());
    ready_.pop_front();
    return item;
}

}  // namespace gdb
