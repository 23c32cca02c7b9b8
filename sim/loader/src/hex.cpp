// Intel HEX: one record per line, ":LLAAAATT<data>CC" in hexadecimal, LL data bytes at offset
// AAAA of the current base, CC the two's complement of the sum of the other bytes. Types: 00
// data, 01 end of file, 02 extended segment address (base = value * 16), 03 start segment
// address (CS:IP), 04 extended linear address (base = value << 16), 05 start linear address.
#include <cctype>
#include <cstdio>

#include "orvex/common/hex.hpp"
#include "raw_images.hpp"

namespace orvex::detail {
namespace {

constexpr const char* kRemake =
    "make it again with `make firmware` (build/firmware/pulsemeter.hex) or arm-none-eabi-objcopy "
    "-O ihex, or pass the .elf";

// The value of one hex digit in either case, or -1, which the caller turns into an error with a
// column.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string byte_hex(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v & 0xffu);
    return buf;
}

}  // namespace

// Checks each record fully before using it, then places its data in a picture of the whole flash.
// Records may therefore come in any address order, and neighbouring ones merge into one segment at
// the end.
RawImage read_intel_hex(const std::string& path, std::string_view text) {
    const auto fail = [&](std::size_t line, const std::string& problem) {
        image_fail(path, "line " + std::to_string(line) + " of the Intel HEX file: " + problem,
                   kRemake);
    };
    std::vector<std::uint8_t> flash(kFlashSize, 0xff);
    std::vector<bool> given(kFlashSize, false);
    std::vector<std::size_t> given_by(kFlashSize, 0);  // the line that gave each byte
    RawImage out;
    // An address record sets the base for the data records after it, until another replaces it.
    std::uint32_t base = 0;
    // Lines count from 1, so end_line 0 means that no end-of-file record has been seen.
    std::size_t line_no = 0, end_line = 0, data_records = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t eol = text.find('\n', at);
        // The last line may lack its newline; the position then moves past the end and the loop
        // stops.
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(at, eol - at);
        at = eol + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        // Blank lines are counted, to keep reported line numbers right, and are allowed even after
        // the end-of-file record.
        if (line.empty()) continue;
        if (end_line)
            fail(line_no,
                 "a record follows the end-of-file record of line " + std::to_string(end_line));
        if (line[0] != ':')
            fail(line_no, std::string("it starts with '") +
                              (std::isprint(static_cast<unsigned char>(line[0])) ? line[0] : '?') +
                              "', not the ':' every record starts with");
        const std::string_view digits = line.substr(1);
        // An even count is also what lets the loop below read digits in pairs without passing the
        // end.
        if (digits.size() % 2)
            fail(line_no, "it has an odd number of hex digits (" + std::to_string(digits.size()) +
                              "): a byte is cut in half");
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            const int hi = nibble(digits[i]), lo = nibble(digits[i + 1]);
            // Columns count from 1 and the ':' takes the first, so the digit at index 0 is column
            // 2 and its partner column 3.
            if (hi < 0 || lo < 0)
                fail(line_no,
                     "column " + std::to_string(i + (hi < 0 ? 2 : 3)) + " is not a hex digit");
            bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        // This has to come before the fixed fields are read, as they are taken by index.
        if (bytes.size() < 5)
            fail(line_no, "it is " + std::to_string(bytes.size()) +
                              " bytes long, shorter than a record's count, address, type and "
                              "checksum (5)");
        const unsigned count = bytes[0];
        // From here on exactly `count` data bytes lie between the type and the checksum.
        if (bytes.size() != count + 5u)
            fail(line_no, "its byte count says " + std::to_string(count) +
                              " data bytes, but it has " + std::to_string(bytes.size() - 5));
        unsigned sum = 0;
        for (std::uint8_t b : bytes) sum += b;
        // A good record sums to 0 modulo 256 with its checksum included. For :0100000041BE the
        // other bytes give 0x42, and 0x100 - 0x42 = 0xbe. The last mask below turns 0x100 into 0
        // when the other bytes sum to 0.
        if ((sum & 0xffu) != 0) {
            const unsigned want = (0x100u - ((sum - bytes.back()) & 0xffu)) & 0xffu;
            fail(line_no, "its checksum is " + byte_hex(bytes.back()) + " but its bytes need " +
                              byte_hex(want) + ": the record is damaged");
        }
        const unsigned offset = bytes[1] * 256u + bytes[2];
        const unsigned type = bytes[3];
        const std::uint8_t* data = bytes.data() + 4;
        const auto expect_count = [&](unsigned n, const char* what) {
            if (count != n)
                fail(line_no, std::string("the ") + what + " record takes " + bytes_text(n) +
                                  " of data, this one has " + bytes_text(count));
        };
        // Reads n data bytes from index i, high byte first. It checks no bounds, so expect_count
        // has to run before it.
        const auto be = [&](unsigned i, unsigned n) {
            std::uint32_t v = 0;
            for (unsigned k = 0; k < n; ++k) v = v << 8 | data[i + k];
            return v;
        };
        switch (type) {
        case 0x00: {
            ++data_records;
            // In 64 bits, since base 0xffff0000 with offset 0xffff plus the count would pass the
            // 32-bit limit.
            const std::uint64_t first = std::uint64_t{base} + offset;
            const std::uint64_t last = first + count;  // one past
            // A record without data touches no byte, so its address is not checked.
            if (count && (first >= kFlashBase + kFlashSize || last > kFlashBase + kFlashSize))
                fail(line_no, "its " + bytes_text(count) + " at " +
                                  hex(static_cast<std::uint32_t>(first)) +
                                  " lie outside flash (0x00000000-0x0001ffff), the only memory "
                                  "an image can program");
            for (unsigned k = 0; k < count; ++k) {
                const auto a = static_cast<std::size_t>(first - kFlashBase + k);
                // A second value for a byte is refused even when it equals the first.
                if (given[a])
                    fail(line_no, "the byte at " + hex(static_cast<std::uint32_t>(first + k)) +
                                      " was given already, by line " + std::to_string(given_by[a]));
                given[a] = true;
                given_by[a] = line_no;
                flash[a] = data[k];
            }
            break;
        }
        case 0x01:
            expect_count(0, "end-of-file");
            end_line = line_no;
            break;
        case 0x02:
            expect_count(2, "extended segment address");
            // For example, 0x1000 gives base 0x10000.
            base = be(0, 2) * 16;
            break;
        case 0x03:
            expect_count(4, "start segment address");
            // The segment counts in units of 16 bytes: 0x1000:0x0020 is entry 0x10020. If several
            // start records appear, the last one stands.
            out.entry = be(0, 2) * 16 + be(2, 2);
            break;
        case 0x04:
            expect_count(2, "extended linear address");
            // The value is the upper half of the address: 0x0001 gives base 0x10000, the second 64
            // KiB of flash.
            base = be(0, 2) << 16;
            break;
        case 0x05:
            expect_count(4, "start linear address");
            out.entry = be(0, 4);
            break;
        default:
            fail(line_no,
                 "its record type " + byte_hex(type) + " is not one of Intel HEX's (0x00 to 0x05)");
        }
    }
    // This also catches a file of blank lines, or one with address records alone and no end
    // record.
    if (line_no == 0 || (data_records == 0 && !end_line))
        image_fail(path, "the Intel HEX file is empty", kRemake);
    if (!end_line)
        image_fail(path,
                   "the Intel HEX file ends without its end-of-file record (:00000001FF): it "
                   "is truncated",
                   kRemake);
    out.segments = flash_segments(flash, given);
    // Reached when the end record is there but no byte was given, including when the data records
    // all have count 0.
    if (out.segments.empty()) image_fail(path, "the Intel HEX file holds no data records", kRemake);
    return out;
}

}  // namespace orvex::detail
