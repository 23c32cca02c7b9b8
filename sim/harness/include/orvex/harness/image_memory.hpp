// Typed access to a machine's memory and to the image's named variables, shared by the
// harness (our core) and the Unicorn runner (the reference), so tests read both alike.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvex/loader/image.hpp"

namespace orvex {

class HarnessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ImageMemory {
public:
    virtual ~ImageMemory() = default;

    virtual const Image& image() const = 0;
    // Flash and SRAM. Throw HarnessError for a range outside them.
    virtual void read_bytes(std::uint32_t addr, std::span<std::uint8_t> out) const = 0;
    virtual void write_bytes(std::uint32_t addr, std::span<const std::uint8_t> bytes) = 0;

    std::vector<std::uint8_t> read_bytes(std::uint32_t addr, std::size_t n) const {
        std::vector<std::uint8_t> out(n);
        read_bytes(addr, out);
        return out;
    }
    // A NUL-terminated string of at most `max` characters (throws when none ends by then).
    std::string read_string(std::uint32_t addr, std::size_t max = 4096) const;

    template <class T>
    T read(std::uint32_t addr) const {
        static_assert(std::is_trivially_copyable_v<T>);
        std::uint8_t b[sizeof(T)];
        read_bytes(addr, b);
        T v;
        std::memcpy(&v, b, sizeof(T));  // the host is little-endian like the target
        return v;
    }
    template <class T>
    void write(std::uint32_t addr, const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        write_bytes(addr, b);
    }
    // Named variables of the image; the access size is checked against the symbol's.
    template <class T>
    T read(std::string_view variable) const {
        return read<T>(variable_addr(variable, sizeof(T)));
    }
    template <class T>
    void write(std::string_view variable, const T& v) {
        write<T>(variable_addr(variable, sizeof(T)), v);
    }
    std::uint32_t variable_addr(std::string_view variable, std::size_t access_size) const;

protected:
    [[noreturn]] static void range_error(const char* op, std::uint32_t addr, std::size_t n);
};

}  // namespace orvex
