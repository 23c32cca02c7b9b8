// The core's memory fast paths: flash and SRAM through raw pointers, the rest through
// read_slow()/write_slow(). Included by the files that access memory on behalf of the core.
#pragma once

#include <bit>
#include <cstring>

#include "core_impl.hpp"

namespace orvex {

static_assert(std::endian::native == std::endian::little,
              "the memory fast paths read host words as little-endian");

namespace mem {

template <unsigned N>
inline std::uint32_t load(const std::uint8_t* p) {
    if constexpr (N == 4) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else if constexpr (N == 2) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    } else {
        return *p;
    }
}

template <unsigned N>
inline void store(std::uint8_t* p, std::uint32_t v) {
    if constexpr (N == 4) {
        std::memcpy(p, &v, 4);
    } else if constexpr (N == 2) {
        const auto h = static_cast<std::uint16_t>(v);
        std::memcpy(p, &h, 2);
    } else {
        *p = static_cast<std::uint8_t>(v);
    }
}

}  // namespace mem

// Data accesses by the core: flash and SRAM while no bus hook is installed. False when the
// access needs the general path below (nothing is changed then).
template <unsigned N, bool kRec>
inline bool Cpu::Impl::rd_fast(std::uint32_t a, std::uint32_t& v) {
    if ((a & (N - 1)) || bus.has_hooks()) return false;
    if (a < kFlashSize) {
        v = mem::load<N>(flash + a);
        return true;
    }
    const std::uint32_t o = a - kSramBase;
    if (o < kSramSize) {
        if constexpr (kRec) rec_note_read<N>(o);
        v = mem::load<N>(sram + o);
        return true;
    }
    return false;
}

template <unsigned N, bool kRec>
inline bool Cpu::Impl::wr_fast(std::uint32_t a, std::uint32_t v) {
    if ((a & (N - 1)) || bus.has_hooks()) return false;
    const std::uint32_t o = a - kSramBase;
    if (o < kSramSize) {
        if constexpr (kRec) rec_note_write<N>(o);
        mem::store<N>(sram + o, v);
        return true;
    }
    return false;
}

// Every data access by the core. False on an unaligned access or a bus fault; the caller
// raises the fault (nothing else is changed).
template <unsigned N>
inline bool Cpu::Impl::rd(std::uint32_t a, std::uint32_t& v) {
    if (a & (N - 1)) return false;
    return rd_fast<N>(a, v) || read_slow(a, N, v);
}

template <unsigned N, bool kRec>
inline bool Cpu::Impl::wr(std::uint32_t a, std::uint32_t v) {
    if (a & (N - 1)) return false;
    return wr_fast<N, kRec>(a, v) || write_slow(a, N, v);
}

}  // namespace orvex
