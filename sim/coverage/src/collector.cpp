// The counts of a run, from the core's own execution counts (Cpu::set_exec_counting): each
// instruction's retirements and each conditional branch's ways, exact in every executor and
// under skip-ahead, at little cost. Several collectors may count one core: counting stays on
// while any of them lives, and each reads what retired since it began.
#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "orvex/core/cpu.hpp"
#include "orvex/coverage/coverage.hpp"

namespace orvex::coverage {

namespace {

std::mutex g_mutex;
std::map<Cpu*, unsigned> g_counting;  // collectors per core

}  // namespace

class Collector::Counter {
public:
    explicit Counter(Cpu& cpu) : cpu_(cpu) {
        bool started = false;
        {
            std::lock_guard lock(g_mutex);
            if (g_counting[&cpu]++ == 0 && !cpu.exec_counting()) {
                cpu.set_exec_counting(true);
                started = true;
            }
        }
        if (!started) before_ = cpu.exec_counts();  // what the others counted before this one
    }
    ~Counter() { stop(); }

    void stop() {
        if (!counting_) return;
        if (read_at_ != cpu_.instructions()) read();  // the last counts, unless read already
        counting_ = false;
        std::lock_guard lock(g_mutex);
        if (--g_counting[&cpu_] == 0) {
            g_counting.erase(&cpu_);
            cpu_.set_exec_counting(false);
        }
    }

    ExecutionCounts counts(const SourceMap& map) {
        if (counting_) read();
        ExecutionCounts c = map.empty_counts();
        const auto n = static_cast<std::uint32_t>(c.retired.size());
        const auto book = [&](const std::vector<InstructionCount>& counts, bool add) {
            for (const InstructionCount& ic : counts) {
                const std::uint32_t i = (ic.addr - c.base) >> 1;
                if (ic.addr < c.base || i >= n) continue;
                const auto apply = [add](std::uint64_t& into, std::uint64_t v) {
                    into = add ? into + v : into - v;
                };
                apply(c.retired[i], ic.retired);
                if (ic.conditional) {
                    apply(c.taken[i], ic.taken);
                    apply(c.not_taken[i], ic.not_taken());
                }
            }
        };
        book(last_, true);
        book(before_, false);
        return c;
    }

private:
    void read() {
        read_at_ = cpu_.instructions();
        last_ = cpu_.exec_counts();
    }

    Cpu& cpu_;
    std::vector<InstructionCount> before_, last_;
    bool counting_ = true;
    std::uint64_t read_at_ = ~std::uint64_t{0};  // the core's instructions when last read
};

Collector::Collector(Cpu& cpu) : counter_(std::make_unique<Counter>(cpu)) {}
Collector::Collector(const SourceMap& map, Cpu& cpu) : Collector(cpu) { map_ = &map; }
Collector::~Collector() = default;

const SourceMap& Collector::map() const {
    if (!map_) throw std::logic_error("coverage::Collector: no map given; pass one to read");
    return *map_;
}
ExecutionCounts Collector::counts(const SourceMap& map) { return counter_->counts(map); }
Tracefile Collector::tracefile(const SourceMap& map, const std::string& test) {
    return map.tracefile(counts(map), test);
}
ExecutionCounts Collector::counts() { return counts(map()); }
Tracefile Collector::tracefile(const std::string& test) { return tracefile(map(), test); }
void Collector::stop() { counter_->stop(); }

}  // namespace orvex::coverage
