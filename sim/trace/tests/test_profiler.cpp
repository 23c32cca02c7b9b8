// The profiler's books, fed a scripted run: calls and returns, an interrupt in the middle of
// a callee, entry and return costs, latency and stack depth.
#include <gtest/gtest.h>

#include <sstream>

#include "orvex/trace/profiler.hpp"

using namespace orvex::trace;

namespace {

constexpr std::uint32_t kTop = 0x20003000;

ProfileEngine make_engine() {
    return ProfileEngine({{"main", 0x100, 0x40},
                          {"work", 0x200, 0x20},
                          {"helper", 0x300, 0},  // no size: runs to the next function
                          {"RTC_IRQHandler", 0x400, 0x10},
                          {"RTC_ISR", 0x500, 0x10},
                          {"Default_Handler", 0x600, 4},
                          {"HardFault_Handler", 0x600, 4}},  // an alias
                         {kTop, 0x100, 0x1FFFF254});
}

}  // namespace

TEST(Profiler, CyclesGoToTheRunningFunctionItsCallersAndItsContext) {
    ProfileEngine p = make_engine();
    p.on_instruction(0x100, 0, kTop - 8);
    p.on_instruction(0x102, 2, kTop - 8);
    p.on_instruction(0x200, 4, kTop - 16);  // main calls work
    p.on_instruction(0x202, 6, kTop - 16);
    p.on_instruction(0x300, 7, kTop - 24);   // work calls helper
    p.on_instruction(0x3f0, 10, kTop - 24);  // still helper: it has no size
    p.on_instruction(0x204, 12, kTop - 16);  // back in work
    p.on_exception_entry(36, 11, 14);        // RTC pended at 11, entry from 14
    p.on_instruction(0x400, 29, kTop - 48);
    p.on_instruction(0x500, 31, kTop - 48);  // the handler calls RTC_ISR
    p.on_instruction(0x402, 35, kTop - 48);
    p.on_exception_return(36, 52);           // the return at 37, unstacked by 52
    p.on_instruction(0x206, 52, kTop - 16);  // work goes on after unstacking
    p.on_instruction(0x104, 54, kTop - 8);
    p.close(60);

    const auto ctx = p.contexts();
    ASSERT_EQ(ctx.size(), 2u);
    const auto& thread = ctx.at(0);
    EXPECT_EQ(thread.cycles, 22u);
    using F = ProfileEngine::FunctionStats;
    const auto check = [](const F& f, std::uint64_t calls, std::uint64_t self,
                          std::uint64_t total) {
        EXPECT_EQ(f.calls, calls);
        EXPECT_EQ(f.self, self);
        EXPECT_EQ(f.total, total);
    };
    check(thread.functions.at("main"), 1, 10, 22);
    check(thread.functions.at("work"), 1, 7, 12);
    check(thread.functions.at("helper"), 1, 5, 5);
    EXPECT_EQ(thread.functions.count("RTC_ISR"), 0u);  // handler work stays out of the thread

    const auto& rtc = ctx.at(36);
    EXPECT_EQ(rtc.handler, "RTC_IRQHandler");
    EXPECT_EQ(rtc.entries, 1u);
    EXPECT_EQ(rtc.cycles, 38u);  // 15 entry + 2 + 4 + 2 + 15 unstacking
    check(rtc.functions.at("RTC_IRQHandler"), 1, 34, 38);
    check(rtc.functions.at("RTC_ISR"), 1, 4, 4);
    EXPECT_EQ(p.total_cycles(), 60u);

    const auto& lat = p.latencies().at(36);
    EXPECT_EQ(lat.count, 1u);
    EXPECT_EQ(lat.min, 18u);  // pended at 11, first handler instruction at 29
    EXPECT_EQ(lat.max, 18u);
    EXPECT_EQ(p.deepest_stack(), 48u);

    std::ostringstream out;
    p.report(out, 0.000003);
    const std::string r = out.str();
    for (const char* want :
         {"profile: 60 cycles, 12 instructions in 0.000003 s", "main thread: 22 cycles",
          "exception 36 (line 20) RTC_IRQHandler: entered 1 times, 38 cycles",
          "deepest 48 bytes below 0x20003000", "reservation 256 bytes, 19% used",
          "bytes above static data and heap"})
        EXPECT_NE(r.find(want), std::string::npos) << want << "\n" << r;
}

