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

// SRAM or flash with nothing to tell (no hook, no recording): the block executor's fast path.
template <unsigned N>
inline bool Cpu::Impl::plain_load(std::uint32_t a, std::uint32_t& v) const {
    if (a & (N - 1)) return false;
    const std::uint32_t o = a - kSramBase;
    if (o < kSramSize) {
        v = mem::load<N>(sram + o);
        return true;
    }
    if (a < kFlashSize) {
        v = mem::load<N>(flash + a);
        return true;
    }
    return false;
}

template <unsigned N>
inline bool Cpu::Impl::plain_store(std::uint32_t a, std::uint32_t v) {
    const std::uint32_t o = a - kSramBase;
    if ((a & (N - 1)) || o >= kSramSize) return false;
    mem::store<N>(sram + o, v);
    return true;
}

// Data accesses by the core: flash and SRAM while no bus hook is installed. False when the
// access needs the general path below (nothing is changed then). kRec: whether a recording
// pass logs the access (kRecOff, kRecOn, kRecIfActive: when skip-ahead records one).
template <unsigned N, int kRec>
inline bool Cpu::Impl::rd_fast(std::uint32_t a, std::uint32_t& v) {
    if ((a & (N - 1)) || bus.has_hooks()) return false;
    if (a < kFlashSize) {
        v = mem::load<N>(flash + a);
        return true;
    }
    const std::uint32_t o = a - kSramBase;
    if (o < kSramSize) {
        if (recording<kRec>()) skip.note_read<N>(o);
        v = mem::load<N>(sram + o);
        return true;
    }
    return false;
}

template <unsigned N, int kRec>
inline bool Cpu::Impl::wr_fast(std::uint32_t a, std::uint32_t v) {
    if ((a & (N - 1)) || bus.has_hooks()) return false;
    const std::uint32_t o = a - kSramBase;
    if (o < kSramSize) {
        if (recording<kRec>()) skip.note_write<N>(o, v);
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
    return wr_fast < N, kRec ? kRecOn : kRecOff > (a, v) || write_slow(a, N, v);
}

// The registers of `list` (bit i: r[i]) to ascending words at `a` in SRAM while no bus hook
// is installed, for `n` registers; loads also from flash. False, with nothing changed, sends
// the caller to the general path (store_multiple/load_multiple).
template <int kRec>
inline bool Cpu::Impl::store_multiple_fast(std::uint32_t a, unsigned list, unsigned n) {
    std::uint32_t o = a - kSramBase;
    if ((a & 3) || bus.has_hooks() || o >= kSramSize || kSramSize - o < 4 * n) return false;
    for (unsigned i = 0; i < 16; ++i) {
        if (!(list & (1u << i))) continue;
        if (recording<kRec>()) skip.note_write<4>(o, r[i]);
        mem::store<4>(sram + o, r[i]);
        o += 4;
    }
    return true;
}

template <int kRec>
inline bool Cpu::Impl::load_multiple_fast(std::uint32_t a, unsigned n, std::uint32_t* vals) {
    if ((a & 3) || bus.has_hooks()) return false;
    const std::uint8_t* p;
    const std::uint32_t o = a - kSramBase;
    if (a < kFlashSize && kFlashSize - a >= 4 * n) {
        p = flash + a;
    } else if (o < kSramSize && kSramSize - o >= 4 * n) {
        p = sram + o;
        if (recording<kRec>())
            for (unsigned i = 0; i < n; ++i) skip.note_read<4>(o + 4 * i);
    } else {
        return false;
    }
    for (unsigned i = 0; i < n; ++i) vals[i] = mem::load<4>(p + 4 * i);
    return true;
}

// A load of N bytes into t or a store of t; on a fault t is unchanged, the fault is raised and
// false returned.
template <unsigned N>
[[gnu::always_inline]] inline bool Cpu::Impl::load(std::uint32_t a, std::uint32_t& t) {
    std::uint32_t v;
    if (!rd<N>(a, v)) [[unlikely]] {
        fault_access(a, N, false);
        return false;
    }
    t = v;
    return true;
}

template <unsigned N, bool kRec>
[[gnu::always_inline]] inline bool Cpu::Impl::store(std::uint32_t a, std::uint32_t t) {
    if (!wr<N, kRec>(a, t)) [[unlikely]] {
        fault_access(a, N, true);
        return false;
    }
    return true;
}

// The registers of `list` (bit i: r[i]) to or from ascending words at `a`, one bus cycle
// apart. A fault is raised and false returned; loads land in `vals`, nothing is committed.
template <bool kRec>
inline bool Cpu::Impl::store_multiple(std::uint32_t a, unsigned list) {
    const Cycle start = cyc;
    bool ok = true;
    for (unsigned i = 0; i < 16 && ok; ++i) {
        if (!(list & (1u << i))) continue;
        ok = wr<4, kRec>(a, r[i]);
        if (!ok) fault_access(a, 4, true);
        a += 4;
        ++cyc;
    }
    cyc = start;
    return ok;
}

inline bool Cpu::Impl::load_multiple(std::uint32_t a, unsigned list, std::uint32_t* vals) {
    const Cycle start = cyc;
    bool ok = true;
    for (unsigned i = 0; i < 16 && ok; ++i) {
        if (!(list & (1u << i))) continue;
        ok = rd<4>(a, *vals++);
        if (!ok) fault_access(a, 4, false);
        a += 4;
        ++cyc;
    }
    cyc = start;
    return ok;
}

}  // namespace orvex
