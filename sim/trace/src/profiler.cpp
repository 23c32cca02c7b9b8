#include "orvex/trace/profiler.hpp"
#include "orvex/common/hex.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace orvex::trace {

namespace {

// The image's C++ names as a reader writes them: "printk_putc(int, int*, PRINTK_INFO*)".
// Names up to the first '(' keep the columns readable.
std::string readable(const std::string& name) {
    if (name.rfind("_Z", 0) != 0) return name;
    int status = 0;
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || out == nullptr) return name;
    std::string text = out;
    std::free(out);
    const auto paren = text.find('(');
    return paren == std::string::npos ? text : text.substr(0, paren);
}
constexpr const char* kNoSymbol = "(no symbol)";
}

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
    // A function without a size (hand-written assembly) runs up to the next one.
    for (std::size_t i = 0; i < ranges_.size(); ++i)
        if (ranges_[i].end == 0)
            ranges_[i].end = i + 1 < ranges_.size() ? ranges_[i + 1].begin : ranges_[i].begin + 2;
    ranges_.push_back({0, 0, kNoSymbol});
    stack_of_contexts_.push_back({0, {}});
}

int ProfileEngine::function_of(std::uint32_t pc) {
    if (last_fn_ >= 0 && pc >= ranges_[last_fn_].begin && pc < ranges_[last_fn_].end)
        return last_fn_;
    const auto n = ranges_.size() - 1;  // without the sentinel
    auto it = std::upper_bound(ranges_.begin(), ranges_.begin() + static_cast<long>(n), pc,
                               [](std::uint32_t a, const Range& r) { return a < r.begin; });
    int fn = static_cast<int>(n);
    if (it != ranges_.begin()) {
        --it;
        if (pc < it->end) fn = static_cast<int>(it - ranges_.begin());
    }
    last_fn_ = fn;
    return fn;
}

ProfileEngine::ContextBooks& ProfileEngine::books(unsigned ctx) {
    auto& b = books_[ctx];
    if (b.fns.empty()) b.fns.resize(ranges_.size());
    return b;
}

void ProfileEngine::charge(Cycle upto) {
    if (!started_ || upto <= last_cycle_) {
        if (started_ && upto > last_cycle_) last_cycle_ = upto;
        return;
    }
    const Cycle delta = upto - last_cycle_;
    last_cycle_ = upto;
    total_ += delta;
    if (return_pending_) {
        auto& b = books(return_ctx_);
        b.cycles += delta;
        b.fns[return_fn_].self += delta;
        b.fns[return_fn_].total += delta;
        return_pending_ = false;
        return;
    }
    const Context& c = stack_of_contexts_.back();
    auto& b = books(c.exception);
    b.cycles += delta;
    if (c.frames.empty()) return;
    b.fns[c.frames.back()].self += delta;
    // Every function on the call chain gets the cycles once, recursion or not.
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        const int f = c.frames[i];
        if (std::find(c.frames.begin() + static_cast<long>(i) + 1, c.frames.end(), f) ==
            c.frames.end())
            b.fns[f].total += delta;
    }
}

void ProfileEngine::on_instruction(std::uint32_t pc, Cycle cycle, std::uint32_t sp) {
    if (sp < lowest_sp_ && sp != 0) lowest_sp_ = sp;
    Context& c = stack_of_contexts_.back();
    const int fn = function_of(pc);
    if (c.frames.empty()) {
        // First instruction of a context: the entry cost goes to its handler.
        c.frames.push_back(fn);
        auto& b = books(c.exception);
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
            last_cycle_ = cycle;
        }
        charge(cycle);
        return;
    }
    charge(cycle);
    if (fn == c.frames.back()) return;
    if (pc == ranges_[fn].begin) {  // a call (or a tail call) to the function's entry
        c.frames.push_back(fn);
        books(c.exception).fns[fn].calls++;
        return;
    }
    // Back inside a function further out: the ones above it returned.
    for (std::size_t i = c.frames.size(); i-- > 0;) {
        if (c.frames[i] == fn) {
            c.frames.resize(i + 1);
            return;
        }
    }
    c.frames.back() = fn;  // a jump into the middle of another function
}

