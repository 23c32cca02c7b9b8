// Where the cycles go: per function (calls, own cycles, cycles with callees), kept apart for
// the main thread and for each exception handler; interrupt latencies per line; the deepest
// stack reached against the stack's reservation.
//
//   orvex::trace::Profiler profiler(image, board.cpu());   // watches the core
//   ... run ...
//   profiler.report(std::cerr);        // the table, by cycles with callees
//   profiler.write_json(file);         // the same figures as JSON
//
// The profiler watches the core as an ExecObserver (cpu.hpp): skip-ahead stays on, and the
// stretches it passes over are booked as the instructions of the recorded loop pass they
// repeat, so the figures are those of a run without skip-ahead, to the cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvex/common/scheduler.hpp"
#include "orvex/common/signals.hpp"

namespace orvex {
class Clock;
class Cpu;
class Image;
}  // namespace orvex

namespace orvex::trace {

class CoreWatch;

struct ProfileFunction {
    std::string name;
    std::uint32_t addr;
    std::uint32_t size;  // 0: up to the next function
};

struct StackLayout {
    std::uint32_t top = 0;       // initial SP (_estack)
    std::uint32_t reserved = 0;  // __stack_size, 0 when unknown
    std::uint32_t data_end = 0;  // first address above static data and heap, 0 when unknown
};

// The bookkeeping, fed by the core's hooks (or by tests).
class ProfileEngine {
public:
    ProfileEngine(std::vector<ProfileFunction> functions, StackLayout stack);
    ~ProfileEngine();
    // Its contexts point into its books: moved, never copied.
    ProfileEngine(ProfileEngine&&) noexcept;
    ProfileEngine& operator=(ProfileEngine&&) noexcept;
    ProfileEngine(const ProfileEngine&) = delete;
    ProfileEngine& operator=(const ProfileEngine&) = delete;

    // Keeps, besides the figures above, each instruction's cycles and count, the calls
    // between functions with their costs, and the cycles of each whole stack: what
    // write_callgrind() and write_folded() write. Call before the run.
    void keep_detail();

    void on_instruction(std::uint32_t pc, Cycle cycle, std::uint32_t sp) {
        if (sp < lowest_sp_ && sp != 0) lowest_sp_ = sp;
        if (detail_) on_detail(pc, cycle);
        if (pc >= run_begin_ && pc < run_end_) {  // in the function the chain ends in
            ++instructions_;
            if (cycle > last_cycle_) last_cycle_ = cycle;
            return;
        }
        step(pc, cycle);
    }
    // A stretch of instructions passed over in one go: passes of a loop, as orvex::SkippedRun
    // (cpu.hpp) describes them. Booked as on_instruction would book each of its instructions,
    // but a run of instructions in one function at a time (after its first, an instruction
    // only adds its cycles to the function it is in); once a whole pass leaves the call chain
    // as it found it, every further whole pass adds what that one added.
    struct Pass {
        std::uint64_t id;                              // the same id: the same pass
        std::span<const std::uint32_t> pc, start, sp;  // instruction k: address, cycle, SP
        Cycle length;                                  // cycles from one pass to the next
    };
    void on_passes(const Pass& pass, Cycle begin, std::uint32_t from, std::uint64_t passes,
                   std::uint32_t to);
    void on_exception_entry(unsigned exception, Cycle pended_at, Cycle taken_at);
    // A device changed interrupt line `line`: its flag was set at `raised`, and the core saw
    // the change at the instruction boundary `seen` (where the line became pending). An
    // interrupt that became pending at `seen` counts its latency from `raised`.
    void on_irq_line(unsigned line, bool level, Cycle raised, Cycle seen);
    // `cycle`: the unstacking done, where the code returned to goes on (as the core reports
    // it). The cycles up to it belong to the handler.
    void on_exception_return(unsigned exception, Cycle cycle);
    // Brings the books up to `cycle` (the end of the run).
    void close(Cycle cycle);

