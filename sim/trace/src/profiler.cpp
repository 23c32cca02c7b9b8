#include "orvex/trace/profiler.hpp"
#include "orvex/common/hex.hpp"
#include "profile_detail.hpp"
#include "symbol_names.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace orvex::trace {

namespace {
constexpr const char* kNoSymbol = "(no symbol)";
}  // namespace

ProfileEngine::ProfileEngine(std::vector<ProfileFunction> functions, StackLayout stack)
    : stack_(stack) {
    std::sort(functions.begin(), functions.end(),
              [](const ProfileFunction& a, const ProfileFunction& b) { return a.addr < b.addr; });
    // Aliases share an address; keep one name per address (the first, alphabetically).
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const auto& f = functions[i];
        if (!ranges_.empty() && ranges_.back().begin == f.addr) {
            if (f.name < ranges_.back().name) ranges_.back().name = f.name;
            continue;
        }
        ranges_.push_back({f.addr, f.size ? f.addr + f.size : 0, f.name});
    }
    // A function without a size (hand-written assembly) runs up to the next one, and one
    // whose size reaches into the next ends there: each address has one function, whatever
    // was looked up before it.
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
        const bool last = i + 1 == ranges_.size();
        if (ranges_[i].end == 0)
            ranges_[i].end = last ? ranges_[i].begin + 2 : ranges_[i + 1].begin;
        if (!last) ranges_[i].end = std::min(ranges_[i].end, ranges_[i + 1].begin);
    }
    ranges_.push_back({0, 0, kNoSymbol});
    stack_of_contexts_.push_back({0, nullptr, {}, {}});
}

int ProfileEngine::function_of(std::uint32_t pc) {
    if (last_fn_ >= 0 && pc >= ranges_[last_fn_].begin && pc < ranges_[last_fn_].end)
        return last_fn_;
    return last_fn_ = function_at(pc);
}

int ProfileEngine::function_at(std::uint32_t pc) const {
    const auto n = ranges_.size() - 1;  // without the sentinel
    auto it = std::upper_bound(ranges_.begin(), ranges_.begin() + static_cast<long>(n), pc,
                               [](std::uint32_t a, const Range& r) { return a < r.begin; });
    if (it != ranges_.begin() && pc < std::prev(it)->end)
        return static_cast<int>(std::prev(it) - ranges_.begin());
    return static_cast<int>(n);
}

ProfileEngine::ContextBooks& ProfileEngine::books(unsigned ctx) {
    auto& b = books_[ctx];
    if (b.fns.empty()) b.fns.resize(ranges_.size());
    return b;
}

void ProfileEngine::charge(Cycle upto) {
    if (started_ && upto > last_cycle_) last_cycle_ = upto;
}

// The cycles since the last flush go to the innermost context and the function it is in.
void ProfileEngine::flush() {
    const Cycle delta = last_cycle_ - charged_;
    Context& c = stack_of_contexts_.back();
    if (detail_) {  // the instructions since, likewise, for the calls' costs
        if (!c.frames.empty()) c.insns_on_chain += instructions_ - insns_flushed_;
        insns_flushed_ = instructions_;
    }
    if (delta == 0) return;
    charged_ = last_cycle_;
    total_ += delta;
    auto& b = books(c);
    b.cycles += delta;
    if (c.frames.empty()) return;
    b.fns[c.frames.back()].self += delta;
    c.on_chain += delta;  // for the chain's totals, when it changes
    if (detail_) detail_->book_stack(stack_of_contexts_, delta);
}

// Every function on the call chain gets the cycles once, recursion or not.
void ProfileEngine::add_to_chain(const std::vector<int>& frames, std::uint64_t cycles,
                                 std::vector<FunctionStats>& fns) {
    if (cycles == 0) return;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const int f = frames[i];
        if (std::find(frames.begin() + static_cast<long>(i) + 1, frames.end(), f) == frames.end())
            fns[f].total += cycles;
    }
}

void ProfileEngine::settle(Context& c) {
    flush();
    if (detail_ && (c.on_chain || c.insns_on_chain)) {
        Detail::add_to_calls(detail_->calls, c.calls, c.on_chain, c.insns_on_chain);
        c.insns_on_chain = 0;
    }
    if (c.on_chain == 0) return;
    add_to_chain(c.frames, c.on_chain, books(c).fns);
    c.on_chain = 0;
}

