/*
 * Writes and reads saved state as nested sections, each a name, a 16-bit version, a 64-bit body
 * length and the body. A Section object's lifetime brackets its body: the writer's destructor
 * fills in the length, while the reader's restores the enclosing limits and checks that the body
 * was read to its end. Reads are bounded by the innermost open section, and damaged input raises
 * StateError. A CRC-32 helper over zlib closes the file.
 */
#include "orvex/common/state.hpp"

#include <zlib.h>

#include <algorithm>
#include <exception>

namespace orvex {

// ---- Writing ----

StateWriter::Section StateWriter::section(std::string_view name, std::uint16_t version) {
    text(name);
    u16(version);
    // Kept as an offset, not a pointer, because out_ may reallocate while the body is written.
    const std::size_t at = out_.size();
    u64(0);  // the body's length, once it is known
    return Section(*this, at);
}

StateWriter::Section::~Section() {
    if (!w_) return;
    // The 8 bytes of the length field are not counted: with the field at 20 and the output ending
    // at 40, the body is 12 bytes.
    const std::uint64_t len = w_->out_.size() - at_ - 8;
    for (unsigned i = 0; i < 8; ++i) w_->out_[at_ + i] = static_cast<std::uint8_t>(len >> (8 * i));
}

void StateWriter::bytes(std::span<const std::uint8_t> b) {
    u64(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
}

void StateWriter::text(std::string_view s) {
    bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// ---- Reading ----

StateReader::Section::Section(StateReader& r, std::size_t end, std::size_t outer,
                              std::uint16_t version, std::string outer_name)
    : r_(&r),
      end_(end),
      outer_(outer),
      version_(version),
      uncaught_(std::uncaught_exceptions()),
      outer_name_(std::move(outer_name)) {}

// May throw, hence noexcept(false): a body left partly unread is reported when the section closes.
StateReader::Section::~Section() noexcept(false) {
    if (!r_) return;
    StateReader& r = *r_;
    const bool ok = r.pos_ == end_;
    // Copied before where_ goes back to the outer name, as the message below needs it.
    const std::string name = r.where_;
    r.end_ = outer_;
    r.where_ = outer_name_;
    // Throwing while another exception unwinds this section would end the program, so the check
    // gives way if one has started since the section was opened.
    if (!ok && std::uncaught_exceptions() == uncaught_)
        throw StateError("state section '" + name + "': " +
                         std::to_string(end_ - std::min(end_, r.pos_)) +
                         " byte(s) of it were not read: the file was written by another "
                         "layout of this section");
}

void StateReader::Section::skip_rest() {
    // Lets a caller drop the remaining bytes and still pass the destructor's check.
    if (r_) r_->pos_ = end_;
}

void StateReader::fail(const std::string& what) const {
    throw StateError((where_.empty() ? std::string("state") : "state section '" + where_ + "'") +
                     " at byte " + std::to_string(pos_) + ": " + what);
}

void StateReader::need(std::uint64_t n) const {
    // Compares with what is left instead of adding n to pos_, which a huge n could wrap.
    if (n > end_ - pos_)
        fail("needs " + std::to_string(n) + " more byte(s), only " +
             std::to_string(end_ - pos_) + " are left: the file is cut short or damaged");
}

std::uint64_t StateReader::le(unsigned n) {
    need(n);
    std::uint64_t v = 0;
    // Lowest byte first, whatever the host's order: 0x34 0x12 reads as 0x1234.
    for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{data_[pos_ + i]} << (8 * i);
    pos_ += n;
    return v;
}

bool StateReader::boolean() {
    const std::uint8_t v = u8();
    if (v > 1) fail("a flag reads " + std::to_string(v) + ", not 0 or 1");
    return v == 1;
}

std::uint64_t StateReader::count(std::size_t item_bytes) {
    const std::uint64_t n = u64();
    // Dividing avoids overflow in n * item_bytes and refuses a damaged count before the caller
    // allocates for it. With 20 bytes left and 8-byte items, at most 2 pass; an item size of 0
    // skips the check.
    if (item_bytes != 0 && n > (end_ - pos_) / item_bytes)
        fail("a count of " + std::to_string(n) + " is more than the " +
             std::to_string(end_ - pos_) + " byte(s) left can hold: the file is damaged");
    return n;
}

std::vector<std::uint8_t> StateReader::bytes() {
    // With one byte per item, count() doubles as the bounds check for the copy.
    const std::uint64_t n = count(1);
    std::vector<std::uint8_t> v(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return v;
}

void StateReader::bytes_into(std::span<std::uint8_t> out) {
    const std::uint64_t n = count(1);
    if (n != out.size())
        fail("holds " + std::to_string(n) + " bytes where " + std::to_string(out.size()) +
             " belong");
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
}

std::string StateReader::text() {
    const std::uint64_t n = count(1);
    std::string s(reinterpret_cast<const char*>(data_.data()) + pos_, n);
    pos_ += n;
    return s;
}

std::string StateReader::peek_name() const {
    if (pos_ >= end_) return {};
    // Reads from a copy, so this reader does not move; a damaged name comes back empty.
    StateReader probe(*this);
    try {
        return probe.text();
    } catch (const StateError&) {
        return {};
    }
}

StateReader::Section StateReader::section(std::string_view name, std::uint16_t newest) {
    const std::size_t start = pos_;
    if (pos_ >= end_) fail("ends where section '" + std::string(name) + "' should begin");
    const std::string found = text();
    if (found != name) {
        // Back to the section's start, so the error reports that offset.
        pos_ = start;
        std::string shown;
        // The name may be damaged data, so the message shows at most 40 characters, with
        // unprintable ones as '?'.
        for (char c : found.substr(0, 40))
            shown += (c >= 0x20 && c < 0x7F) ? c : '?';
        fail("section '" + shown + "' where '" + std::string(name) +
             "' belongs: the file is damaged or of another layout");
    }
    const std::uint16_t version = u16();
    const std::uint64_t len = u64();
    // Ensures the body lies inside the enclosing section, so pos_ + len below cannot wrap.
    need(len);
    if (version > newest)
        fail("section '" + found + "' is of version " + std::to_string(version) +
             ", newer than the " + std::to_string(newest) +
             " this orvex-sim reads: load it with the orvex-sim that wrote it");
    // Built before end_ and where_ change, since it keeps the outer values for its destructor to
    // restore.
    Section s(*this, pos_ + len, end_, version, where_);
    end_ = pos_ + len;
    where_ = found;
    return s;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    while (done < data.size()) {
        // zlib takes the length as a uInt, so larger data goes in pieces of up to 1 GiB, with the
        // CRC carried over: 2.5 GiB takes three calls.
        const auto n = static_cast<uInt>(std::min<std::size_t>(data.size() - done, 1u << 30));
        crc = crc32(crc, data.data() + done, n);
        done += n;
    }
    return static_cast<std::uint32_t>(crc);
}

}  // namespace orvex
