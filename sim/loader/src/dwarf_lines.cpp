/*
 * Builds the map from code addresses to source lines and functions out of an ELF file's DWARF
 * data. For each compile unit, read_source_info has read_lines collect address ranges and
 * read_functions collect subprograms; both name files through one shared Files object, so an index
 * means the same file in every unit. Afterwards the ranges are sorted and cut until none overlap,
 * and the functions are sorted and reduced to one per address. Code that function_at cannot place
 * is dropped, by whole sequence for lines and one by one for functions.
 */
#include "dwarf_lines.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace orvex {
namespace {

// dwarf_end releases what libdw allocated, including the line rows, so nothing read from it may
// outlive the handle. The Elf stays open, since it belongs to the caller.
struct DwarfCloser {
    void operator()(Dwarf* d) const { dwarf_end(d); }
};

// A file name of the line table, made absolute with the compile directory and without "."
// and ".." steps: "../../libgcc/config/arm/lib1funcs.S" in /build/gcc/arm/libgcc reads
// /build/gcc/libgcc/config/arm/lib1funcs.S.
std::string full_path(const char* name, const char* comp_dir) {
    // The work is on the text alone: the disk is not consulted and symbolic links are not
    // resolved. A relative name without a compile directory stays relative.
    std::filesystem::path p(name ? name : "");
    if (p.is_relative() && comp_dir && *comp_dir) p = std::filesystem::path(comp_dir) / p;
    return p.lexically_normal().string();
}

// Gives each distinct path one index into the output list. The first map is keyed by the string
// pointers, which is quick but may hold the same text twice; the second is keyed by the finished
// path. So "a.c" and "../x/a.c" in /b/x both become /b/x/a.c and share an index.
class Files {
public:
    explicit Files(std::vector<std::string>& out) : out_(out) {}
    // libdw hands out one string per file of a table: each is made a path once.
    std::uint32_t index(const char* name, const char* dir) {
        // The 0 is a placeholder until the index is known at the end.
        const auto [known, fresh] = by_string_.try_emplace({name, dir}, 0);
        if (!fresh) return known->second;
        const std::string path = full_path(name, dir);
        // The size before push_back is the index the new path will get.
        const auto [it, added] = by_path_.try_emplace(path, static_cast<std::uint32_t>(out_.size()));
        if (added) out_.push_back(path);
        return known->second = it->second;
    }

private:
    std::vector<std::string>& out_;
    std::map<std::string, std::uint32_t> by_path_;
    std::map<std::pair<const char*, const char*>, std::uint32_t> by_string_;
};

// Gives null when the unit has no compile directory: libdw passes a missing attribute through as
// null, and full_path accepts that.
const char* comp_dir_of(Dwarf_Die* cu) {
    Dwarf_Attribute attr;
    return dwarf_formstring(dwarf_attr(cu, DW_AT_comp_dir, &attr));
}

// The rows of one compile unit's line table as address ranges. Rows at one address all
// describe the instruction there; the last of them is the one its range starts with.
void read_lines(Dwarf_Die* cu, Files& files, std::vector<SourceRange>& out,
                const std::function<const Symbol*(std::uint32_t)>& function_at) {
    Dwarf_Lines* lines = nullptr;
    std::size_t n = 0;
    if (dwarf_getsrclines(cu, &lines, &n) != 0) return;
    const char* dir = comp_dir_of(cu);
    // Rows wait here until their sequence ends, so that it is kept or dropped as a whole. An end
    // of 0 marks the last row as still open.
    std::vector<SourceRange> sequence;
    bool keep = false, first = true;
    for (std::size_t i = 0; i < n; ++i) {
        Dwarf_Line* l = dwarf_onesrcline(lines, i);
        Dwarf_Addr addr = 0;
        bool end = false;
        int line = 0;
        bool stmt = false;
        // An unreadable row stops this unit: finished sequences stay in the output, the pending
        // one is lost.
        if (l == nullptr || dwarf_linebeginstatement(l, &stmt) != 0 || dwarf_lineaddr(l, &addr) != 0 || dwarf_lineendsequence(l, &end) != 0 ||
            dwarf_lineno(l, &line) != 0)
            return;
        const auto a = static_cast<std::uint32_t>(addr);
        bool stmt_here = false;  // an earlier row at this address for the same line was one
        if (!sequence.empty() && sequence.back().end == 0) {
            if (a > sequence.back().begin) {
                sequence.back().end = a;
            } else {
                // An empty row: the next one at this address counts.
                stmt_here = sequence.back().stmt && sequence.back().line == std::uint32_t(line);
                sequence.pop_back();
            }
        }
        if (first) {  // a sequence of discarded code lies in no function
            keep = function_at(a) != nullptr;
            first = false;
        }
        // The end row has closed the last range just above; its address is one past the code, so
        // it starts no range of its own.
        if (end) {
            if (keep) out.insert(out.end(), sequence.begin(), sequence.end());
            sequence.clear();
            first = true;
            continue;
        }
        const char* src = dwarf_linesrc(l, nullptr, nullptr);
        sequence.push_back({a, 0, files.index(src, dir),
                            static_cast<std::uint32_t>(std::max(line, 0)), stmt || stmt_here});
    }
}

std::string function_name(Dwarf_Die* die) {
    Dwarf_Attribute attr;
    // The second attribute is the older spelling of the first. The integrating lookup also follows
    // references to a declaration or abstract instance, where the name of an out-of-class
    // definition is found.
    for (const int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name})
        if (const char* s = dwarf_formstring(dwarf_attr_integrate(die, at, &attr))) return s;
    const char* s = dwarf_diename(die);
    return s ? s : "";
}

