// An lcov tracefile: line, function and branch records per source file, as `lcov`, `genhtml`
// and the coverage tools around them read and write them.
//
//   orvex::coverage::Tracefile all;
//   all.add(Tracefile::read(in, "run1.info"));   // throws TracefileError naming file:line
//   all.add(other);                               // as `lcov -a` adds tracefiles
//   all.write(out);                               // TN/SF/FN/FNDA/FNF/FNH/BRDA/BRF/BRH/DA/LF/LH
//
// Adding follows lcov: line and function counts add up, a branch count adds to another and
// "-" (its block never ran) counts as nothing unless both are "-"; a function keeps the line
// it was first given. Records of different test names (TN) stay apart, as lcov keeps them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

namespace orvex::coverage {

class TracefileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The records of one source file under one test name.
struct FileRecords {
    struct Function {
        std::uint32_t line = 0;
        std::uint64_t count = 0;
        bool operator==(const Function&) const = default;
    };
    std::map<std::string, Function> functions;  // by name
    std::map<std::uint32_t, std::uint64_t> lines;
    // (line, block, branch) -> times taken; nullopt: "-", the branch's block never ran.
    using BranchKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
    std::map<BranchKey, std::optional<std::uint64_t>> branches;

    void add(const FileRecords& other);
    bool operator==(const FileRecords&) const = default;
};

// Found and hit, as lcov --summary counts them.
struct Totals {
    std::uint64_t lines_found = 0, lines_hit = 0;
    std::uint64_t functions_found = 0, functions_hit = 0;
    std::uint64_t branches_found = 0, branches_hit = 0;
    bool operator==(const Totals&) const = default;
};

class Tracefile {
public:
    // Source file -> test name -> records.
    std::map<std::string, std::map<std::string, FileRecords>> files;

    // `name` names the input in messages. Throws TracefileError ("NAME:LINE: what is wrong").
    // A file with no DA records is left out, as lcov leaves it out.
    static Tracefile read(std::istream& in, const std::string& name);
    // In lcov's order: files by path, test names in order, then FN by line, FNDA, FNF, FNH,
    // BRDA by line, BRF, BRH, DA by line, LF, LH, end_of_record.
    void write(std::ostream& out) const;
    void add(const Tracefile& other);
    // Over every file, each file's test names taken together.
    Totals totals() const;
    // "lines......: 83.1% (246 of 296 lines)" and the same for functions and branches, as
    // `lcov --summary` prints them.
    static std::string summary(const Totals& t);
    bool operator==(const Tracefile&) const = default;
};

// Adds with the count stuck at its largest value instead of wrapping round.
inline std::uint64_t add_counts(std::uint64_t a, std::uint64_t b) {
    return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

}  // namespace orvex::coverage
