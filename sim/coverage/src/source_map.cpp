#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "orvex/core/cpu.hpp"
#include "orvex/coverage/coverage.hpp"
#include "orvex/loader/image.hpp"

namespace orvex::coverage {

namespace {

namespace fs = std::filesystem;

// Thumb encodings: B<cond> (T1, cond below 0b1110) and B (T2).
bool conditional_branch(std::uint16_t hw) {
    return (hw & 0xF000u) == 0xD000u && ((hw >> 8) & 0xFu) < 0xEu;
}
bool unconditional_branch(std::uint16_t hw) { return (hw & 0xF800u) == 0xE000u; }
std::uint32_t branch_target(std::uint32_t pc, std::uint16_t hw) {
    if (conditional_branch(hw))
        return pc + 4 + static_cast<std::uint32_t>(static_cast<std::int8_t>(hw & 0xFFu) * 2);
    const std::int32_t imm11 = hw & 0x7FF;
    return pc + 4 + static_cast<std::uint32_t>(((imm11 ^ 0x400) - 0x400) * 2);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Where a source the image names is now: where it says, else under `root` by the end of its
// path (at least its folder and name), else nowhere.
std::optional<std::string> locate(const std::string& recorded, const fs::path& root) {
    if (is_file(recorded)) return recorded;
    std::vector<fs::path> parts;
    for (const auto& p : fs::path(recorded).relative_path()) parts.push_back(p);
    for (std::size_t from = 0; from + 2 <= parts.size(); ++from) {
        fs::path tail;
        for (std::size_t i = from; i < parts.size(); ++i) tail /= parts[i];
        if (is_file(root / tail)) return (root / tail).lexically_normal().string();
    }
    return std::nullopt;
}

// The bytes the image puts at an address, by its segments' run addresses.
class Code {
public:
    explicit Code(const Image& image) : image_(image) {}
    std::optional<std::uint16_t> halfword(std::uint32_t a) const {
        for (const Segment& s : image_.segments())
            if (a >= s.vaddr && a - s.vaddr + 2 <= s.bytes.size())
                return static_cast<std::uint16_t>(s.bytes[a - s.vaddr] |
                                                  (s.bytes[a - s.vaddr + 1] << 8));
        return std::nullopt;
    }
    // Where the data in the code (a literal pool, by the mapping symbols) that holds `a` ends;
    // `a` itself when `a` is code. Asked in rising order of addresses, mostly.
    std::uint32_t data_until(std::uint32_t a) const {
        const auto& m = image_.code_marks();
        if (cursor_ > m.size() || (cursor_ > 0 && m[cursor_ - 1].addr > a)) cursor_ = 0;
        while (cursor_ < m.size() && m[cursor_].addr <= a) ++cursor_;  // marks up to a
        if (cursor_ == 0 || !m[cursor_ - 1].data) return a;
        return cursor_ < m.size() ? std::max(a + 2, m[cursor_].addr) : ~0u;
    }

private:
    const Image& image_;
    mutable std::size_t cursor_ = 0;  // the first mark above the address asked last
};

}  // namespace

struct SourceMap::Data {
    struct Line {
        // Per function: its addresses by address, its first statement address (is_stmt, where
        // a breakpoint on the line goes) moved to the front when it has one.
        std::vector<std::vector<std::uint32_t>> copies;
        std::vector<std::uint32_t> branches;             // by address
    };
    struct Function {
        std::string name;
        std::uint32_t file, line, entry;
        std::vector<std::uint32_t> back_to_entry;  // branches inside it to its entry
        std::vector<bool> conditional;             // of those: B<cond> (else B)
    };
    std::vector<std::string> paths;                                    // SF by file index
    std::map<std::pair<std::uint32_t, std::uint32_t>, Line> lines;    // (file, line)
    std::vector<Function> functions;
};

SourceMap::SourceMap(const Image& image, const fs::path& root) : data_(std::make_unique<Data>()) {
    const SourceInfo& src = image.source();
    const Code code(image);
    Data& d = *data_;

    // Every instruction with a source line, and what it is.
    struct Insn {
        std::uint32_t addr, file, line;
        std::uint16_t hw;
        bool stmt;  // the first instruction of a statement row of its line
    };
    std::vector<Insn> insns;
    for (const SourceRange& r : src.ranges) {
        if (r.line == 0) continue;
        for (std::uint32_t a = r.begin; a < r.end;) {
            if (const std::uint32_t data_end = code.data_until(a); data_end > a) {
                a = std::min(r.end, data_end);
                continue;
            }
            const auto hw = code.halfword(a);
            if (!hw) break;
            insns.push_back({a, r.file, r.line, *hw, r.stmt && a == r.begin});
            a += instruction_size(*hw);
        }
    }
    std::set<std::uint32_t> files_used;
    if (!insns.empty()) {
        begin_ = insns.front().addr;
        end_ = insns.back().addr + 4;
    }
    branch_.assign((end_ - begin_) / 2, false);
    // Each instruction by its line and the function it is in (a line's copy): sorted so that
    // a copy's instructions come together, by address.
    struct Placed {
        std::uint32_t file, line, fn, addr;
        bool stmt;
        auto key() const { return std::tie(file, line, fn, addr); }
    };
    std::vector<Placed> placed;
    placed.reserve(insns.size());
    const Symbol* in = nullptr;  // the function the instruction is in
    for (const Insn& i : insns) {
        if (!in || !in->contains(i.addr)) in = image.function_at(i.addr);
        placed.push_back({i.file, i.line, in ? in->addr : 0, i.addr, i.stmt});
        files_used.insert(i.file);
        if (conditional_branch(i.hw)) branch_[(i.addr - begin_) / 2] = true;
    }
    std::sort(placed.begin(), placed.end(),
              [](const Placed& x, const Placed& y) { return x.key() < y.key(); });
    for (std::size_t i = 0; i < placed.size();) {
        const std::pair<std::uint32_t, std::uint32_t> where{placed[i].file, placed[i].line};
        Data::Line& line = d.lines.emplace_hint(d.lines.end(), where, Data::Line{})->second;
        std::vector<std::uint32_t> copy;
        std::size_t stmt = ~std::size_t{0};  // the copy's first statement address, if any
        const std::uint32_t fn = placed[i].fn;
        for (; i < placed.size() && placed[i].file == where.first &&
               placed[i].line == where.second && placed[i].fn == fn;
             ++i) {
            if (placed[i].stmt && stmt == ~std::size_t{0}) stmt = copy.size();
            copy.push_back(placed[i].addr);
            if (is_branch(placed[i].addr)) line.branches.push_back(placed[i].addr);
        }
        // The first statement address goes first: the one the copy's count is read at.
        if (stmt != ~std::size_t{0})
            std::rotate(copy.begin(), copy.begin() + static_cast<long>(stmt),
                        copy.begin() + static_cast<long>(stmt) + 1);
        line.copies.push_back(std::move(copy));
    }
    // A line's branches by address, whichever copy they are in.
    for (auto& [where, line] : d.lines) std::sort(line.branches.begin(), line.branches.end());

    // Functions: each entry address of the symbol table and the subprograms.
    std::map<std::uint32_t, std::string> names;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> decl;
    for (const SourceFunction& f : src.functions) {
        names[f.addr] = f.name;
        if (f.line) decl[f.addr] = {f.file, f.line};
    }
    std::map<std::uint32_t, const Symbol*> best;  // a global before a weak, then by name
    const auto rank = [](const Symbol& s) {
        return s.binding == Symbol::Binding::Global ? 0 : s.binding == Symbol::Binding::Weak ? 1 : 2;
    };
    for (const Symbol& s : image.symbols()) {
        if (s.type != Symbol::Type::Function) continue;
        auto& b = best[s.addr];
        if (!b || rank(s) < rank(*b) || (rank(s) == rank(*b) && s.name < b->name)) b = &s;
    }
    for (const auto& [addr, s] : best) names.try_emplace(addr, s->name);
    for (const auto& [addr, name] : names) {
        // In the file its code is in: at the line it is defined there, else its entry's line
        // (a definition whose declaration is in a header is not placed in the header).
        Data::Function f{name, 0, 0, addr, {}, {}};
        const SourceRange* r = src.range_at(addr);
        if (!r || !r->line) continue;  // nothing says where it is in the sources
        f.file = r->file;
        f.line = r->line;
        if (const auto it = decl.find(addr); it != decl.end() && it->second.first == r->file)
            f.line = it->second.second;
        files_used.insert(f.file);
        const Symbol* sym = image.function_at(addr);
        const auto next = names.upper_bound(addr);
        std::uint32_t end = next == names.end() ? end_ : next->first;
        if (sym && sym->size) end = std::min(end, sym->addr + sym->size);
        for (auto it = std::lower_bound(insns.begin(), insns.end(), addr,
                                        [](const Insn& i, std::uint32_t a) { return i.addr < a; });
             it != insns.end() && it->addr < end; ++it)
            if ((conditional_branch(it->hw) || unconditional_branch(it->hw)) &&
                branch_target(it->addr, it->hw) == addr) {
                f.back_to_entry.push_back(it->addr);
                f.conditional.push_back(conditional_branch(it->hw));
            }
        d.functions.push_back(std::move(f));
    }

    // The paths, where the sources are.
    d.paths.resize(src.files.size());
    for (std::uint32_t i = 0; i < src.files.size(); ++i) {
        d.paths[i] = src.files[i];
        if (!files_used.count(i)) continue;
        if (const auto found = locate(src.files[i], root))
            d.paths[i] = *found;
        else
            missing_.push_back(src.files[i]);
    }
    std::sort(missing_.begin(), missing_.end());
}

SourceMap::~SourceMap() = default;

const char* const SourceMap::kNoLines =
    "the image has no line table to give coverage by (a HEX file or a raw binary, or an ELF "
    "built without -g): pass the ELF file built with -g (build/firmware/pulsemeter.elf)";

std::string SourceMap::missing_message() const {
    if (missing_.empty()) return {};
    // By folder: the run-time library's sources come by the dozen from one place.
    std::map<std::string, std::vector<std::string>> by_folder;
    for (const auto& f : missing_) {
        const fs::path p(f);
        by_folder[p.parent_path().string()].push_back(p.filename().string());
    }
    std::string m = "coverage: " + std::to_string(missing_.size()) +
                    (missing_.size() == 1 ? " source of the image is" : " sources of the image are") +
                    " not on this machine (kept in the tracefile under the paths the image "
                    "gives; genhtml needs --ignore-errors source for them):";
    for (const auto& [folder, names] : by_folder) {
        m += " " + folder + "/{";
        for (std::size_t i = 0; i < names.size(); ++i) m += (i ? "," : "") + names[i];
        m += "}";
    }
    return m;
}

ExecutionCounts SourceMap::empty_counts() const {
    ExecutionCounts c;
    c.base = begin_;
    const std::size_t n = (end_ - begin_) / 2;
    c.retired.assign(n, 0);
    c.taken.assign(n, 0);
    c.not_taken.assign(n, 0);
    return c;
}

Tracefile SourceMap::tracefile(const ExecutionCounts& c, const std::string& test) const {
    Tracefile t;
    const Data& d = *data_;
    for (const auto& [key, line] : d.lines) {
        FileRecords& r = t.files[d.paths[key.first]][test];
        std::uint64_t count = 0;
        for (const auto& copy : line.copies) {
            std::uint64_t first = 0;
            for (const std::uint32_t a : copy)
                if ((first = c.retired_at(a)) != 0) break;
            count = add_counts(count, first);
        }
        r.lines[key.second] = count;
        for (std::uint32_t b = 0; b < line.branches.size(); ++b) {
            const std::uint32_t a = line.branches[b];
            const bool ran = c.retired_at(a) > 0;
            r.branches[{key.second, b, 0}] =
                ran ? std::optional<std::uint64_t>(c.taken_at(a)) : std::nullopt;
            r.branches[{key.second, b, 1}] =
                ran ? std::optional<std::uint64_t>(c.not_taken_at(a)) : std::nullopt;
        }
    }
    for (const Data::Function& f : d.functions) {
        std::uint64_t calls = c.retired_at(f.entry), back = 0;
        for (std::size_t i = 0; i < f.back_to_entry.size(); ++i)
            back += f.conditional[i] ? c.taken_at(f.back_to_entry[i])
                                     : c.retired_at(f.back_to_entry[i]);
        FileRecords& r = t.files[d.paths[f.file]][test];
        const std::uint64_t n = calls >= back ? calls - back : 0;
        const auto [it, fresh] = r.functions.try_emplace(f.name, FileRecords::Function{f.line, n});
        if (!fresh) it->second.count = add_counts(it->second.count, n);  // a name used twice
    }
    return t;
}

}  // namespace orvex::coverage
