// ProfileEngine's detailed books (keep_detail()): each instruction's cycles and count, the
// calls between functions with their costs, and the cycles of each whole call stack.
#pragma once

#include <map>
#include <tuple>
#include <vector>

#include <algorithm>

#include "orvex/common/device.hpp"
#include "orvex/trace/profiler.hpp"

namespace orvex::trace {

struct ProfileEngine::Detail {
    static constexpr std::uint32_t kNone = ~0u;

    struct Cost {
        std::uint64_t cycles = 0, count = 0;
    };
    std::vector<Cost> flash = std::vector<Cost>(kFlashSize / 2);  // by halfword
    std::map<std::uint32_t, Cost> elsewhere;
    Cost& at(std::uint32_t pc) {
        return pc - kFlashBase < kFlashSize ? flash[(pc - kFlashBase) / 2] : elsewhere[pc];
    }

    // The instruction whose cycles run now (kNone after an exception's entry or return: the
    // next instruction takes the cycles since), from cur_start.
    std::uint32_t cur = kNone;
    Cycle cur_start = 0;
    bool started = false;  // the first instruction came: the books begin there
    void advance(Cycle upto, std::uint32_t next) {
        if (!started || upto <= cur_start) return;
        at(cur == kNone ? next : cur).cycles += upto - cur_start;
        cur_start = upto;
    }

    // The instruction before the one being booked, in its context (a call's site), and those
    // of the contexts an exception interrupted.
    std::uint32_t last = kNone, prev = kNone;
    std::vector<std::uint32_t> outer_last;

    struct Call {
        int caller;
        std::uint32_t site;
        int callee;
        std::uint64_t count = 0, cycles = 0, insns = 0;
    };
    std::vector<Call> calls;
    std::map<std::tuple<int, std::uint32_t, int>, int> call_ids;
    int call(int caller, std::uint32_t site, int callee) {
        const auto [it, fresh] =
            call_ids.try_emplace({caller, site, callee}, static_cast<int>(calls.size()));
        if (fresh) calls.push_back({caller, site, callee});
        return it->second;
    }
    // Each call on a chain gets the cycles and instructions once, recursion or not.
    static void add_to_calls(std::vector<Call>& calls, const std::vector<int>& chain,
                             std::uint64_t cycles, std::uint64_t insns) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const int id = chain[i];
            if (id < 0) continue;
            if (std::find(chain.begin() + static_cast<long>(i) + 1, chain.end(), id) != chain.end())
                continue;
            calls[static_cast<std::size_t>(id)].cycles += cycles;
            calls[static_cast<std::size_t>(id)].insns += insns;
        }
    }

    std::map<std::vector<int>, int> stack_ids;
    std::vector<std::vector<int>> stacks;
    std::vector<std::uint64_t> stack_cycles;
    std::vector<int> key;  // reused
    void book_stack(const std::vector<Context>& contexts, std::uint64_t cycles) {
        key.clear();
        for (const Context& c : contexts) key.insert(key.end(), c.frames.begin(), c.frames.end());
        const auto [it, fresh] = stack_ids.try_emplace(key, static_cast<int>(stacks.size()));
        if (fresh) {
            stacks.push_back(key);
            stack_cycles.push_back(0);
        }
        stack_cycles[static_cast<std::size_t>(it->second)] += cycles;
    }

    // What a whole pass added, for the passes like it (ProfileEngine::on_passes).
    std::vector<Call> calls_before;
    std::vector<std::uint64_t> stacks_before;
    void snapshot() {
        calls_before = calls;
        stacks_before = stack_cycles;
    }
    void repeat(std::uint64_t m) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const Call before = i < calls_before.size() ? calls_before[i] : Call{};
            calls[i].count += m * (calls[i].count - before.count);
            calls[i].cycles += m * (calls[i].cycles - before.cycles);
            calls[i].insns += m * (calls[i].insns - before.insns);
        }
        for (std::size_t i = 0; i < stack_cycles.size(); ++i)
            stack_cycles[i] +=
                m * (stack_cycles[i] - (i < stacks_before.size() ? stacks_before[i] : 0));
    }
};

}  // namespace orvex::trace
