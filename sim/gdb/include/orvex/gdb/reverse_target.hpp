// The board as a debug target that can run backwards: CpuTarget for everything forward, with
// the board's History (orvex/board/history.hpp) behind it. Every run and step goes through the
// history, which replays while the board stands in the past; what the debugger changes (a
// register, memory, a device register it reads, a reset) is logged there as an input.
//
//   History history(board, 256 << 20);
//   CpuTarget cpu(board.cpu(), board.bus(), &board.clock(), [&] { board.reset(); },
//                 [&](Cycle c) { return history.run(c); });
//   ReverseTarget target(cpu, history);
#pragma once

#include "orvex/board/history.hpp"
#include "orvex/gdb/cpu_target.hpp"

namespace orvex::gdb {

class ReverseTarget final : public GdbTarget {
public:
    ReverseTarget(CpuTarget& inner, History& history);
    ~ReverseTarget() override;

    std::uint32_t read_register(unsigned n) override { return inner_.read_register(n); }
    void write_register(unsigned n, std::uint32_t v) override;
    bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override;
    StopInfo step() override;
    StopInfo run_slice(std::uint64_t max_cycles) override { return inner_.run_slice(max_cycles); }
    bool add_breakpoint(std::uint32_t addr) override;
    bool remove_breakpoint(std::uint32_t addr) override;
    bool add_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) override;
    bool remove_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) override;
    void set_attached(bool attached) override { inner_.set_attached(attached); }
    void reset() override;
    SimTime time() const override { return inner_.time(); }
    std::uint64_t cycles_until(std::uint64_t picos) const override {
        return inner_.cycles_until(picos);
    }

    std::vector<MemoryRegion> memory_map() const override { return inner_.memory_map(); }

    bool can_reverse() const override { return true; }
    StopInfo reverse_step() override;
    StopInfo reverse_continue() override;

private:
    struct Hit {
        Cycle at;
        StopInfo stop;
    };
    // The stops of checkpoint k's stretch up to `end`, in order.
    std::vector<Hit> hits(std::size_t k, Cycle end);
    std::vector<std::uint8_t> watched_bytes() const;
    void forget_hits() { cache_.reset(); }

    CpuTarget& inner_;
    History& history_;
    struct Watch {
        WatchKind kind;
        std::uint32_t addr, len;
    };
    std::vector<Watch> watches_;
    // The last stretch searched: a reverse-continue that follows in the same stretch (gdb
    // goes on from a stop that did not count for it) takes its stops from here.
    struct Cache {
        std::size_t k;
        Cycle end;
        std::uint64_t generation;
        std::vector<Hit> hits;
    };
    std::optional<Cache> cache_;
};

}  // namespace orvex::gdb
