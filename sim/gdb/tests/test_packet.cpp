// Framing of the remote protocol: what the decoder makes of a byte stream, and what the
// encoder puts on the wire.
#include <gtest/gtest.h>

#include "orvex/gdb/packet.hpp"

using namespace orvex::gdb;
using Kind = Frame::Kind;

namespace {

// Each call builds a fresh decoder and feeds it the whole stream at once, so no state carries over
// between cases. The default limit of 64 exceeds every payload in the table below.
std::vector<Frame> decode(std::string_view bytes, std::size_t limit = 64) {
    PacketDecoder d(limit);
    std::vector<Frame> out;
    d.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
    return out;
}

struct DecodeCase {
    const char* what;
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> frames;
};

}  // namespace

TEST(PacketDecoder, FramesOfAByteStream) {
    // The two digits after # are the payload's byte sum modulo 256: for m0,4 that is 6d+30+2c+34 =
    // fd, and for X0,1:}] the sum 1f9 keeps only f9.
    const std::vector<DecodeCase> cases = {
        {"plain packet", "$g#67", {{Kind::Packet, "g"}}},
        {"upper-case checksum digits", "$m0,4#FD", {{Kind::Packet, "m0,4"}}},
        {"empty packet", "$#00", {{Kind::Packet, ""}}},
        {"wrong checksum", "$g#68", {{Kind::BadChecksum, ""}}},
        {"non-hex checksum", "$g#6z", {{Kind::BadChecksum, ""}}},
        {"acks around a packet",
         "+$g#67-",
         {{Kind::Ack, ""}, {Kind::Packet, "g"}, {Kind::Nak, ""}}},
        {"interrupt byte", "\x03", {{Kind::Interrupt, ""}}},
        {"noise between packets is dropped", "xyz\r\n$?#3f", {{Kind::Packet, "?"}}},
        {"a new start abandons a torn packet", "$m12$g#67", {{Kind::Packet, "g"}}},
        {"0x03 inside a packet is data", "$a\x03#64", {{Kind::Packet, "a\x03"}}},
        {"escapes are left for the command", "$X0,1:}]#f9", {{Kind::Packet, "X0,1:}]"}}},
        {"two packets in one read", "$g#67$?#3f", {{Kind::Packet, "g"}, {Kind::Packet, "?"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto frames = decode(c.bytes);
        // The count must match before the loop, which indexes the expected frames by the decoded
        // size. A mismatch ends the whole test, so later cases do not run.
        ASSERT_EQ(frames.size(), c.frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].kind, c.frames[i].first);
            // Frames other than packets must carry an empty payload, a bad checksum included.
            EXPECT_EQ(frames[i].payload, c.frames[i].second);
        }
    }
}

TEST(PacketDecoder, OversizedPacketIsDroppedAndTheStreamRecovers) {
    const std::string big(100, 'a');
    // The intact packet behind the oversized one shows that decoding resumes at the next start.
    const std::string wire = encode_packet(big) + "$g#67";
    const auto frames = decode(wire, 16);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, Kind::Oversized);
    EXPECT_TRUE(frames[0].payload.empty());
    EXPECT_EQ(frames[1].kind, Kind::Packet);
    EXPECT_EQ(frames[1].payload, "g");
    // Exactly at the limit is still accepted.
    const auto exact = decode(encode_packet(std::string(16, 'b')), 16);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].kind, Kind::Packet);
}

TEST(PacketEncoding, SpecialBytesAreEscapedAndTheChecksumCoversTheWire) {
    const std::string raw = std::string("a}b#c$d*e") + '\0' + "\xff";
    const std::string wire = encode_packet(raw);
    // An escaped byte becomes } followed by the byte XOR 0x20, so # (23) goes out as 03 and * (2a)
    // as 0a. The literals are split because c and d are hex digits and would extend the \x escape
    // before them.
    EXPECT_EQ(wire.substr(0, 14), std::string("$a}]b}\x03") + "c}\x04" + "d}\x0a" + "e");
    const auto frames = decode(wire, 64);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].kind, Kind::Packet);
    // The decoder verifies the checksum over the escaped bytes and leaves them escaped, so the
    // round trip needs this second step.
    EXPECT_EQ(unescape_binary(frames[0].payload), raw);
    // 4f + 4b = 9a.
    EXPECT_EQ(encode_packet("OK"), "$OK#9a");
    EXPECT_EQ(encode_packet(""), "$#00");
}

TEST(PacketEncoding, UnescapeRejectsATrailingEscape) {
    EXPECT_EQ(unescape_binary("ab}"), std::nullopt);
    EXPECT_EQ(unescape_binary("}]}\x03}\x04}\x0a"), std::string("}#$*"));
}

TEST(HexHelpers, ParseAndFormat) {
    EXPECT_EQ(parse_hex("1fFFf000"), 0x1FFFF000u);
    // Empty input is an error, not zero.
    EXPECT_EQ(parse_hex(""), std::nullopt);
    EXPECT_EQ(parse_hex("12g"), std::nullopt);
    EXPECT_EQ(parse_hex("10000000000000000"), std::nullopt);  // 17 digits: overflow
    EXPECT_EQ(le32_hex(0x12345678), "78563412");
    EXPECT_EQ(parse_le32_hex("78563412"), 0x12345678u);
    // Six digits are refused, not padded to a full word.
    EXPECT_EQ(parse_le32_hex("785634"), std::nullopt);
    EXPECT_EQ(from_hex("0aFf"), (std::vector<std::uint8_t>{0x0a, 0xff}));
    // An odd digit count leaves half a byte, so the whole string is rejected.
    EXPECT_EQ(from_hex("0a0"), std::nullopt);
    EXPECT_EQ(to_hex(std::string_view("OK\n")), "4f4b0a");
}