    struct FunctionStats {
        std::uint64_t calls = 0;
        std::uint64_t self = 0;   // cycles in the function itself
        std::uint64_t total = 0;  // cycles in it and everything it called
        bool operator==(const FunctionStats&) const = default;
    };
    struct ContextStats {
        std::string handler;  // the function the context starts in ("main" for the thread)
        std::uint64_t cycles = 0;
        std::uint64_t entries = 0;
        std::map<std::string, FunctionStats> functions;  // those that ran in this context
        bool operator==(const ContextStats&) const = default;
    };
    struct LatencyStats {
        std::uint64_t count = 0, min = ~0ull, max = 0, sum = 0;
        bool operator==(const LatencyStats&) const = default;
    };

    // Context 0 is the main thread; others are exception numbers (16 + line for interrupts).
    std::map<unsigned, ContextStats> contexts() const;
    const std::map<unsigned, LatencyStats>& latencies() const { return latencies_; }
    std::uint32_t lowest_sp() const { return lowest_sp_; }
    std::uint32_t deepest_stack() const {
        return lowest_sp_ <= stack_.top ? stack_.top - lowest_sp_ : 0;
    }
    const StackLayout& stack() const { return stack_; }
    Cycle total_cycles() const { return total_ + pending(); }
    std::uint64_t instructions() const { return instructions_; }

    // The report; `seconds` is the simulated time the cycles took (0 if unknown). Each
    // context's functions come by cycles with callees, the most first, with their share of
    // the run's cycles.
    void report(std::ostream& out, double seconds) const;
    // The same as JSON (its layout is described where it is written, in profiler.cpp).
    void write_json(std::ostream& out, double seconds) const;

    // With keep_detail() (else they throw std::logic_error), after close():
    // The profile in callgrind's format, for callgrind_annotate and KCachegrind: the events
    // Cycles and Instructions per source line of each function (the cycles from an
    // instruction's start to the next's; an exception's entry is its handler's first
    // instruction's, its return the returning instruction's), and each call between two
    // functions with its count and the cycles and instructions of the callee and all it
    // called (from the call site's line). Its totals are the profile's cycles and
    // instructions. `where` gives an address's source file and line (line 0: none known).
    struct SourcePosition {
        std::string file;
        std::uint32_t line = 0;
    };
    void write_callgrind(std::ostream& out,
                         const std::function<SourcePosition(std::uint32_t)>& where,
                         const std::string& command) const;
    // Folded stacks for flame graphs: a line per call stack that had cycles of its own,
    // outermost first and the function the cycles were spent in last, by cycles
    // ("__thumb_startup;main;Pulse_Measurement;__aeabi_fdiv 119610956"). An exception
    // handler's stack stands on top of the stack it interrupted. The weights add up to the
    // cycles the functions had (the profile's cycles less those before the first instruction).
    void write_folded(std::ostream& out) const;

private:
    struct Range {
        std::uint32_t begin, end;
        std::string name;
    };
    struct Detail;  // keep_detail()'s books (profile_export.cpp)
    std::unique_ptr<Detail> detail_;
    void on_detail(std::uint32_t pc, Cycle cycle);
    void detail_passes(const Pass& p, Cycle begin, std::uint32_t from, std::uint64_t passes,
                       std::uint32_t to);
    int function_at(std::uint32_t pc) const;  // function_of without its cache
    struct ContextBooks {
        int first_fn = -1;
        std::uint64_t cycles = 0, entries = 0;
        std::vector<FunctionStats> fns;  // by function index
    };
    struct Context {
        unsigned exception;
        ContextBooks* books;      // books_[exception], once it has any
        std::vector<int> frames;  // function indexes, innermost last
        std::vector<int> calls;   // with keep_detail(): the call that made each frame, or -1
        // Cycles that the chain's functions have had but that are not in their totals yet
        // (added when the chain changes: most instructions leave it as it is).
        std::uint64_t on_chain = 0;
        std::uint64_t insns_on_chain = 0;  // likewise the instructions, with keep_detail()
    };
    int function_of(std::uint32_t pc);
    void step(std::uint32_t pc, Cycle cycle);  // on_instruction without the SP
    // The books take an instruction's cycles lazily: charge() moves the cycle on, flush()
    // gives what it moved to the innermost context and its function, before they change.
    void charge(Cycle upto);
    void flush();
    Cycle pending() const { return last_cycle_ - charged_; }
    void chain_changes(Context& c, int fn, std::uint32_t pc, Cycle cycle);
    // A pass cut into runs of instructions in one function (by pass id, the last few).
    struct Runs {
        std::uint64_t id = 0;
        std::vector<std::uint32_t> begin;  // the first instruction of each run
        std::uint32_t lowest_sp = 0;       // over the pass
    };
    const Runs& runs_of(const Pass& p);
    void replay(const Pass& p, const Runs& r, Cycle base, std::uint32_t a, std::uint32_t b);
    static void add_to_chain(const std::vector<int>& frames, std::uint64_t cycles,
                             std::vector<FunctionStats>& fns);
    void settle(Context& c);
    // A function's rows in the report's order, and their share of the run.
    struct Row {
        std::string name;  // as the image has it
        FunctionStats stats;
    };
    static std::vector<Row> rows(const ContextStats& s);
    double share(std::uint64_t cycles) const;

