// Where the cycles go: per function (calls, own cycles, cycles with callees), kept apart for
// the main thread and for each exception handler; interrupt latencies per line; the deepest
// stack reached against the stack's reservation.
//
//   orvex::trace::Profiler profiler(image, board.cpu());   // installs the core's hooks
//   ... run ...
//   profiler.report(std::cerr);
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "orvex/common/scheduler.hpp"
#include "orvex/common/signals.hpp"

namespace orvex {
class Clock;
class Cpu;
class Image;
struct ExceptionEvent;
}  // namespace orvex

namespace orvex::trace {

struct ProfileFunction {
    std::string name;
    std::uint32_t addr;
    std::uint32_t size;  // 0: up to the next function
};

struct StackLayout {
    std::uint32_t top = 0;          // initial SP (_estack)
    std::uint32_t reserved = 0;     // __stack_size, 0 when unknown
    std::uint32_t data_end = 0;     // first address above static data and heap, 0 when unknown
};

// The bookkeeping, fed by the core's hooks (or by tests).
class ProfileEngine {
public:
    ProfileEngine(std::vector<ProfileFunction> functions, StackLayout stack);

    void on_instruction(std::uint32_t pc, Cycle cycle, std::uint32_t sp);
    void on_exception_entry(unsigned exception, Cycle pended_at, Cycle taken_at);
    // A device changed interrupt line `line`: its flag was set at `raised`, and the core saw
    // the change at the instruction boundary `seen` (where the line became pending). An
    // interrupt that became pending at `seen` counts its latency from `raised`.
    void on_irq_line(unsigned line, bool level, Cycle raised, Cycle seen);
    void on_exception_return(unsigned exception, Cycle cycle);
    // Brings the books up to `cycle` (the end of the run).
    void close(Cycle cycle);

    struct FunctionStats {
        std::uint64_t calls = 0;
        std::uint64_t self = 0;   // cycles in the function itself
        std::uint64_t total = 0;  // cycles in it and everything it called
    };
    struct ContextStats {
        std::string handler;  // the function the context starts in ("main" for the thread)
        std::uint64_t cycles = 0;
        std::uint64_t entries = 0;
        std::map<std::string, FunctionStats> functions;  // those that ran in this context
    };
    struct LatencyStats {
        std::uint64_t count = 0, min = ~0ull, max = 0, sum = 0;
    };

    // Context 0 is the main thread; others are exception numbers (16 + line for interrupts).
    std::map<unsigned, ContextStats> contexts() const;
    const std::map<unsigned, LatencyStats>& latencies() const { return latencies_; }
    std::uint32_t lowest_sp() const { return lowest_sp_; }
    std::uint32_t deepest_stack() const {
        return lowest_sp_ <= stack_.top ? stack_.top - lowest_sp_ : 0;
    }
    const StackLayout& stack() const { return stack_; }
    Cycle total_cycles() const { return total_; }

    // The report; `seconds` is the simulated time the cycles took (0 if unknown).
    void report(std::ostream& out, double seconds) const;

private:
    struct Range {
        std::uint32_t begin, end;
        std::string name;
    };
    struct Context {
        unsigned exception;
        std::vector<int> frames;  // function indexes, innermost last
    };
    int function_of(std::uint32_t pc);
    void charge(Cycle upto);

    std::vector<Range> ranges_;
    int last_fn_ = -1;
    std::vector<Context> stack_of_contexts_;
    struct ContextBooks {
        int first_fn = -1;
        std::uint64_t cycles = 0, entries = 0;
        std::vector<FunctionStats> fns;  // by function index
    };
    std::map<unsigned, ContextBooks> books_;
    ContextBooks& books(unsigned ctx);
    std::map<unsigned, LatencyStats> latencies_;
    StackLayout stack_;
    std::uint32_t lowest_sp_ = 0xFFFFFFFFu;
    bool started_ = false;
    Cycle last_cycle_ = 0;
    Cycle total_ = 0;
    // Unstacking after an exception return belongs to the handler that returned.
    bool return_pending_ = false;
    unsigned return_ctx_ = 0;
    int return_fn_ = -1;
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
    // `clock` (optional) lets the report give the simulated time.
    Profiler(const Image& image, Cpu& cpu, const Clock* clock = nullptr);
    ~Profiler();  // removes the hooks: destroy it before the Cpu
    Profiler(const Profiler&) = delete;
    Profiler& operator=(const Profiler&) = delete;

    void report(std::ostream& out);
    const ProfileEngine& engine() const { return engine_; }
    // Feed it the board's interrupt-line signals, so that latencies count from the cycle at
    // which each device set its flag (without: from the boundary where the core saw it).
    void on_signal(const SignalChange& change);

private:
    Cpu& cpu_;
    const Clock* clock_;
    ProfileEngine engine_;
};

}  // namespace orvex::trace