void ProfileEngine::step(std::uint32_t pc, Cycle cycle) {
    Context& c = stack_of_contexts_.back();
    const int fn = function_of(pc);
    if (fn != (c.frames.empty() ? -1 : c.frames.back())) chain_changes(c, fn, pc, cycle);
    ++instructions_;
    charge(cycle);
    // Until the chain changes, an instruction in [run_begin_, run_end_) adds only its cycles.
    if (started_) {
        run_begin_ = ranges_[c.frames.back()].begin;
        run_end_ = ranges_[c.frames.back()].end;
    }
}

void ProfileEngine::chain_changes(Context& c, int fn, std::uint32_t pc, Cycle cycle) {
    if (c.frames.empty()) {
        // First instruction of a context: the entry cost goes to its handler.
        flush();
        c.frames.push_back(fn);
        if (detail_) c.calls.push_back(-1);
        auto& b = books(c);
        b.fns[fn].calls++;
        if (b.first_fn < 0) b.first_fn = fn;
        if (latency_pending_) {
            auto& l = latencies_[c.exception];
            const Cycle lat = cycle >= pended_at_ ? cycle - pended_at_ : 0;
            l.count++;
            l.sum += lat;
            l.min = std::min(l.min, lat);
            l.max = std::max(l.max, lat);
            latency_pending_ = false;
        }
        if (!started_) {
            started_ = true;
            last_cycle_ = charged_ = cycle;
        }
        return;
    }
    charge(cycle);  // the cycles since the last instruction go to the function it was in
    settle(c);
    if (pc == ranges_[fn].begin) {  // a call (or a tail call) to the function's entry
        if (detail_) {
            const int id = detail_->call(c.frames.back(), detail_->prev, fn);
            detail_->calls[static_cast<std::size_t>(id)].count++;
            c.calls.push_back(id);
        }
        c.frames.push_back(fn);
        books(c).fns[fn].calls++;
        return;
    }
    // Back inside a function further out: the ones above it returned.
    for (std::size_t i = c.frames.size(); i-- > 0;) {
        if (c.frames[i] == fn) {
            c.frames.resize(i + 1);
            if (detail_) c.calls.resize(i + 1);
            return;
        }
    }
    c.frames.back() = fn;  // a jump into the middle of another function
}

void ProfileEngine::on_exception_entry(unsigned exception, Cycle pended_at, Cycle taken_at) {
    charge(taken_at);
    flush();
    if (detail_) {
        detail_->advance(taken_at, Detail::kNone);  // the interrupted instruction's cycles end
        detail_->cur = Detail::kNone;
        detail_->outer_last.push_back(detail_->last);
        detail_->last = Detail::kNone;
    }
    run_begin_ = run_end_ = 0;  // a new context
    stack_of_contexts_.push_back({exception, nullptr, {}, {}});
    books(exception).entries++;
    latency_pending_ = true;
    pended_at_ = pended_at;
    // Pended by a device's line at that very boundary: the wait began at the flag's cycle.
    if (exception >= 16)
        if (const auto it = rises_.find(exception - 16);
            it != rises_.end() && it->second.seen == pended_at && it->second.raised <= pended_at)
            pended_at_ = it->second.raised;
}

void ProfileEngine::on_irq_line(unsigned line, bool level, Cycle raised, Cycle seen) {
    if (level) rises_[line] = {raised, seen};
}

// `cycle` is the end of the unstacking, which belongs to the handler that returned.
void ProfileEngine::on_exception_return(unsigned exception, Cycle cycle) {
    charge(cycle);
    if (detail_) {
        detail_->advance(cycle, Detail::kNone);  // the unstacking: the returning instruction's
        detail_->cur = Detail::kNone;
        if (!detail_->outer_last.empty()) {
            detail_->last = detail_->outer_last.back();
            detail_->outer_last.pop_back();
        }
    }
    if (stack_of_contexts_.size() <= 1) return;  // unbalanced: nothing to pop
    (void)exception;
    settle(stack_of_contexts_.back());
    stack_of_contexts_.pop_back();
    run_begin_ = run_end_ = 0;  // the next instruction finds its function again
}

const ProfileEngine::Runs& ProfileEngine::runs_of(const Pass& p) {
    for (auto it = runs_.rbegin(); it != runs_.rend(); ++it)
        if (it->id == p.id) return *it;
    constexpr std::size_t kKept = 8;  // a loop's proof, and the few others met between
    if (runs_.size() == kKept) runs_.erase(runs_.begin());
    Runs& r = runs_.emplace_back();
    r.id = p.id;
    r.lowest_sp = 0xFFFFFFFFu;
    int last = -2;
    for (std::size_t k = 0; k < p.pc.size(); ++k) {
        const int fn = function_of(p.pc[k]);
        if (fn != last) r.begin.push_back(static_cast<std::uint32_t>(k));
        last = fn;
        if (p.sp[k] != 0) r.lowest_sp = std::min(r.lowest_sp, p.sp[k]);
    }
    return r;
}