// Descends into namespaces, classes and structures, where C++ nests its functions, but not into
// the subprograms themselves. The depth limit bounds the recursion on damaged data.
void read_functions(Dwarf_Die* parent, const char* dir, Files& files,
                    std::vector<SourceFunction>& out, int depth) {
    Dwarf_Die child;
    if (depth > 32 || dwarf_child(parent, &child) != 0) return;
    do {
        switch (dwarf_tag(&child)) {
        case DW_TAG_subprogram: {
            Dwarf_Addr low = 0;
            // Without either address this is a declaration or a function that exists only inlined,
            // so there is no code to list.
            if (dwarf_lowpc(&child, &low) != 0 && dwarf_entrypc(&child, &low) != 0) break;
            SourceFunction f{function_name(&child), static_cast<std::uint32_t>(low) & ~1u, 0, 0};
            int line = 0;
            const char* file = dwarf_decl_file(&child);
            if (file && dwarf_decl_line(&child, &line) == 0 && line > 0) {
                f.file = files.index(file, dir);
                f.line = static_cast<std::uint32_t>(line);
            }
            if (!f.name.empty()) out.push_back(std::move(f));
            break;
        }
        case DW_TAG_namespace:
        case DW_TAG_class_type:
        case DW_TAG_structure_type: read_functions(&child, dir, files, out, depth + 1); break;
        default: break;
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

SourceInfo read_source_info(Elf* elf,
                            const std::function<const Symbol*(std::uint32_t)>& function_at) {
    SourceInfo info;
    std::unique_ptr<Dwarf, DwarfCloser> dw(dwarf_begin_elf(elf, DWARF_C_READ, nullptr));
    if (!dw) return info;  // no debug information
    Files files(info.files);
    Dwarf_CU* cu = nullptr;
    Dwarf_Die cudie;
    // A non-zero result means the end or an error; either way, what was gathered so far is kept.
    while (dwarf_get_units(dw.get(), cu, &cu, nullptr, nullptr, &cudie, nullptr) == 0) {
        read_lines(&cudie, files, info.ranges, function_at);
        read_functions(&cudie, comp_dir_of(&cudie), files, info.functions, 0);
    }
    // By address; where two compile units claim the same code, the first keeps it.
    std::stable_sort(info.ranges.begin(), info.ranges.end(),
                     [](const SourceRange& a, const SourceRange& b) { return a.begin < b.begin; });
    // Each range added ends after the one before, so comparing with the last is enough. After
    // [0x100, 0x110), a range [0x108, 0x118) is cut to [0x110, 0x118), and one ending by 0x110 is
    // dropped. A cut range loses its statement mark, because its row was not at the new start.
    std::vector<SourceRange> ranges;
    for (const SourceRange& r : info.ranges) {
        if (!ranges.empty() && r.begin < ranges.back().end) {
            if (r.end <= ranges.back().end) continue;
            ranges.push_back({ranges.back().end, r.end, r.file, r.line, false});
            continue;
        }
        ranges.push_back(r);
    }
    info.ranges = std::move(ranges);
    std::erase_if(info.functions,
                  [&](const SourceFunction& f) { return function_at(f.addr) == nullptr; });
    std::stable_sort(info.functions.begin(), info.functions.end(),
                     [](const SourceFunction& a, const SourceFunction& b) { return a.addr < b.addr; });
    // unique compares neighbours, so it needs the sort before it. The sort is stable, so the entry
    // from the earliest unit remains.
    info.functions.erase(std::unique(info.functions.begin(), info.functions.end(),
                                     [](const SourceFunction& a, const SourceFunction& b) {
                                         return a.addr == b.addr;
                                     }),
                         info.functions.end());
    return info;
}

}  // namespace orvex
