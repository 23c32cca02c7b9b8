// Framing of the GDB remote serial protocol: "$payload#cs" packets, acknowledgements, the raw
// 0x03 interrupt byte, and the '}' escape of binary data.
//
// The decoder is a byte-at-a-time state machine so that the session can feed it whatever a
// non-blocking read returned; it never allocates more than the configured packet limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::gdb {

// What the decoder found in the byte stream.
struct Frame {
    enum class Kind : std::uint8_t {
        Packet,       // a packet with a good checksum; `payload` holds it (still escaped)
        BadChecksum,  // a complete packet whose checksum did not match: answer '-'
        Oversized,    // a complete packet longer than the limit; its payload is dropped
        Interrupt,    // a raw 0x03 outside a packet: halt the running target
        Ack,          // '+'
        Nak,          // '-': resend the last reply
    };
    Kind kind;
    std::string payload;
};

class PacketDecoder {
public:
    explicit PacketDecoder(std::size_t max_payload) : max_payload_(max_payload) {}

    // Feeds one byte; returns a frame when the byte completes one.
    std::optional<Frame> feed(std::uint8_t byte);

    // Feeds many bytes, appending every completed frame to `out`.
    void feed(std::span<const std::uint8_t> bytes, std::vector<Frame>& out);

    std::size_t max_payload() const { return max_payload_; }

private:
    enum class State : std::uint8_t { Idle, Payload, Check1, Check2 };
    std::size_t max_payload_;
    State state_ = State::Idle;
    std::string payload_;
    bool oversized_ = false;
    std::uint8_t sum_ = 0;
    std::uint8_t given_ = 0;
    bool check_valid_ = true;
};

// Sum of the bytes modulo 256, as sent after '#'.
std::uint8_t checksum(std::string_view bytes);

// "$" + payload (with '$', '#', '}' and '*' escaped) + "#" + two hex digits.
std::string encode_packet(std::string_view payload);

// Escapes '$', '#', '}' and '*' as '}' followed by the byte XOR 0x20.
std::string escape_binary(std::string_view raw);
// Undoes escape_binary. Returns nothing when the data ends in a lone '}'.
std::optional<std::string> unescape_binary(std::string_view escaped);

// Hex helpers: lower-case digits, two per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// A hex number of up to 16 digits; nothing on an empty or non-hex string or an overflow.
std::optional<std::uint64_t> parse_hex(std::string_view hex);
// A 32-bit value as the 8 hex digits of its little-endian bytes (register transfer order).
std::string le32_hex(std::uint32_t v);
std::optional<std::uint32_t> parse_le32_hex(std::string_view hex);

}  // namespace orvex::gdb
