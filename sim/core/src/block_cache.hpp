// The decoded blocks and the runs compiled from them: for each flash halfword its entry
// (forms.hpp), decoded the first time the block executor reaches it, and at the first
// instruction of each run compiled to host code (jit.hpp) the run. The cache owns all of it;
// the block executor reads the entries and runs the runs, and everything that changes them
// goes through the calls below: the executor's (decode a block, give up a run), skip-ahead's
// (a stop on a loop's head while its pass is recorded; a branch back to a retired head that
// counts no passes; the runs that branch back to a head compiled again) and the core's public
// interface's (compile or not, the region's size, decode everything again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "forms.hpp"
#include "jit.hpp"
#include "orvex/bus/bus.hpp"
#include "orvex/core/cpu.hpp"

namespace orvex {

class BlockCache {
public:
    using Entry = blocks::Entry;
    // A run compiled to host code, at its first instruction: its function, the form that
    // instruction has without it (for where the executor may not take the fast way: a bus
    // hook watches, a recording logs), and where another run's branch goes on into it.
    struct CompiledRun {
        jit::Fn fn = nullptr;
        const void* form = nullptr;
        const void* chained = nullptr;
    };
    static constexpr std::size_t kGuard = 2;  // entries past flash's end: leave

    BlockCache(Cpu::Impl& core, Bus& bus);
    ~BlockCache();

    // ---- The block executor's ----
    // Whether the entries are to be decoded again from nothing before the executor runs with
    // its label table `labels`: flash changed, counting began or ended (the other table), or
    // the compiler's region filled (not while a stop is planted).
    bool stale(const void* const* labels) const {
        return gen_ != bus_.flash_generation() || labels_ != labels || (full_ && !stop_saved_);
    }
    void reset(const void* const* labels);  // every entry back to "not decoded"
    Entry* entries() { return entries_.data(); }
    const CompiledRun& run_at(std::size_t index) const { return runs_[index]; }
    // Decodes the block from `addr` (and compiles its runs).
    void decode_block(std::uint32_t addr, const void* const* labels);
    // A run that came back where it began (a loop polling a device would call it for nothing
    // on every pass): its first instruction as decoded from now on.
    void give_up_run(std::uint32_t index);

    // ---- Skip-ahead's ----
    void plant_stop(std::uint32_t addr, bool on);  // a stop at a loop's head, or it taken away
    // A branch back to a retired head loses its count until recount_branches() (index: the
    // branch's entry).
    void uncount_branch(std::uint32_t index);
    void recount_branches();
    // The runs that branch back to `head`, compiled again (counting its passes or not, as
    // skip-ahead now says).
    void recompile_runs_to(std::uint32_t head);
    // The cycles of the decoded instruction at `addr` when it does not branch (0: none decoded).
    unsigned cycles_of(std::uint32_t addr) const {
        return addr < kFlashSize && !cycles_.empty() ? cycles_[addr >> 1] : 0;
    }

    // ---- The public interface's ----
    void invalidate() { gen_ = ~std::uint64_t{0}; }  // decoded again at the next run
    bool compiling() const { return compiling_; }
    void set_compiling(bool on);
    void set_region(std::size_t bytes);  // the compiler's (a new compiler)
    jit::Compiler::Counts compiled_counts() const;

private:
    std::optional<jit::Step> run_step(std::uint32_t addr, const void* const* labels) const;
    std::optional<jit::Step> branch_step(std::uint32_t b);
    void compile_entry_run(std::uint32_t addr, const void* const* labels);
    unsigned collect_run(std::uint32_t addr, unsigned most, std::vector<jit::Step>& steps,
                         const void* const* labels) const;
    unsigned install_run(std::uint32_t addr, std::vector<jit::Step>& steps, unsigned length,
                         const void* const* labels);
    CompiledRun* compiled_runs();

    Cpu::Impl& core_;
    Bus& bus_;
    const std::uint8_t* const flash_;
    const void* const* labels_ = nullptr;  // the table the entries are decoded with
    std::vector<Entry> entries_;           // one per flash halfword, then the guards
    std::vector<std::uint8_t> cycles_;     // of each decoded instruction (not branching)
    std::uint64_t gen_ = ~std::uint64_t{0};  // the flash generation it was decoded from
    std::uint32_t lo_ = 0, hi_ = 0;          // halfwords decoded since the last reset
    std::uint64_t resets_ = 0;
    // One per entry once one is compiled, zeroed pages from the system (untouched where
    // nothing is compiled).
    struct FreeRuns {
        void operator()(CompiledRun* p) const { std::free(p); }
    };
    std::unique_ptr<CompiledRun[], FreeRuns> runs_;
    std::unique_ptr<jit::Compiler> compiler_;
    bool compiling_ = jit::available();
    bool full_ = false;  // the compiler's region is: decode and compile again from nothing
    // Runs that end in a branch back to a head (its index, the run's first): compiled again
    // when the head retires or returns.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> loop_runs_;
    // Branches that lost their count, with the resets then (a reset decodes them afresh).
    struct Uncounted {
        std::uint32_t index;
        std::uint64_t resets;
    };
    std::vector<Uncounted> uncounted_;
    // The stop: the instruction it replaced and where, the entries that flowed into it as
    // they were (decoded again up to the stop meanwhile) and the resets then: they come back
    // with the instruction unless the cache was reset.
    const void* stop_saved_ = nullptr;
    std::uint32_t stop_at_ = 0;
    struct SavedEntry {
        std::uint32_t index;
        Entry entry;
        CompiledRun run;
    };
    std::vector<SavedEntry> stop_flowed_in_;
    std::uint64_t stop_resets_ = 0;
};

}  // namespace orvex