    std::vector<Range> ranges_;
    int last_fn_ = -1;
    std::vector<Context> stack_of_contexts_;
    std::map<unsigned, ContextBooks> books_;  // its nodes stay put: Context points at them
    ContextBooks& books(unsigned ctx);
    ContextBooks& books(Context& c) {
        return c.books ? *c.books : *(c.books = &books(c.exception));
    }
    std::map<unsigned, LatencyStats> latencies_;
    StackLayout stack_;
    std::uint32_t lowest_sp_ = 0xFFFFFFFFu;
    bool started_ = false;
    Cycle last_cycle_ = 0;
    Cycle charged_ = 0;  // the books hold the cycles up to here
    // The function the innermost chain ends in, while the chain stays as it is (else empty).
    std::uint32_t run_begin_ = 0, run_end_ = 0;
    Cycle total_ = 0;
    std::uint64_t instructions_ = 0;
    std::uint64_t insns_flushed_ = 0;  // the instructions flush() has given out
    std::vector<FunctionStats> before_;  // on_passes: the books before a whole pass
    std::vector<Runs> runs_;             // the passes seen last, the newest last
    bool latency_pending_ = false;
    Cycle pended_at_ = 0;
    struct Rise {
        Cycle raised = 0, seen = kNever;
    };
    std::map<unsigned, Rise> rises_;  // the last rise of each device line
};

// The engine wired to a core: functions and stack layout from the image's symbols.
class Profiler {
public:
    // `clock` (optional) lets the report give the simulated time; `detail` keeps what
    // write_callgrind() and write_folded() need (ProfileEngine::keep_detail).
    Profiler(const Image& image, Cpu& cpu, const Clock* clock = nullptr, bool detail = false);
    ~Profiler();  // removes the hooks: destroy it before the Cpu
    Profiler(const Profiler&) = delete;
    Profiler& operator=(const Profiler&) = delete;

    void report(std::ostream& out);
    void write_json(std::ostream& out);
    // With `detail`: callgrind's format, source lines from the image's line table; folded
    // stacks (ProfileEngine).
    void write_callgrind(std::ostream& out);
    void write_folded(std::ostream& out);
    const ProfileEngine& engine() const { return engine_; }
    // Feed it the board's interrupt-line signals, so that latencies count from the cycle at
    // which each device set its flag (without: from the boundary where the core saw it).
    void on_signal(const SignalChange& change);

private:
    double seconds() const;

    const Image& image_;
    Cpu& cpu_;
    const Clock* clock_;
    ProfileEngine engine_;
    struct Watch;  // the core's observer, feeding the engine (profiler_cpu.cpp)
    std::unique_ptr<Watch> watch_;
    std::unique_ptr<CoreWatch> core_watch_;  // the core's hooks, shared with other watchers
};

}  // namespace orvex::trace
