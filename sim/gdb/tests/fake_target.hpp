// A target that "executes" by moving its PC two bytes per cycle and storing to a counter
// word every 10 cycles: enough to exercise breakpoints, watchpoints, slices and Ctrl-C
// without a core.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvex/gdb/session.hpp"
#include "orvex/gdb/target.hpp"

namespace fake {

using namespace orvex::gdb;

inline constexpr std::uint32_t kRamBase = 0x20000000, kRamSize = 0x100;
inline constexpr std::uint32_t kCounterAddr = kRamBase + 0x40;

class Target final : public GdbTarget {
public:
    std::array<std::uint32_t, kRegCount> regs{};
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize);
    std::set<std::uint32_t> breakpoints;
    std::set<std::tuple<WatchKind, std::uint32_t, std::uint32_t>> watchpoints;
    std::uint64_t cycles = 0;
    std::uint64_t lockup_at = ~0ull;  // cycle at which the core locks up
    bool attached = false;
    int resets = 0;
    int slices = 0;
    std::function<void()> on_slice;  // called at the end of each slice
    std::vector<MemoryRegion> map;   // the memory map it reports (regions of `ram`)

    Target() { regs[kPc] = 0x800; }

    std::uint32_t read_register(unsigned n) override { return regs.at(n); }
    void write_register(unsigned n, std::uint32_t v) override { regs.at(n) = v; }
    bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override {
        if (addr < kRamBase || addr - kRamBase + out.size() > kRamSize) return false;
        std::copy_n(ram.begin() + (addr - kRamBase), out.size(), out.begin());
        return true;
    }
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override {
        if (addr < kRamBase || addr - kRamBase + in.size() > kRamSize) return false;
        std::copy(in.begin(), in.end(), ram.begin() + (addr - kRamBase));
        return true;
    }

    // One cycle of the pretend program; returns a stop if something stopped it.
    StopInfo tick() {
        ++cycles;
        regs[kPc] += 2;
        if (cycles >= lockup_at) return {StopInfo::Kind::Lockup, {}, 0, "lock-up at pc 0x1234"};
        if (cycles % 10 == 0) {
            ram[kCounterAddr - kRamBase]++;
            for (auto& [k, a, l] : watchpoints)
                if (k != WatchKind::Read && kCounterAddr >= a && kCounterAddr < a + l)
                    return {StopInfo::Kind::Watchpoint, k, kCounterAddr, {}};
        }
        if (breakpoints.count(regs[kPc])) return {StopInfo::Kind::Breakpoint, {}, 0, {}};
        return {};
    }
    StopInfo step() override {
        auto s = tick();
        if (s.kind == StopInfo::Kind::None) s.kind = StopInfo::Kind::Step;
        return s;
    }
    StopInfo run_slice(std::uint64_t max_cycles) override {
        ++slices;
        StopInfo s;
        for (std::uint64_t i = 0; i < max_cycles && s.kind == StopInfo::Kind::None; ++i) s = tick();
        if (on_slice) on_slice();
        return s;
    }
    std::vector<MemoryRegion> memory_map() const override { return map; }
    bool add_breakpoint(std::uint32_t a) override { return breakpoints.insert(a).second; }
    bool remove_breakpoint(std::uint32_t a) override { return breakpoints.erase(a) == 1; }
    bool add_watchpoint(WatchKind k, std::uint32_t a, std::uint32_t l) override {
        return watchpoints.insert({k, a, l}).second;
    }
    bool remove_watchpoint(WatchKind k, std::uint32_t a, std::uint32_t l) override {
        return watchpoints.erase({k, a, l}) == 1;
    }
    void set_attached(bool a) override { attached = a; }
    void reset() override {
        ++resets;
        regs = {};
        regs[kPc] = 0x800;
        cycles = 0;
    }
    double hz = 20e6;  // 0: a target without a clock
    SimTime time() const override { return {cycles, hz > 0 ? cycles * 50'000 : 0, hz}; }
};

// The debugger's side as a script: each receive() hands out the next chunk; an empty chunk
// is a poll that finds nothing; after the last chunk the connection closes.
class Script final : public Connection {
public:
    std::vector<std::string> chunks;
    std::size_t next = 0;
    std::string sent;
    std::function<void()> on_receive;  // called before each receive() answers

    bool send(std::string_view bytes) override {
        sent += bytes;
        return true;
    }
    Status receive(std::string& out, int) override {
        if (on_receive) on_receive();
        if (next >= chunks.size()) return Status::Closed;
        const std::string& c = chunks[next++];
        if (c.empty()) return Status::Empty;
        out += c;
        return Status::Data;
    }
};

}  // namespace fake
