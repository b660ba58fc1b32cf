// Framing of the gdb remote protocol: what the stub sends parses back to what it meant, and the
// byte stream from a debugger (acks, interrupts, noise, corrupt or oversized packets, escapes and
// runs) splits into the items it carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/packet.h"

namespace {

using gdb::Incoming;

std::vector<Incoming> split(const std::string& bytes, size_t max_payload = 64) {
    gdb::Framer framer(max_payload);
    framer.feed(bytes);
    std::vector<Incoming> items;
    while (auto item = framer.next()) items.push_back(*item);
    return items;
}

TEST(GdbPacket, FramesWithChecksumAndEscapesTheReservedBytes) {
    EXPECT_EQ(gdb::frame("OK"), "$OK#9a");
    EXPECT_EQ(gdb::frame(""), "$#00");
    // $ # } * go out as } and the byte XOR 0x20; the checksum covers the escaped form.
    const std::string framed = gdb::frame(std::string("a$b#c}d*e"));
    EXPECT_EQ(framed.substr(0, 15), "$a}\x04" "b}\x03" "c}]d}\x0a" "e#");
    const auto items = split(framed);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, Incoming::Kind::Packet);
    EXPECT_EQ(items[0].payload, "a$b#c}d*e");
}

TEST(GdbPacket, RoundTripsEveryByteValue) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const auto items = split(gdb::frame(all), 1024);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, Incoming::Kind::Packet);
    EXPECT_EQ(items[0].payload, all);
}

struct StreamCase {
    // cppcheck-suppress unusedStructMember ; read by the name generator, which cppcheck does not follow
    const char* name;
    std::string bytes;
    std::vector<std::pair<Incoming::Kind, std::string>> expected;
};

class GdbStream : public testing::TestWithParam<StreamCase> {};

TEST_P(GdbStream, SplitsIntoItsItems) {
    const StreamCase& c = GetParam();
    const auto items = split(c.bytes);
    ASSERT_EQ(items.size(), c.expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].kind, c.expected[i].first) << "item " << i;
        EXPECT_EQ(items[i].payload, c.expected[i].second) << "item " << i;
    }
}

using K = Incoming::Kind;
INSTANTIATE_TEST_SUITE_P(
    Stream, GdbStream,
    testing::Values(
        StreamCase{"AcksInterruptAndNoise", "+-\x03xyz\r\n$g#67+", {{K::Ack, ""}, {K::Nack, ""}, {K::Interrupt, ""},
                                                                   {K::Packet, "g"}, {K::Ack, ""}}},
        StreamCase{"ChecksumWrong", "$g#68$?#3f", {{K::BadPacket, "checksum mismatch"}, {K::Packet, "?"}}},
        StreamCase{"ChecksumNotHex", "$g#zz", {{K::BadPacket, "checksum mismatch"}}},
        StreamCase{"RestartedPacket", "$m0,4$?#3f", {{K::BadPacket, "packet restarted before its end"}, {K::Packet, "?"}}},
        // 0x03 inside a packet is data, not an interrupt.
        StreamCase{"InterruptByteInsidePacket", gdb::frame("X0,1:\x03"), {{K::Packet, "X0,1:\x03"}}},
        // "0* " is '0' and 3 more ('  ' is 32 - 29 = 3).
        StreamCase{"RunLength", "$0* #7a", {{K::Packet, "0000"}}},
        StreamCase{"RunWithNothingBefore", "$* #4a", {{K::BadPacket, "malformed run-length encoding"}}},
        StreamCase{"Oversized", gdb::frame(std::string(100, 'a')) + gdb::frame("?"),
                   {{K::BadPacket, "packet longer than the advertised size"}, {K::Packet, "?"}}}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(GdbPacket, FeedsByteByByte) {
    gdb::Framer framer(64);
    for (const char c : gdb::frame("qSupported:xmlRegisters=arm")) {
        EXPECT_FALSE(framer.next().has_value());
        framer.feed(std::string(1, c));
    }
    const auto item = framer.next();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->payload, "qSupported:xmlRegisters=arm");
}

TEST(GdbPacket, HexNumbersAndWords) {
    EXPECT_EQ(gdb::word_hex(0x08000131), "31010008");  // target order: little-endian
    EXPECT_EQ(gdb::parse_word_hex("31010008"), 0x08000131u);
    EXPECT_FALSE(gdb::parse_word_hex("3101000").has_value());
    EXPECT_FALSE(gdb::parse_word_hex("3101000g").has_value());
    EXPECT_EQ(gdb::parse_number("40013800"), 0x40013800u);
    EXPECT_EQ(gdb::parse_number("fFfFfFfF"), 0xFFFFFFFFu);
    for (const char* bad : {"", "123456789", "12 ", "-1", "x1"}) EXPECT_FALSE(gdb::parse_number(bad).has_value()) << bad;
    EXPECT_EQ(gdb::from_hex("00ff7A"), (std::vector<uint8_t>{0x00, 0xFF, 0x7A}));
    EXPECT_FALSE(gdb::from_hex("0").has_value());
    EXPECT_FALSE(gdb::from_hex("0g").has_value());
    EXPECT_EQ(gdb::to_hex(std::string_view("reset")), "7265736574");
}

}  // namespace
