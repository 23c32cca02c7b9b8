// Firmware coverage: which lines, functions and branches of the image a run executed, and how
// often, as an lcov tracefile (tracefile.hpp) that genhtml and lcov read.
//
//   const orvex::coverage::SourceMap map(image);      // once per image; shared by threads
//   std::cerr << map.missing_message();               // sources not found: say so once
//   orvex::coverage::Collector c(map, board.cpu());   // counts from here on
//   board.run_for(t);
//   orvex::coverage::Tracefile t = c.tracefile();     // the run so far
//   c.stop();                                         // before the core goes
//   all.add(t);                                       // runs add up as `lcov -a` adds them
//   all.write(file);                                  // the union, for genhtml
// A test runner collects each test's run so, writes a failing test's tracefile on its own
// and adds every test's into the union.
//
// What the records mean, for the image's DWARF line table and symbols:
// - A line is every instruction the line table gives it. It is hit when any of them retired.
//   Its count (DA) is the execution count of its first instruction: the lowest address in a
//   function where the line table marks a statement of the line (is_stmt: where a debugger
//   puts a breakpoint on the line, so that code the compiler hoisted out of a loop does not
//   count as the line), else the lowest address the line has there. A line with code in
//   several functions (an inline function's line inlined in several places) counts the first
//   instruction of each copy, added up. Where a copy's first instruction never ran but
//   another of its instructions did (the compiler split the line over paths), that copy
//   counts the first of its instructions, by address, that ran.
//   An instruction the compiler shares between lines counts for the one line the table
//   gives it; code the table gives no line (line 0) counts for none.
// - A function is each entry address of the symbol table and of the DWARF subprograms, under
//   the name its debug information gives (else its symbol's: a global before a weak alias,
//   then the first by name), in the file of its entry's line: at the line it is defined when
//   that is in the same file, else at its entry's line. Its count
//   (FNDA) is the times its entry ran, less the times a branch inside it went back there:
//   the calls, as the profiler counts them. Aliases (the weak interrupt handlers that are
//   Default_Handler) are one function.
// - A branch is a conditional branch instruction (B<cond>; ARMv6-M has no other) with two
//   records on its line: block = the branch's place among the line's branches, by address;
//   branch 0 taken, 1 not taken; "-" for both when the instruction never ran.
// Counts are exact under skip-ahead: a skipped stretch counts every instruction of the loop
// passes it stands for, so the tracefile is the one a run without skip-ahead gives.
// SF paths are the sources' paths where those files exist; one that does not is looked for
// under `root` by the end of its path (firmware/Sources/main.cpp of an image built in another
// checkout); a source found nowhere keeps the path the image gives and is in missing().
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvex/coverage/tracefile.hpp"

namespace orvex {
class Cpu;
class Image;
}  // namespace orvex

namespace orvex::coverage {

// How often each instruction of a run retired and each conditional branch went which way,
// by halfword from `base`.
struct ExecutionCounts {
    std::uint32_t base = 0;
    std::vector<std::uint64_t> retired, taken, not_taken;

    std::uint64_t retired_at(std::uint32_t pc) const { return at(retired, pc); }
    std::uint64_t taken_at(std::uint32_t pc) const { return at(taken, pc); }
    std::uint64_t not_taken_at(std::uint32_t pc) const { return at(not_taken, pc); }

private:
    std::uint64_t at(const std::vector<std::uint64_t>& v, std::uint32_t pc) const {
        const std::uint32_t i = (pc - base) >> 1;
        return pc >= base && i < v.size() ? v[i] : 0;
    }
};

class SourceMap {
public:
    explicit SourceMap(const Image& image,
                       const std::filesystem::path& root = std::filesystem::current_path());
    ~SourceMap();
    SourceMap(const SourceMap&) = delete;
    SourceMap& operator=(const SourceMap&) = delete;

    // The sources of the image that were not found, as the image names them.
    const std::vector<std::string>& missing() const { return missing_; }
    // "coverage: 2 sources of the image were not found ...": the line to say once, or "".
    std::string missing_message() const;

    // Whether the image has any code with a source line (none: a HEX file or a raw binary,
    // or an ELF built without -g, which no tracefile can describe).
    bool empty() const { return begin_ == end_; }
    // "the image has no line table ...": what to say when empty().
    static const char* const kNoLines;
    // The code counted: [begin, end), every instruction that has a source line.
    std::uint32_t code_begin() const { return begin_; }
    std::uint32_t code_end() const { return end_; }
    bool is_branch(std::uint32_t pc) const {
        const std::uint32_t i = (pc - begin_) >> 1;
        return pc >= begin_ && i < branch_.size() && branch_[i];
    }
    // Counts of the right size for this map, all zero.
    ExecutionCounts empty_counts() const;

    // The tracefile of a run with these counts; `test` is its TN.
    Tracefile tracefile(const ExecutionCounts& counts, const std::string& test = "") const;

private:
    struct Data;  // the lines, functions and branches found in the image
    std::unique_ptr<Data> data_;
    std::vector<std::string> missing_;
    std::uint32_t begin_ = 0, end_ = 0;
    std::vector<bool> branch_;  // by halfword from begin_
};

// Counts a run on `cpu` from now on, exactly, skip-ahead left on. The counts are the core's
// own (Cpu::set_exec_counting: cheap in every executor); several collectors may count one
// core at once, each from where it began. The map is needed only to read them, so a
// collector may start counting while the map is still being made (Collector(cpu), then
// tracefile(map)).
class Collector {
public:
    explicit Collector(Cpu& cpu);
    Collector(const SourceMap& map, Cpu& cpu);  // the map the calls without one use
    ~Collector();  // stop()s
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // The counts so far (the run's end taken into account, as far as the core is now), laid
    // out for `map`.
    ExecutionCounts counts(const SourceMap& map);
    Tracefile tracefile(const SourceMap& map, const std::string& test = "");
    // The same for the map given at construction (std::logic_error without one).
    ExecutionCounts counts();
    Tracefile tracefile(const std::string& test = "");
    // Leaves the core; the counts stay. Call before the core goes.
    void stop();

    class Counter;  // where the counts come from

private:
    const SourceMap& map() const;
    const SourceMap* map_ = nullptr;
    std::unique_ptr<Counter> counter_;
};

}  // namespace orvex::coverage
