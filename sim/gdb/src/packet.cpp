#include "orvex/gdb/packet.hpp"

namespace orvex::gdb {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

bool needs_escape(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }

}  // namespace

std::optional<Frame> PacketDecoder::feed(std::uint8_t byte) {
    const char c = static_cast<char>(byte);
    switch (state_) {
    case State::Idle:
        if (c == '$') {
            state_ = State::Payload;
            payload_.clear();
            oversized_ = false;
            sum_ = 0;
        } else if (byte == 0x03) {
            return Frame{Frame::Kind::Interrupt, {}};
        } else if (c == '+') {
            return Frame{Frame::Kind::Ack, {}};
        } else if (c == '-') {
            return Frame{Frame::Kind::Nak, {}};
        }
        // Anything else between packets is line noise and is dropped.
        return std::nullopt;
    case State::Payload:
        if (c == '#') {
            state_ = State::Check1;
            check_valid_ = true;
            given_ = 0;
        } else if (c == '$') {
            // A new start inside a packet: the sender gave up on the old one.
            payload_.clear();
            oversized_ = false;
            sum_ = 0;
        } else {
            sum_ = static_cast<std::uint8_t>(sum_ + byte);
            if (payload_.size() < max_payload_)
                payload_.push_back(c);
            else
                oversized_ = true;
        }
        return std::nullopt;
    case State::Check1:
    case State::Check2: {
        const int v = hex_value(c);
        if (v < 0) check_valid_ = false;
        given_ = static_cast<std::uint8_t>((given_ << 4) | (v < 0 ? 0 : v));
        if (state_ == State::Check1) {
            state_ = State::Check2;
            return std::nullopt;
        }
        state_ = State::Idle;
        if (!check_valid_ || given_ != sum_) return Frame{Frame::Kind::BadChecksum, {}};
        if (oversized_) return Frame{Frame::Kind::Oversized, {}};
        return Frame{Frame::Kind::Packet, std::move(payload_)};
    }
    }
    return std::nullopt;
}

void PacketDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<Frame>& out) {
    for (std::uint8_t b : bytes)
        if (auto f = feed(b)) out.push_back(std::move(*f));
}

std::uint8_t checksum(std::string_view bytes) {
    std::uint8_t sum = 0;
    for (char c : bytes) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    return sum;
}

std::string escape_binary(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (needs_escape(c)) {
            out.push_back('}');
            out.push_back(static_cast<char>(c ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> unescape_binary(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '}') {
            if (++i == escaped.size()) return std::nullopt;
            out.push_back(static_cast<char>(escaped[i] ^ 0x20));
        } else {
            out.push_back(escaped[i]);
        }
    }
    return out;
}

std::string encode_packet(std::string_view payload) {
    const std::string body = escape_binary(payload);
    const std::uint8_t sum = checksum(body);
    std::string out;
    out.reserve(body.size() + 4);
    out.push_back('$');
    out += body;
    out.push_back('#');
    out.push_back(kDigits[sum >> 4]);
    out.push_back(kDigits[sum & 0xF]);
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

std::string to_hex(std::string_view text) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view hex) {
    if (hex.empty() || hex.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : hex) {
        const int d = hex_value(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    return v;
}

std::string le32_hex(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 24)};
    return to_hex(std::span<const std::uint8_t>(b, 4));
}

std::optional<std::uint32_t> parse_le32_hex(std::string_view hex) {
    if (hex.size() != 8) return std::nullopt;
    auto bytes = from_hex(hex);
    if (!bytes) return std::nullopt;
    const auto& b = *bytes;
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace orvex::gdb
