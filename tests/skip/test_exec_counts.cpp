// The execution counts (Cpu::set_exec_counting) are those an observer sees, on whole-image
// runs of every skip-ahead input: how many times each instruction retired, and each
// conditional branch went each way. With skip-ahead (stretches it passes over count as the
// passes they stand for) and without, with the block executor's compiled runs and without,
// and with an observer watching at the same time; across the firmware's interrupts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "inputs.hpp"
#include "orvex/board/board.hpp"

namespace orvex {
namespace {

using skip_inputs::Case;

struct Counts {
    std::map<std::uint32_t, std::uint64_t> retired, taken;
    std::uint64_t instructions = 0;  // the core's own count
    Cycle skipped = 0;
    bool operator==(const Counts& o) const { return retired == o.retired && taken == o.taken; }
};

// The halfword at `addr`, and whether it is a B<cond> (and where it goes).
std::uint32_t halfword(const Bus& bus, std::uint32_t addr) {
    std::uint8_t b[2] = {};
    bus.peek(addr, b);
    return b[0] | std::uint32_t{b[1]} << 8;
}
std::optional<std::uint32_t> bcond_target(const Bus& bus, std::uint32_t pc) {
    const std::uint32_t hw = halfword(bus, pc);
    if ((hw & 0xF000) != 0xD000 || ((hw >> 8) & 0xF) >= 14) return std::nullopt;
    const std::uint32_t off = hw & 0x80 ? (hw & 0xFF) - 0x100 : hw & 0xFF;
    return pc + 4 + 2 * off;
}

// The counts as the observer shows the run: each instruction before it runs, each stretch
// skip-ahead passes over. A B<cond> went to its target where the next instruction of its
// context is not the one after it: the next shown, or, where an exception is entered right
// after it, the return address its frame holds.
class Tally final : public ExecObserver {
public:
    Tally(Cpu& cpu, Bus& bus) : cpu_(cpu), bus_(bus) {
        cpu.set_exception_hooks([this](const ExceptionEvent&) { entered(); }, nullptr);
    }
    void on_instruction(std::uint32_t pc, Cycle, std::uint32_t) override { next(pc); }
    void on_skipped(const SkippedRun& run) override {
        const std::size_t n = run.pass.pc.size();
        std::uint64_t pass = 0;
        std::size_t k = run.from;
        while (pass < run.passes || k < run.to) {
            next(run.pass.pc[k]);
            if (++k == n) {
                k = 0;
                ++pass;
            }
        }
    }
    // The run ended: a B<cond> shown last goes on where the core is.
    void finish() { resolve(cpu_.reg(15)); }
    Counts counts;

private:
    void next(std::uint32_t pc) {
        resolve(pc);
        ++counts.retired[pc];
        if (const auto t = bcond_target(bus_, pc); t && *t != pc + 2) pending_ = pc;
    }
    void resolve(std::uint32_t next_pc) {
        if (pending_ && next_pc != *pending_ + 2) ++counts.taken[*pending_];
        pending_.reset();
    }
    void entered() {
        if (!pending_) return;
        // The frame the entry stacked: on the process stack where EXC_RETURN says so.
        const std::uint32_t frame = (cpu_.reg(14) & 4) ? cpu_.psp() : cpu_.msp();
        std::uint8_t b[4] = {};
        bus_.peek(frame + 24, b);
        std::uint32_t ret;
        std::memcpy(&ret, b, 4);
        resolve(ret & ~1u);
    }
    Cpu& cpu_;
    Bus& bus_;
    std::optional<std::uint32_t> pending_;
};

struct How {
    bool skip = true;
    bool compiled = true;
    bool counting = true;
    bool observed = false;
};

std::string describe(const How& h) {
    return std::string(h.skip ? "skip-ahead" : "no skip-ahead") +
           (h.compiled ? ", compiled runs" : ", no compiled runs") +
           (h.counting ? ", counting" : "") + (h.observed ? ", observed" : "");
}

Counts run(const std::shared_ptr<const Image>& image, const Case& c, const How& how) {
    Board b(parse_signal(c.signal));
    b.set_skip_enabled(how.skip);
    b.cpu().set_compiled_runs(how.compiled);
    b.load(image);
    std::optional<Tally> tally;
    if (how.observed) {
        tally.emplace(b.cpu(), b.bus());
        b.cpu().set_exec_observer(&*tally);
    }
    b.cpu().set_exec_counting(how.counting);
    const std::uint64_t before = b.cpu().instructions();
    EXPECT_EQ(b.run_for(c.time), StopReason::UntilReached);
    if (tally) tally->finish();
    Counts out = how.counting ? Counts{} : tally->counts;
    if (how.counting)
        for (const InstructionCount& ic : b.cpu().exec_counts()) {
            out.retired[ic.addr] = ic.retired;
            EXPECT_EQ(ic.conditional, bcond_target(b.bus(), ic.addr).has_value()) << ic.addr;
            if (ic.taken) out.taken[ic.addr] = ic.taken;
        }
    out.instructions = b.cpu().instructions() - before;
    out.skipped = b.cpu().skipped_cycles();
    EXPECT_EQ(b.cpu().compiled_run_counts().refused, 0u) << "the compiler refused runs";
    if (how.observed) b.cpu().set_exec_observer(nullptr);
    return out;
}

std::uint64_t total(const Counts& c) {
    std::uint64_t n = 0;
    for (const auto& [addr, k] : c.retired) n += k;
    return n;
}

// The first address whose counts differ, for the failure message.
std::string first_difference(const Counts& a, const Counts& b) {
    std::ostringstream o;
    o << std::hex;
    using Map = std::map<std::uint32_t, std::uint64_t>;
    for (Map Counts::*which : {&Counts::retired, &Counts::taken}) {
        const Map& x = a.*which;
        const Map& y = b.*which;
        auto i = x.begin();
        auto j = y.begin();
        while (i != x.end() || j != y.end()) {
            if (j == y.end() || (i != x.end() && i->first < j->first)) {
                o << "0x" << i->first << ": " << std::dec << i->second << " against none";
                return o.str();
            }
            if (i == x.end() || j->first < i->first) {
                o << "0x" << j->first << ": none against " << std::dec << j->second;
                return o.str();
            }
            if (i->second != j->second) {
                o << (which == &Counts::retired ? "retired" : "taken") << " at 0x" << i->first
                  << ": " << std::dec << i->second << " against " << j->second;
                return o.str();
            }
            ++i;
            ++j;
        }
    }
    return "none";
}

class ExecCountsOfEachInput : public testing::TestWithParam<Case> {};

TEST_P(ExecCountsOfEachInput, AreWhatAnObserverSees) {
    const Case& c = GetParam();
    if (!std::filesystem::exists(c.image))
        GTEST_SKIP() << "no image at " << c.image << "; build it first";
    const auto image = std::make_shared<const Image>(c.image);
    const Counts seen = run(image, c, {.counting = false, .observed = true});
    EXPECT_EQ(total(seen), seen.instructions) << "the observer missed instructions";
    EXPECT_FALSE(seen.taken.empty());
    for (const How how : {How{}, How{.skip = false}, How{.compiled = false},
                          How{.skip = false, .compiled = false}, How{.observed = true}}) {
        SCOPED_TRACE(describe(how));
        const Counts counted = run(image, c, how);
        EXPECT_TRUE(counted == seen) << first_difference(counted, seen);
        EXPECT_EQ(total(counted), counted.instructions);
        if (c.expect_skipping && how.skip) {
            EXPECT_GT(counted.skipped, 0u) << "skip-ahead skipped nothing while counting";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ExecCountsOfEachInput, testing::ValuesIn(skip_inputs::cases()),
                         skip_inputs::name_of);

}  // namespace
}  // namespace orvex
