// The profile for standard viewers: callgrind's format and folded stacks, from the books
// keep_detail() adds (profile_detail.hpp).
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>

#include "profile_detail.hpp"
#include "symbol_names.hpp"

namespace orvex::trace {

ProfileEngine::~ProfileEngine() = default;
ProfileEngine::ProfileEngine(ProfileEngine&&) noexcept = default;
ProfileEngine& ProfileEngine::operator=(ProfileEngine&&) noexcept = default;

void ProfileEngine::keep_detail() {
    if (!detail_) detail_ = std::make_unique<Detail>();
}

// An instruction shown: the one before it ran up to here.
void ProfileEngine::on_detail(std::uint32_t pc, Cycle cycle) {
    Detail& d = *detail_;
    if (!d.started) {
        d.started = true;
        d.cur_start = cycle;
    }
    d.advance(cycle, pc);
    d.at(pc).count++;
    d.cur = pc;
    d.prev = d.last;
    d.last = pc;
}

// A skipped stretch, instruction by instruction in bulk: instruction k of the pass lasts up
// to the next one's start (the last up to the next pass's), and appears `whole` times, once
// more where the stretch holds it in its first or last pass. The stretch's last instruction
// goes on until whatever comes next.
void ProfileEngine::detail_passes(const Pass& p, Cycle begin, std::uint32_t from,
                                  std::uint64_t passes, std::uint32_t to) {
    Detail& d = *detail_;
    const auto n = static_cast<std::uint32_t>(p.pc.size());
    if (n == 0) return;
    if (!d.started) {
        d.started = true;
        d.cur_start = begin + p.start[from];
    }
    d.advance(begin + p.start[from], p.pc[from]);
    const std::uint64_t whole = passes > 0 ? passes - 1 : 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        std::uint64_t times = whole;
        if (passes == 0)
            times += k >= from && k < to;
        else
            times += (k >= from) + (k < to);
        if (times == 0) continue;
        const Cycle length = (k + 1 < n ? p.start[k + 1] : p.length) - p.start[k];
        Detail::Cost& c = d.at(p.pc[k]);
        c.count += times;
        c.cycles += times * length;
    }
    // The last: instruction to - 1 of pass `passes`, or the last of the pass before.
    const std::uint64_t last_pass = to > 0 ? passes : passes - 1;
    const std::uint32_t last = to > 0 ? to - 1 : n - 1;
    d.at(p.pc[last]).cycles -= (last + 1 < n ? p.start[last + 1] : p.length) - p.start[last];
    d.cur = p.pc[last];
    d.cur_start = begin + last_pass * p.length + p.start[last];
}

namespace {

void need(const void* detail, const char* what) {
    if (!detail)
        throw std::logic_error(std::string(what) + " needs the profile's detail (keep_detail)");
}

}  // namespace

// The callgrind format (its version 1, as valgrind's callgrind writes it): a block per
// function with a line per source line (line, cycles, instructions), each of its calls as
//   cfi=FILE  cfn=CALLEE  calls=COUNT CALLEE-LINE  SITE-LINE CYCLES INSTRUCTIONS
// with the callee's inclusive cost, from the call site's line.
void ProfileEngine::write_callgrind(std::ostream& out,
                                    const std::function<SourcePosition(std::uint32_t)>& where,
                                    const std::string& command) const {
    need(detail_.get(), "write_callgrind");
    const Detail& d = *detail_;
    // Each instruction's cost, by function, then source position.
    struct Line {
        std::uint64_t cycles = 0, insns = 0;
    };
    std::map<int, std::map<std::pair<std::string, std::uint32_t>, Line>> by_fn;
    std::uint64_t cycles = 0, insns = 0;
    const auto book = [&](std::uint32_t pc, const Detail::Cost& c) {
        if (c.count == 0 && c.cycles == 0) return;
        const SourcePosition at = where(pc);
        Line& l = by_fn[function_at(pc)][{at.file, at.line}];
        l.cycles += c.cycles;
        l.insns += c.count;
        cycles += c.cycles;
        insns += c.count;
    };
    for (std::size_t i = 0; i < d.flash.size(); ++i)
        book(kFlashBase + 2 * static_cast<std::uint32_t>(i), d.flash[i]);
    for (const auto& [pc, c] : d.elsewhere) book(pc, c);

    // The calls, with what the chains under way have not given them yet.
    std::vector<Detail::Call> calls = d.calls;
    for (const Context& c : stack_of_contexts_)
        Detail::add_to_calls(calls, c.calls, c.on_chain, c.insns_on_chain);
    std::map<int, std::vector<const Detail::Call*>> calls_of;
    for (const auto& c : calls)
        if (c.count || c.cycles) calls_of[c.caller].push_back(&c);

    const auto name = [this](int fn) { return demangled(ranges_[static_cast<std::size_t>(fn)].name); };
    const auto entry = [&](int fn) { return where(ranges_[static_cast<std::size_t>(fn)].begin); };
    out << "# callgrind format\nversion: 1\ncreator: orvex-sim\ncmd: " << command
        << "\npositions: line\nevents: Cycles Instructions\nsummary: " << cycles << ' ' << insns
        << "\n\n";
    std::set<int> fns;
    for (const auto& [fn, lines] : by_fn) fns.insert(fn);
    for (const auto& [fn, list] : calls_of) fns.insert(fn);
    for (const int fn : fns) {
        const SourcePosition home = entry(fn);
        out << "fl=" << home.file << "\nfn=" << name(fn) << '\n';
        std::string file = home.file;
        const auto in_file = [&](const std::string& f) {
            if (f != file) out << "fi=" << f << '\n';
            file = f;
        };
        if (const auto it = by_fn.find(fn); it != by_fn.end())
            for (const auto& [pos, l] : it->second) {
                in_file(pos.first);
                out << pos.second << ' ' << l.cycles << ' ' << l.insns << '\n';
            }
        if (const auto it = calls_of.find(fn); it != calls_of.end())
            for (const Detail::Call* c : it->second) {
                const SourcePosition site = where(c->site), callee = entry(c->callee);
                in_file(site.file);
                out << "cfi=" << callee.file << "\ncfn=" << name(c->callee) << "\ncalls=" << c->count
                    << ' ' << callee.line << '\n'
                    << site.line << ' ' << c->cycles << ' ' << c->insns << '\n';
            }
        out << '\n';
    }
}

void ProfileEngine::write_folded(std::ostream& out) const {
    need(detail_.get(), "write_folded");
    const Detail& d = *detail_;
    std::map<std::string, std::uint64_t> lines;  // by text: the same order every time
    for (std::size_t i = 0; i < d.stacks.size(); ++i) {
        if (d.stack_cycles[i] == 0) continue;
        std::string text;
        for (const int fn : d.stacks[i]) {
            std::string n = readable(ranges_[static_cast<std::size_t>(fn)].name);
            for (char& ch : n)
                if (ch == ';' || ch == ' ' || ch == '\n') ch = '_';
            text += (text.empty() ? "" : ";") + n;
        }
        lines[text] += d.stack_cycles[i];
    }
    for (const auto& [text, cycles] : lines) out << text << ' ' << cycles << '\n';
}

}  // namespace orvex::trace