TEST(Profiler, LatencyCountsFromTheCycleTheDeviceRaisedItsLine) {
    struct Case {
        orvex::Cycle raised, seen,
            pended;             // the line's rise, announced at `seen`; pending from `pended`
        std::uint64_t latency;  // to the handler's first instruction at 40
        const char* what;
    };
    const Case cases[] = {
        {17, 20, 20, 23, "raised at 17, seen at the boundary at 20"},
        {20, 20, 20, 20, "raised on the boundary itself"},
        {5, 8, 20, 20, "pended again at 20 (a line still high after a return): from 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileEngine p = make_engine();
        p.on_instruction(0x100, 0, kTop);
        p.on_irq_line(20, true, c.raised, c.seen);
        p.on_exception_entry(36, c.pended, 25);
        p.on_instruction(0x400, 40, kTop - 32);
        const auto& lat = p.latencies().at(36);
        EXPECT_EQ(lat.min, c.latency);
        EXPECT_EQ(lat.max, c.latency);
    }
    // Another line's rise, or an exception with no line, changes nothing.
    ProfileEngine p = make_engine();
    p.on_instruction(0x100, 0, kTop);
    p.on_irq_line(29, true, 3, 20);
    p.on_exception_entry(36, 20, 25);
    p.on_instruction(0x400, 40, kTop - 32);
    EXPECT_EQ(p.latencies().at(36).min, 20u);
}

TEST(Profiler, UnknownCodeAliasesAndNestedExceptions) {
    ProfileEngine p = make_engine();
    p.on_instruction(0x100, 0, kTop);
    p.on_instruction(0x900, 2, kTop);  // no symbol there
    p.on_exception_entry(36, 3, 4);
    p.on_instruction(0x400, 19, kTop - 32);
    p.on_exception_entry(3, 20, 21);  // a fault inside the handler
    p.on_instruction(0x600, 36, kTop - 64);
    p.close(40);
    const auto ctx = p.contexts();
    EXPECT_EQ(ctx.at(0).functions.at("(no symbol)").self, 2u);
    EXPECT_EQ(ctx.at(3).handler, "Default_Handler");  // one name for aliased handlers
    EXPECT_EQ(ctx.at(3).cycles, 19u);
    EXPECT_EQ(ctx.at(36).cycles, 17u);
    EXPECT_EQ(p.deepest_stack(), 64u);
    std::ostringstream out;
    p.report(out, 0);
    EXPECT_EQ(out.str().find("HardFault_Handler"), std::string::npos);
}

TEST(Profiler, StackBeyondTheReservationIsFlagged) {
    ProfileEngine p({{"main", 0x100, 0x40}}, {kTop, 0x100, 0x1FFFF254});
    p.on_instruction(0x100, 0, 0x1FFFF200);
    p.close(1);
    std::ostringstream out;
    p.report(out, 0);
    EXPECT_NE(out.str().find("OVER the reservation"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("reached into static data"), std::string::npos) << out.str();
}

// ---- Stretches booked in one go (on_passes) ----

namespace {

// One pass of a loop: instruction k at pc[k], start[k] cycles into the pass, with SP sp[k].
struct ScriptedPass {
    std::vector<std::uint32_t> pc, start, sp;
    orvex::Cycle length;
};

// main's loop calls work at its entry, which calls helper; the SP is lowest in helper.
const ScriptedPass kCalls{
    {0x104, 0x106, 0x200, 0x202, 0x300, 0x304, 0x206, 0x108, 0x10a},
    {0, 1, 3, 4, 6, 7, 10, 12, 13},
    {kTop - 8, kTop - 8, kTop - 16, kTop - 16, kTop - 40, kTop - 40, kTop - 16, kTop - 8, kTop - 8},
    15};
// A loop whose call chain grows every pass: work, called at its entry, jumps back to main's
// entry (a tail call), so each pass adds [work, main] to the chain.
const ScriptedPass kGrowing{{0x104, 0x200, 0x202, 0x100, 0x102},
                            {0, 2, 3, 5, 6},
                            {kTop - 8, kTop - 16, kTop - 16, kTop - 8, kTop - 8},
                            8};

enum class Before { Thread, HandlerEntered, HandlerReturned };

// What comes before the stretch; returns the cycle the stretch may begin at.
orvex::Cycle prelude(ProfileEngine& p, Before how) {
    p.on_instruction(0x100, 100, kTop - 4);
    p.on_instruction(0x102, 102, kTop - 8);
    switch (how) {
    case Before::Thread: return 104;
    case Before::HandlerEntered:  // the stretch is the handler's first instructions
        p.on_exception_entry(36, 103, 104);
        return 119;
    case Before::HandlerReturned:  // the stretch begins where the return lands
        p.on_exception_entry(36, 103, 104);
        p.on_instruction(0x400, 119, kTop - 40);
        p.on_exception_return(36, 140);
        return 140;
    }
    return 0;
}

struct Books {
    std::map<unsigned, ProfileEngine::ContextStats> contexts;
    std::map<unsigned, ProfileEngine::LatencyStats> latencies;
    std::uint32_t lowest_sp;
    orvex::Cycle cycles;
    std::uint64_t instructions;
    bool operator==(const Books&) const = default;
};

Books books_of(const ProfileEngine& p) {
    return {p.contexts(), p.latencies(), p.lowest_sp(), p.total_cycles(), p.instructions()};
}

void PrintTo(const Books& b, std::ostream* os) {
    *os << b.cycles << " cycles, " << b.instructions << " instructions, lowest SP " << std::hex
        << b.lowest_sp << std::dec;
    for (const auto& [ctx, s] : b.contexts) {
        *os << "; context " << ctx << " (" << s.cycles << " cycles):";
        for (const auto& [name, f] : s.functions)
            *os << " " << name << " " << f.calls << "/" << f.self << "/" << f.total;
    }
}

}  // namespace

// A stretch of passes booked in one go books what its instructions, fed one by one, book:
// whatever comes before it, wherever in a pass it begins and ends, however many passes it
// holds, and whether or not the call chain comes back to itself after a pass. The next
// instruction after it is booked the same too (the books know where the stretch ended).
TEST(Profiler, AStretchOfPassesBooksWhatItsInstructionsBookOneByOne) {
    struct Case {
        const char* what;
        const ScriptedPass& pass;
        Before before;
        std::uint32_t from;
        std::uint64_t passes;
        std::uint32_t to;
    };
    const Case cases[] = {
        {"inside one pass", kCalls, Before::Thread, 1, 0, 6},
        {"inside one pass, short of the lowest SP", kCalls, Before::Thread, 0, 0, 3},
        {"one whole pass", kCalls, Before::Thread, 0, 1, 0},
        {"from the middle of a pass to the middle of another", kCalls, Before::Thread, 5, 1, 3},
        {"many passes, begun after the lowest SP of the first", kCalls, Before::Thread, 6, 1000, 4},
        {"from the last instruction of a pass", kCalls, Before::Thread, 8, 3, 1},
        {"the handler's first instructions", kCalls, Before::HandlerEntered, 0, 500, 2},
        {"where a handler returned to", kCalls, Before::HandlerReturned, 4, 500, 7},
        {"a chain that grows every pass", kGrowing, Before::Thread, 0, 40, 2},
        {"a chain that grows, begun mid-pass", kGrowing, Before::Thread, 3, 7, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileEngine bulk = make_engine(), one_by_one = make_engine();
        const orvex::Cycle at = prelude(bulk, c.before);
        prelude(one_by_one, c.before);
        const ScriptedPass& p = c.pass;
        const orvex::Cycle begin = at - p.start[c.from];  // instruction `from` of pass 0 at `at`
        bulk.on_passes({7, p.pc, p.start, p.sp, p.length}, begin, c.from, c.passes, c.to);
        for (std::uint64_t j = 0; j <= c.passes; ++j)
            for (std::uint32_t k = j == 0 ? c.from : 0; k < (j == c.passes ? c.to : p.pc.size());
                 ++k)
                one_by_one.on_instruction(p.pc[k], begin + j * p.length + p.start[k], p.sp[k]);
        EXPECT_EQ(books_of(bulk), books_of(one_by_one));
        const orvex::Cycle next = begin + c.passes * p.length + p.start[c.to];
        for (ProfileEngine* e : {&bulk, &one_by_one}) {
            e->on_instruction(p.pc[c.to], next, kTop - 8);
            e->close(next + 3);
        }
        EXPECT_EQ(books_of(bulk), books_of(one_by_one)) << "after the stretch";
    }
}
