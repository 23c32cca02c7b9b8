// The core: its parts and the executors that run on them.
//
// The parts, each in its own files and owning its state:
//   - the architectural state (arch_state.hpp): registers, flags, modes, time and counts,
//     NVIC, SCB and SysTick; what a saved state keeps (state.cpp);
//   - the decoded blocks and compiled runs (BlockCache, block_cache.hpp), with the compiler
//     (jit.hpp) it owns;
//   - skip-ahead (SkipAhead, skip_ahead.hpp).
// Neither the cache nor skip-ahead writes the other's data: skip-ahead asks the cache for a
// stop, for branches that count no passes and for runs compiled again, the cache asks
// skip-ahead where a branch counts its passes, and the executors tell each what they do
// through their named calls.
//
// Cpu::Impl holds the parts and what runs them: the instruction executor (execute.cpp, which
// also has the slow memory paths, sleep and the run loop), the block executor (block.cpp),
// the memory fast paths both inline (memory_inl.hpp), exception entry and return, priorities
// and faults (exceptions.cpp), the system control space and SysTick (scs.cpp), and the public
// interface's reset, debugging and observation (cpu.cpp).
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arch_state.hpp"
#include "block_cache.hpp"
#include "skip_ahead.hpp"
#include "exec_counts.hpp"
#include "jit.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/core/cpu.hpp"

namespace orvex {

struct Cpu::Impl final : ArchState, IrqSink {
    Impl(Bus& b, Scheduler& s);
    ~Impl() override;

    // The system control space as the bus sees it (attached with Bus::attach_scs).
    struct Scs final : Device {
        explicit Scs(Impl& c) : core(c) {}
        Impl& core;
        std::string_view name() const override { return "SCS"; }
        bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override {
            return core.scs_read(kScsBase + offset, size, value);
        }
        bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
            return core.scs_write(kScsBase + offset, size, value);
        }
        bool read_is_stable(std::uint32_t offset, unsigned) const override {
            return core.scs_read_is_stable(kScsBase + offset);
        }
        std::span<const RegisterDesc> registers() const override;
        void reset() override { core.reset_scs(); }
    };

    Bus& bus;
    Scheduler& sched;
    std::uint8_t* flash;
    std::uint8_t* sram;
    Scs scs{*this};

    // ---- The run ----
    // The executors go on while cyc < limit (the block executor: while the last instruction of
    // the block it enters starts before it); 0 (break_loop) stops them at the next check.
    Cycle limit = 0;
    // While a pass is recorded, `limit` stays 0 (every block entry takes the executor's slow
    // way, where the recording notes the block) and the recording's own limit is here.
    Cycle rec_limit = 0;
    bool exc_dirty = true;        // pending/enable/mask state changed: re-evaluate at boundary
    bool block_returned = false;  // the block executor stopped at an exception return

    // ---- Synchronous faults raised inside an instruction ----
    bool fault_raised = false;
    std::uint32_t fault_return = 0;  // address to stack as the return address
    FaultInfo raised;                // the fault raised, taken at the next boundary
    FaultInfo hardfault_cause;       // the fault that entered HardFault last, and its handler
    std::uint32_t hardfault_handler = 0;
    ExceptionCounts counts;  // since construction (reset() keeps them)
    std::optional<std::uint32_t> catch_all;

    // ---- Stops ----
    bool locked = false;
    LockupInfo lockup_info;
    bool debugger = false;
    std::unordered_set<std::uint32_t> breakpoints;
    std::atomic<bool> halt_request{false};
    bool stop_after = false;
    bool bkpt_hit = false;
    bool returned = false;  // fetched kReturnAddress
    std::function<void(std::uint32_t, Cycle)> exec_hook;
    std::function<void(const ExceptionEvent&)> on_exc_entry;
    std::function<void(unsigned, Cycle)> on_exc_return;
    ExecObserver* observer = nullptr;  // sees every instruction, skipped ones included (skip_ahead.cpp)
    // Execution counts (exec_counts.hpp): the counter while counting is on, and the one the
    // executors note into (null while a proved pass is replayed: its instructions were
    // counted as skipped).
    std::unique_ptr<ExecCounter> counter;
    ExecCounter* counting = nullptr;
    std::set<std::uint32_t> scs_warned;

    // ---- Skip-ahead (skip_ahead.hpp) ----
    SkipAhead skip{*this, *this, bus};

    // ---- IrqSink ----
    void set_irq_level(unsigned line, bool asserted) override;

    // ---- Helpers shared between the files ----
    void break_loop() { limit = rec_limit = 0; }
    void mark_exc_dirty() {
        exc_dirty = true;
        break_loop();
    }
    // The run's limit, or the recording's while one runs.
    Cycle& active_limit() { return skip.recording() ? rec_limit : limit; }
    void sync_time() { sched.advance_to(cyc); }

    // exceptions.cpp
    int exception_priority(unsigned exc) const;
    int execution_priority() const;
    int execution_priority_ignoring_primask() const;
    unsigned highest_pending(int& prio) const;
    void exception_changed();
    bool is_pending(unsigned exc) const;
    void set_pending(unsigned exc, bool on);
    bool take_pending_exception();  // at a boundary; true when an exception was entered
    void enter_exception(unsigned exc, std::uint32_t return_addr);
    void exception_return(std::uint32_t exc_return, std::uint32_t insn_addr);
    void raise_fault(std::uint32_t return_addr, std::string cause);
    void raise_fault(std::uint32_t return_addr, FaultInfo f);
    void handle_raised_fault();
    void do_lockup(FaultInfo f, bool entering_hardfault = false);
    FaultInfo fault_here(std::string cause) const;  // at r[15], in the active exception
    void svc_call(std::uint32_t next_pc);

