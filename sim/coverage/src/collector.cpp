// The counts of a run, from the core's observation of every instruction (cpu.hpp,
// ExecObserver): each instruction shown adds one to its address; a stretch that skip-ahead
// passed over adds, for each instruction of the recorded pass, the times the stretch holds
// it. A conditional branch's way is where the next instruction of the same context is: the
// one after it (not taken) or another (taken); inside a skipped stretch, the pass's next
// instruction, as every pass takes the same path.
#include "orvex/core/cpu.hpp"
#include "orvex/coverage/coverage.hpp"
#include "orvex/trace/core_watch.hpp"

namespace orvex::coverage {

class Collector::Counter final : public ExecObserver {
public:
    Counter(const SourceMap& map, Cpu& cpu) : cpu_(cpu), c_(map.empty_counts()) {
        n_ = static_cast<std::uint32_t>(c_.retired.size());
        branch_.resize(n_);
        for (std::uint32_t i = 0; i < n_; ++i) branch_[i] = map.is_branch(c_.base + 2 * i);
        watch_ = trace::watch_core(
            cpu, {this, [this](const ExceptionEvent& e) { on_entry(e.exception); },
                  [this](unsigned, Cycle) { on_return(); }});
    }
    ~Counter() { stop(); }

    void stop() {
        if (!watching_) return;
        // A branch still waiting for its next instruction goes where the core goes next.
        resolve(cpu_.reg(15));
        watch_.reset();
        watching_ = false;
    }
    const ExecutionCounts& counts() {
        if (watching_) {
            // The core's next instruction decides a branch that waits, without ending the wait
            // (the run may go on): counted into a copy.
            snapshot_ = c_;
            if (pending_ != kNone) {
                (cpu_.reg(15) == c_.base + 2 * pending_ + 2 ? snapshot_.not_taken
                                                            : snapshot_.taken)[pending_]++;
            }
            return snapshot_;
        }
        return c_;
    }

    void on_instruction(std::uint32_t pc, Cycle, std::uint32_t) override {
        if (pending_ != kNone) resolve(pc);
        const std::uint32_t i = (pc - c_.base) >> 1;
        if (pc < c_.base || i >= n_) {
            last_ = kNone;
            return;
        }
        ++c_.retired[i];
        last_ = i;
        if (branch_[i]) pending_ = i;
    }

    void on_skipped(const SkippedRun& run) override {
        const LoopPass& p = run.pass;
        const auto n = static_cast<std::uint32_t>(p.pc.size());
        if (n == 0) return;
        if (pending_ != kNone) resolve(p.pc[run.from]);
        // Instruction k of the pass appears `whole` times, once more where the stretch holds
        // it in its first or last pass.
        const std::uint64_t whole = run.passes > 0 ? run.passes - 1 : 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            std::uint64_t times = whole;
            if (run.passes == 0)
                times += k >= run.from && k < run.to;
            else
                times += (k >= run.from) + (k < run.to);
            if (times == 0) continue;
            const std::uint32_t pc = p.pc[k];
            const std::uint32_t i = (pc - c_.base) >> 1;
            if (pc < c_.base || i >= n_) continue;
            c_.retired[i] += times;
            if (branch_[i])
                (p.pc[(k + 1) % n] == pc + 2 ? c_.not_taken : c_.taken)[i] += times;
        }
        last_ = kNone;  // no fault follows a skipped stretch before an instruction is shown
    }

private:
    static constexpr std::uint32_t kNone = ~0u;

    void resolve(std::uint32_t next_pc) {
        if (pending_ == kNone) return;
        (next_pc == c_.base + 2 * pending_ + 2 ? c_.not_taken : c_.taken)[pending_]++;
        pending_ = kNone;
    }
    void on_entry(unsigned exception) {
        // A HardFault right after an instruction is that instruction's fault: it did not
        // retire (ARMv6-M's faults are all synchronous to the instruction stream).
        if (exception == 3 && last_ != kNone) --c_.retired[last_];
        last_ = kNone;
        outer_.push_back(pending_);  // decided when this context is back
        pending_ = kNone;
    }
    void on_return() {
        if (outer_.empty()) return;
        pending_ = outer_.back();
        outer_.pop_back();
        last_ = kNone;
    }

    Cpu& cpu_;
    ExecutionCounts c_, snapshot_;
    std::uint32_t n_ = 0;
    std::vector<bool> branch_;
    std::uint32_t pending_ = kNone, last_ = kNone;
    std::vector<std::uint32_t> outer_;  // the branches waiting in the contexts interrupted
    trace::CoreWatch watch_;
    bool watching_ = true;
};

Collector::Collector(const SourceMap& map, Cpu& cpu)
    : map_(map), counter_(std::make_unique<Counter>(map, cpu)) {}
Collector::~Collector() = default;

const ExecutionCounts& Collector::counts() { return counter_->counts(); }
Tracefile Collector::tracefile(const std::string& test) {
    return map_.tracefile(counts(), test);
}
void Collector::stop() { counter_->stop(); }

}  // namespace orvex::coverage