// Instructions a to b (not included) of the pass that begins at `base`. After the first of a
// run, on_instruction would find each in the function the chain ends in: it would only add
// the cycles since the one before, which one charge to the run's last adds at once.
void ProfileEngine::replay(const Pass& p, const Runs& r, Cycle base, std::uint32_t a,
                           std::uint32_t b) {
    if (a >= b) return;
    if (r.lowest_sp < lowest_sp_)  // some SP of the pass is lower than any so far
        for (std::uint32_t k = a; k < b; ++k)
            if (p.sp[k] < lowest_sp_ && p.sp[k] != 0) lowest_sp_ = p.sp[k];
    auto run = std::upper_bound(r.begin.begin(), r.begin.end(), a) - 1;
    for (std::uint32_t k = a; k < b;) {
        const std::uint32_t end = std::min<std::uint32_t>(
            b, ++run == r.begin.end() ? static_cast<std::uint32_t>(p.pc.size()) : *run);
        if (detail_) detail_->prev = detail_->last;  // the instruction before, for a call's site
        step(p.pc[k], base + p.start[k]);
        if (end - k > 1) {
            charge(base + p.start[end - 1]);
            instructions_ += end - k - 1;
        }
        if (detail_) detail_->last = p.pc[end - 1];
        k = end;
    }
}

void ProfileEngine::on_passes(const Pass& p, Cycle begin, std::uint32_t from, std::uint64_t passes,
                              std::uint32_t to) {
    const auto n = static_cast<std::uint32_t>(p.pc.size());
    if (detail_) detail_passes(p, begin, from, passes, to);
    const Runs& runs = runs_of(p);
    const auto go = [&](std::uint64_t pass, std::uint32_t a, std::uint32_t b) {
        replay(p, runs, begin + pass * p.length, a, b);
    };
    if (passes == 0) {
        go(0, from, to);
        return;
    }
    go(0, from, n);
    // From here on nothing is pending from an exception entry (pass 0 had an instruction in
    // this context), so a whole pass is booked from the call chain alone: one that ends on the
    // chain it began on leaves the next the same chain, and each further one adds the same cycles
    // and calls.
    for (std::uint64_t j = 1; j < passes;) {
        Context& c = stack_of_contexts_.back();
        ContextBooks& b = books(c);
        const std::vector<int> chain = c.frames;
        settle(c);
        before_ = b.fns;
        if (detail_) detail_->snapshot();
        const std::uint64_t cycles = b.cycles, total = total_, insns = instructions_;
        go(j++, 0, n);
        if (j == passes || c.frames != chain) continue;
        settle(c);
        const std::uint64_t m = passes - j;  // the rest, each like the one just booked
        for (std::size_t f = 0; f < b.fns.size(); ++f) {
            b.fns[f].calls += m * (b.fns[f].calls - before_[f].calls);
            b.fns[f].self += m * (b.fns[f].self - before_[f].self);
            b.fns[f].total += m * (b.fns[f].total - before_[f].total);
        }
        b.cycles += m * (b.cycles - cycles);
        total_ += m * (total_ - total);
        instructions_ += m * (instructions_ - insns);
        if (detail_) {
            detail_->repeat(m);
            insns_flushed_ = instructions_;  // given out with the calls' costs
        }
        last_cycle_ += m * p.length;  // at the last instruction of the last of them, booked
        charged_ = last_cycle_;
        j = passes;
    }
    go(passes, 0, to);
}

void ProfileEngine::close(Cycle cycle) {
    charge(cycle);
    flush();
    if (detail_) detail_->advance(cycle, Detail::kNone);
}

std::map<unsigned, ProfileEngine::ContextStats> ProfileEngine::contexts() const {
    std::map<unsigned, ContextStats> out;
    for (const auto& [ctx, b] : books_) {
        ContextStats& s = out[ctx];
        s.handler = b.first_fn >= 0 ? ranges_[b.first_fn].name : kNoSymbol;
        s.cycles = b.cycles;
        s.entries = b.entries;
        std::vector<FunctionStats> fns = b.fns;
        // What the books have not been given yet: the cycles since the last flush, and the
        // chains' totals.
        const Context& innermost = stack_of_contexts_.back();
        const bool pending_here = innermost.exception == ctx && pending() > 0;
        if (pending_here) {
            s.cycles += pending();
            if (!innermost.frames.empty()) fns[innermost.frames.back()].self += pending();
        }
        for (const Context& c : stack_of_contexts_)
            if (c.books == &b)
                add_to_chain(c.frames,
                             c.on_chain + (&c == &innermost && pending_here ? pending() : 0), fns);
        for (std::size_t i = 0; i < fns.size(); ++i)
            if (fns[i].calls || fns[i].total) s.functions[ranges_[i].name] = fns[i];
    }
    return out;
}