    // scs.cpp
    bool scs_read(std::uint32_t addr, unsigned size, std::uint32_t& value);
    bool scs_write(std::uint32_t addr, unsigned size, std::uint32_t value);
    bool scs_read_is_stable(std::uint32_t addr) const;
    void reset_scs();
    // The registers' handlers (scs.cpp's table): a value, and a write of the writable `bits`
    // to the writable `lanes` (`n`: which of a group of registers).
    std::uint32_t systick_csr(unsigned n);
    void write_systick_csr(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t systick_rvr(unsigned n);
    void write_systick_rvr(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t systick_cvr_reg(unsigned n);
    void write_systick_cvr(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t nvic_enabled(unsigned n);
    void nvic_enable(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    void nvic_disable(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t nvic_pending(unsigned n);
    void nvic_pend(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    void nvic_unpend(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t nvic_priorities(unsigned n);
    void write_nvic_priorities(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t icsr(unsigned n);
    void write_icsr(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    void write_aircr(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t system_priorities(unsigned n);
    void write_system_priorities(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t shcsr(unsigned n);
    void write_shcsr(unsigned n, std::uint32_t bits, std::uint32_t lanes);
    std::uint32_t systick_cvr() const;
    void systick_schedule();
    void systick_fire();

    // ---- The block executor (block.cpp) over the decoded blocks (block_cache.hpp) ----
    // Its label tables, without and with execution counting (published by the first core:
    // every core publishes them as it is made, cores on several threads at once, the same
    // values each time).
    static inline std::atomic<const void* const*> block_labels[2] = {nullptr, nullptr};
    bool publishing_labels = false;  // execute_blocks() only publishes its table
    static const void* const* labels_of(bool counted) {
        return block_labels[counted].load(std::memory_order_relaxed);
    }
    const void* const* current_labels() const { return labels_of(counting != nullptr); }
    BlockCache cache{*this, bus};
    // kCount: noting where straight stretches begin and end for the execution counts.
    template <bool kCount>
    void execute_blocks();
    void run_blocks() { counting ? execute_blocks<true>() : execute_blocks<false>(); }
    // Shared by both executors' POP and LDM: the loaded words into the registers of `list`.
    void pop_into(unsigned list, const std::uint32_t* vals, unsigned words) {
        unsigned k = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (list & (1u << i)) r[i] = vals[k++];
        r[13] += 4 * words;
    }
    void load_into(unsigned list, const std::uint32_t* vals, unsigned base, std::uint32_t end) {
        unsigned k = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (list & (1u << i)) r[i] = vals[k++];
        if (!(list & (1u << base))) r[base] = end;
    }

    // execute.cpp
    // kRec: a recording logs; kCount: the execution counts are kept.
    template <bool kRec, bool kCount>
    void execute_one();
    void run_to_limit();
    void run_watched();  // run_to_limit() for an observer: single instructions, each shown
    void exec_single();
    void exec_recorded();
    // WFI (wfe false) or WFE without the event: returns at once when the core would wake at
    // once, else sleeps.
    void wait_for(bool wfe);
    // The special registers of MRS and MSR, by SYSm (thumb::wide_op has checked it).
    std::uint32_t read_special(unsigned sysm) const;
    void write_special(unsigned sysm, std::uint32_t value);
    template <bool kRec>
    bool store_multiple(std::uint32_t addr, unsigned list);
    bool load_multiple(std::uint32_t addr, unsigned list, std::uint32_t* vals);
    template <unsigned N>
    bool load(std::uint32_t addr, std::uint32_t& t);
    template <unsigned N, bool kRec>
    bool store(std::uint32_t addr, std::uint32_t t);
    template <unsigned N>
    bool rd(std::uint32_t addr, std::uint32_t& value);
    template <unsigned N, bool kRec>
    bool wr(std::uint32_t addr, std::uint32_t value);
    enum : int { kRecOff, kRecOn, kRecIfActive };  // whether a fast path logs for a recording
    template <int kRec>
    bool recording() const {
        return kRec == kRecOn || (kRec == kRecIfActive && skip.recording());
    }
    template <unsigned N>
    bool plain_load(std::uint32_t addr, std::uint32_t& value) const;
    template <unsigned N>
    bool plain_store(std::uint32_t addr, std::uint32_t value);
    template <unsigned N, int kRec = kRecOff>
    bool rd_fast(std::uint32_t addr, std::uint32_t& value);
    template <unsigned N, int kRec>
    bool wr_fast(std::uint32_t addr, std::uint32_t value);
    template <int kRec>
    bool store_multiple_fast(std::uint32_t addr, unsigned list, unsigned n);
    template <int kRec>
    bool load_multiple_fast(std::uint32_t addr, unsigned n, std::uint32_t* vals);
    bool fetch(std::uint32_t addr, std::uint32_t& hw);
    void fault_access(std::uint32_t addr, unsigned size, bool write);
    void fault_fetch(std::uint32_t addr);
    void undefined(std::uint32_t hw1, std::uint32_t hw2 = 0);
    void boundary();
    bool take_stop(StopReason& why);
    void fault_thumb_state();
    StopReason run(Cycle until);
    StopReason step();
    void reset();
    bool read_slow(std::uint32_t addr, unsigned size, std::uint32_t& value);
    bool write_slow(std::uint32_t addr, unsigned size, std::uint32_t value);
    std::uint32_t sleep_until(Cycle until);
    bool wake_condition() const;
};

}  // namespace orvex