void ProfileEngine::on_exception_entry(unsigned exception, Cycle pended_at, Cycle taken_at) {
    charge(taken_at);
    stack_of_contexts_.push_back({exception, {}});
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

void ProfileEngine::on_exception_return(unsigned exception, Cycle cycle) {
    charge(cycle);
    if (stack_of_contexts_.size() <= 1) return;  // unbalanced: nothing to pop
    Context& c = stack_of_contexts_.back();
    (void)exception;
    return_pending_ = !c.frames.empty();
    return_ctx_ = c.exception;
    return_fn_ = c.frames.empty() ? -1 : c.frames.front();
    stack_of_contexts_.pop_back();
}

void ProfileEngine::close(Cycle cycle) { charge(cycle); }

std::map<unsigned, ProfileEngine::ContextStats> ProfileEngine::contexts() const {
    std::map<unsigned, ContextStats> out;
    for (const auto& [ctx, b] : books_) {
        ContextStats& s = out[ctx];
        s.handler = b.first_fn >= 0 ? ranges_[b.first_fn].name : kNoSymbol;
        s.cycles = b.cycles;
        s.entries = b.entries;
        for (std::size_t i = 0; i < b.fns.size(); ++i)
            if (b.fns[i].calls || b.fns[i].total) s.functions[ranges_[i].name] = b.fns[i];
    }
    return out;
}

void ProfileEngine::report(std::ostream& out, double seconds) const {
    char line[200];
    const auto pct = [&](std::uint64_t v) {
        return total_ ? 100.0 * static_cast<double>(v) / static_cast<double>(total_) : 0.0;
    };
    std::snprintf(line, sizeof line, "profile: %llu cycles", static_cast<unsigned long long>(total_));
    out << line;
    if (seconds > 0) {
        std::snprintf(line, sizeof line, " in %.6f s of simulated time", seconds);
        out << line;
    }
    out << '\n';
    for (const auto& [ctx, s] : contexts()) {
        if (ctx == 0)
            std::snprintf(line, sizeof line, "\nmain thread: %llu cycles (%.2f%%)\n",
                          static_cast<unsigned long long>(s.cycles), pct(s.cycles));
        else
            std::snprintf(line, sizeof line,
                          "\nexception %u%s %s: entered %llu times, %llu cycles (%.2f%%), "
                          "entry and return included\n",
                          ctx, ctx >= 16 ? (" (line " + std::to_string(ctx - 16) + ")").c_str() : "",
                          s.handler.c_str(), static_cast<unsigned long long>(s.entries),
                          static_cast<unsigned long long>(s.cycles), pct(s.cycles));
        out << line;
        std::snprintf(line, sizeof line, "  %-32s %10s %14s %14s %12s\n", "function", "calls",
                      "own cycles", "with callees", "per call");
        out << line;
        std::vector<std::pair<std::string, FunctionStats>> fns(s.functions.begin(),
                                                                s.functions.end());
        std::sort(fns.begin(), fns.end(),
                  [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
        for (const auto& [name, f] : fns) {
            std::snprintf(line, sizeof line, "  %-32s %10llu %14llu %14llu %12.1f\n",
                          readable(name).c_str(), static_cast<unsigned long long>(f.calls),
                          static_cast<unsigned long long>(f.self),
                          static_cast<unsigned long long>(f.total),
                          f.calls ? static_cast<double>(f.total) / static_cast<double>(f.calls)
                                  : 0.0);
            out << line;
        }
    }
    if (!latencies_.empty()) {
        out << "\ninterrupts taken (latency: from the cycle the device raised its line, or the "
               "exception was pended,\nto the handler's first instruction)\n";
        std::snprintf(line, sizeof line, "  %-10s %-24s %10s %8s %8s %8s\n", "exception",
                      "handler", "taken", "min", "mean", "max");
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

}  // namespace orvex::trace