double ProfileEngine::share(std::uint64_t cycles) const {
    const Cycle total = total_cycles();
    return total ? 100.0 * static_cast<double>(cycles) / static_cast<double>(total) : 0.0;
}

std::vector<ProfileEngine::Row> ProfileEngine::rows(const ContextStats& s) {
    std::vector<Row> out;
    for (const auto& [name, f] : s.functions) out.push_back({name, f});
    // By cycles with callees, then own cycles, then name: the same books, the same order.
    std::sort(out.begin(), out.end(), [](const Row& a, const Row& b) {
        if (a.stats.total != b.stats.total) return a.stats.total > b.stats.total;
        if (a.stats.self != b.stats.self) return a.stats.self > b.stats.self;
        return a.name < b.name;
    });
    return out;
}

void ProfileEngine::report(std::ostream& out, double seconds) const {
    char line[200];
    std::snprintf(line, sizeof line, "profile: %llu cycles, %llu instructions",
                  static_cast<unsigned long long>(total_cycles()),
                  static_cast<unsigned long long>(instructions_));
    out << line;
    if (seconds > 0) {
        std::snprintf(line, sizeof line, " in %.6f s of simulated time", seconds);
        out << line;
    }
    out << '\n';
    for (const auto& [ctx, s] : contexts()) {
        if (ctx == 0)
            std::snprintf(line, sizeof line, "\nmain thread: %llu cycles (%.2f%%)\n",
                          static_cast<unsigned long long>(s.cycles), share(s.cycles));
        else
            std::snprintf(line, sizeof line,
                          "\nexception %u%s %s: entered %llu times, %llu cycles (%.2f%%), "
                          "entry and return included\n",
                          ctx,
                          ctx >= 16 ? (" (line " + std::to_string(ctx - 16) + ")").c_str() : "",
                          s.handler.c_str(), static_cast<unsigned long long>(s.entries),
                          static_cast<unsigned long long>(s.cycles), share(s.cycles));
        out << line;
        std::snprintf(line, sizeof line, "  %-32s %10s %14s %14s %8s %12s\n", "function", "calls",
                      "own cycles", "with callees", "% of run", "per call");
        out << line;
        for (const auto& [name, f] : rows(s)) {
            std::snprintf(
                line, sizeof line, "  %-32s %10llu %14llu %14llu %7.2f%% %12.1f\n",
                readable(name).c_str(), static_cast<unsigned long long>(f.calls),
                static_cast<unsigned long long>(f.self), static_cast<unsigned long long>(f.total),
                share(f.total),
                f.calls ? static_cast<double>(f.total) / static_cast<double>(f.calls) : 0.0);
            out << line;
        }
    }
    if (!latencies_.empty()) {
        out << "\ninterrupts taken (latency: from the cycle the device raised its line, or the "
               "exception was pended,\nto the handler's first instruction)\n";
        std::snprintf(line, sizeof line, "  %-10s %-24s %10s %8s %8s %8s\n", "exception", "handler",
                      "taken", "min", "mean", "max");
        out << line;
        const auto ctxs = contexts();
        for (const auto& [ctx, l] : latencies_) {
            const auto it = ctxs.find(ctx);
            std::snprintf(line, sizeof line, "  %-10u %-24s %10llu %8llu %8.1f %8llu\n", ctx,
                          it != ctxs.end() ? it->second.handler.c_str() : kNoSymbol,
                          static_cast<unsigned long long>(l.count),
                          static_cast<unsigned long long>(l.count ? l.min : 0),
                          l.count ? static_cast<double>(l.sum) / static_cast<double>(l.count) : 0.0,
                          static_cast<unsigned long long>(l.max));
            out << line;
        }
    }
    out << "\nstack: ";
    if (lowest_sp_ == 0xFFFFFFFFu) {
        out << "no instruction ran\n";
        return;
    }
    std::snprintf(line, sizeof line, "deepest %u bytes below %s (lowest SP %s)", deepest_stack(),
                  hex(stack_.top).c_str(), hex(lowest_sp_).c_str());
    out << line;
    if (stack_.reserved) {
        std::snprintf(line, sizeof line, "; reservation %u bytes, %.0f%% used%s", stack_.reserved,
                      100.0 * deepest_stack() / stack_.reserved,
                      deepest_stack() > stack_.reserved ? " -- OVER the reservation" : "");
        out << line;
    }
    if (stack_.data_end) {
        if (lowest_sp_ < stack_.data_end)
            std::snprintf(line, sizeof line,
                          "; the stack reached into static data and heap (ending at %s)",
                          hex(stack_.data_end).c_str());
        else
            std::snprintf(line, sizeof line, "; %u bytes above static data and heap",
                          lowest_sp_ - stack_.data_end);
        out << line;
    }
    out << '\n';
}

