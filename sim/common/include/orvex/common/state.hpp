// Saving and restoring the board's state: a byte stream of named, versioned sections that
// every owner of state (the scheduler, the clock, the bus, each model, the core, the board)
// writes and reads for itself.
//
// A section is its name, its version, the length of its body and the body. Numbers are
// little-endian and fixed-width; sizes and counts are 64-bit. Every read is checked against
// the bytes that are there: a stream that ends early, a section whose body does not match its
// length, a name other than the one expected or a version newer than the reader knows throws
// StateError saying which section and what was wrong, never reads past the end.
//
//   StateWriter w;
//   { auto s = w.section("uart", 1); w.u8(c2_); w.u64(rx_next_); }
//   StateReader r(w.bytes());
//   { auto s = r.section("uart", 1); c2_ = r.u8(); rx_next_ = r.u64(); }
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class StateWriter {
public:
    // Ends the section on destruction: the body's length is filled in then.
    class Section {
    public:
        Section(Section&& o) noexcept : w_(o.w_), at_(o.at_) { o.w_ = nullptr; }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;
        ~Section();

    private:
        friend class StateWriter;
        Section(StateWriter& w, std::size_t at) : w_(&w), at_(at) {}
        StateWriter* w_;
        std::size_t at_;  // where the length goes
    };

    // Starts a section; its body is everything written until the Section goes.
    [[nodiscard]] Section section(std::string_view name, std::uint16_t version);

    void u8(std::uint8_t v) { out_.push_back(v); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u16(std::uint16_t v) { le(v, 2); }
    void u32(std::uint32_t v) { le(v, 4); }
    void u64(std::uint64_t v) { le(v, 8); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void bytes(std::span<const std::uint8_t> b);  // its length, then the bytes
    void text(std::string_view s);                // likewise

    const std::vector<std::uint8_t>& data() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    void le(std::uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> out_;
};

class StateReader {
public:
    // Checks on destruction that the section's body was read to its end (a body longer than
    // what its reader takes is an error: the writer and the reader disagree).
    class Section {
    public:
        Section(Section&& o) noexcept
            : r_(o.r_),
              end_(o.end_),
              outer_(o.outer_),
              version_(o.version_),
              uncaught_(o.uncaught_),
              outer_name_(std::move(o.outer_name_)) {
            o.r_ = nullptr;
        }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;
        ~Section() noexcept(false);
        std::uint16_t version() const { return version_; }
        // Leaves the rest of the body unread, without complaint (an optional part).
        void skip_rest();

    private:
        friend class StateReader;
        Section(StateReader& r, std::size_t end, std::size_t outer, std::uint16_t version,
                std::string outer_name);
        StateReader* r_;
        std::size_t end_, outer_;  // this body's end, and the enclosing one's
        std::uint16_t version_ = 0;
        int uncaught_ = 0;  // exceptions in flight when it began: no check while one unwinds
        std::string outer_name_;
    };

    explicit StateReader(std::span<const std::uint8_t> data) : data_(data), end_(data.size()) {}

    // The next section, which must be called `name` and have a version up to `newest`.
    [[nodiscard]] Section section(std::string_view name, std::uint16_t newest);
    // The next section's name, without reading it (empty at the end of the enclosing body).
    std::string peek_name() const;
    bool at_end() const { return pos_ >= end_; }

    std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
    bool boolean();
    std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
    std::uint64_t u64() { return le(8); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    std::vector<std::uint8_t> bytes();
    std::string text();
    // Exactly `out.size()` bytes, written with bytes() (their length must match).
    void bytes_into(std::span<std::uint8_t> out);
    // A count of items that each take at least `item_bytes` bytes: larger than what is left
    // is an error (a damaged count cannot make a reader allocate without bound).
    std::uint64_t count(std::size_t item_bytes);

    // An error that names the section being read and the offset: "state section 'uart' at
    // byte 1234: what".
    [[noreturn]] void fail(const std::string& what) const;

private:
    std::uint64_t le(unsigned n);
    void need(std::uint64_t n) const;
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0, end_;
    std::string where_;  // the innermost section being read
};

// CRC-32 (the one of zlib, PNG and gzip) of `data`.
std::uint32_t crc32_of(std::span<const std::uint8_t> data);

}  // namespace orvex