// The profile as JSON, the report's figures without its rounding:
//
//   {"cycles": 219999990, "instructions": 96513441, "simulated_s": 11.0,
//    "contexts": [
//      {"exception": 0, "name": "main thread", "handler": "__thumb_startup", "entries": 0,
//       "cycles": 219880363, "percent": 99.95,
//       "functions": [{"name": "main", "symbol": "main", "calls": 1, "own_cycles": 2413876,
//                      "cycles_with_callees": 219880054, "percent": 99.95,
//                      "cycles_per_call": 219880054.0}, ...]},
//      {"exception": 36, "line": 20, "name": "exception 36", "handler": "RTC_IRQHandler", ...}],
//    "interrupts": [{"exception": 36, "line": 20, "handler": "RTC_IRQHandler", "taken": 109,
//                    "latency_cycles": {"min": 15, "mean": 15.3, "max": 20}}, ...],
//    "stack": {"top": 536883200, "lowest_sp": 536882968, "deepest_bytes": 232,
//              "reserved_bytes": 256, "data_end": 536867412}}
//
// Contexts come by exception number, their functions in the report's order; "percent" is of
// the run's cycles ("cycles"). "name" is the function as the report shows it, "symbol" as
// the image has it. "simulated_s" is null when the time is unknown, "lowest_sp" when no
// instruction ran; "reserved_bytes" and "data_end" are 0 when the image does not tell them;
// "line" is there for interrupts only.
void ProfileEngine::write_json(std::ostream& out, double seconds) const {
    using Json = nlohmann::ordered_json;
    Json j;
    j["cycles"] = total_cycles();
    j["instructions"] = instructions_;
    j["simulated_s"] = seconds > 0 ? Json(seconds) : Json(nullptr);
    const auto ctxs = contexts();
    Json contexts_json = Json::array();
    for (const auto& [ctx, s] : ctxs) {
        Json c;
        c["exception"] = ctx;
        if (ctx >= 16) c["line"] = ctx - 16;
        c["name"] = ctx == 0 ? std::string("main thread") : "exception " + std::to_string(ctx);
        c["handler"] = s.handler;
        c["entries"] = s.entries;
        c["cycles"] = s.cycles;
        c["percent"] = share(s.cycles);
        Json fns = Json::array();
        for (const auto& [name, f] : rows(s))
            fns.push_back(
                {{"name", readable(name)},
                 {"symbol", name},
                 {"calls", f.calls},
                 {"own_cycles", f.self},
                 {"cycles_with_callees", f.total},
                 {"percent", share(f.total)},
                 {"cycles_per_call",
                  f.calls ? static_cast<double>(f.total) / static_cast<double>(f.calls) : 0.0}});
        c["functions"] = std::move(fns);
        contexts_json.push_back(std::move(c));
    }
    j["contexts"] = std::move(contexts_json);
    Json irqs = Json::array();
    for (const auto& [ctx, l] : latencies_) {
        const auto it = ctxs.find(ctx);
        Json i;
        i["exception"] = ctx;
        if (ctx >= 16) i["line"] = ctx - 16;
        i["handler"] = it != ctxs.end() ? it->second.handler : std::string(kNoSymbol);
        i["taken"] = l.count;
        i["latency_cycles"] = {
            {"min", l.count ? l.min : 0},
            {"mean", l.count ? static_cast<double>(l.sum) / static_cast<double>(l.count) : 0.0},
            {"max", l.max}};
        irqs.push_back(std::move(i));
    }
    j["interrupts"] = std::move(irqs);
    const bool ran = lowest_sp_ != 0xFFFFFFFFu;
    j["stack"] = {{"top", stack_.top},
                  {"lowest_sp", ran ? Json(lowest_sp_) : Json(nullptr)},
                  {"deepest_bytes", ran ? deepest_stack() : 0u},
                  {"reserved_bytes", stack_.reserved},
                  {"data_end", stack_.data_end}};
    out << j.dump(2) << '\n';
}

}  // namespace orvex::trace
