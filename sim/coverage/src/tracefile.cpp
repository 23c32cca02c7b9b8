/*
 * Parses tracefile text into nested maps of records, merges such maps, writes them back as text
 * and reduces them to totals and a printed summary. Reading and merging both sum through
 * add_counts, so records repeated within one input combine just as records from two inputs do.
 * Found and hit figures are never stored: read skips those in the input, while write and totals
 * each count them afresh from the records. The maps' sorted keys give write most of its output
 * order; only functions need a sort of their own.
 */
#include "orvex/coverage/tracefile.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <istream>
#include <ostream>
#include <vector>

namespace orvex::coverage {

// Merges record by record: a key new to this side is copied whole, a known one has its count added
// and stops at the largest value.
void FileRecords::add(const FileRecords& o) {
    for (const auto& [name, f] : o.functions) {
        // When the name is already here, try_emplace leaves the entry alone, so its line stays and
        // only the count changes.
        const auto [it, fresh] = functions.try_emplace(name, f);
        if (!fresh) it->second.count = add_counts(it->second.count, f.count);
    }
    for (const auto& [line, count] : o.lines) lines[line] = add_counts(lines[line], count);
    for (const auto& [key, taken] : o.branches) {
        const auto [it, fresh] = branches.try_emplace(key, taken);
        // A copied entry already holds the right value, and a "-" adds nothing. So "-" with 3
        // gives 3, 0 with "-" stays 0, and "-" with "-" stays "-".
        if (fresh || !taken) continue;
        it->second = add_counts(it->second.value_or(0), *taken);
    }
}

// Indexing creates a missing file or test name with empty records, and adding to those amounts to
// a copy.
void Tracefile::add(const Tracefile& other) {
    for (const auto& [path, tests] : other.files)
        for (const auto& [test, records] : tests) files[path][test].add(records);
}

namespace {

// One line of a tracefile, cut at its commas, numbers checked.
class Fields {
public:
    // An empty text still gives one empty part, and a trailing comma gives an empty last part:
    // "12," has size 2. The parts are views into the caller's line and where_ is a reference, so a
    // Fields must not outlive either.
    Fields(std::string_view text, const std::string& where) : where_(where) {
        for (;;) {
            const auto comma = text.find(',');
            parts_.push_back(text.substr(0, comma));
            if (comma == std::string_view::npos) break;
            text.remove_prefix(comma + 1);
        }
    }
    std::size_t size() const { return parts_.size(); }
    std::string_view text(std::size_t i) const { return parts_[i]; }
    // Strict on purpose: from_chars takes no leading space or sign for an unsigned value, the end
    // check refuses trailing characters such as in "12x", and a value over 64 bits comes back as
    // an error code.
    std::uint64_t number(std::size_t i, const char* what) const {
        const std::string_view s = parts_[i];
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || end != s.data() + s.size())
            throw TracefileError(where_ + ": " + what + " '" + std::string(s) +
                                 "' is not a whole number of at most 20 digits");
        return v;
    }
    // Also used for the block and branch numbers of BRDA, which share the 32-bit range of
    // BranchKey.
    std::uint32_t line(std::size_t i) const {
        const std::uint64_t v = number(i, "the line number");
        if (v > 0xFFFFFFFFu) throw TracefileError(where_ + ": line number " +
                                                  std::string(parts_[i]) + " is too large");
        return static_cast<std::uint32_t>(v);
    }

private:
    std::vector<std::string_view> parts_;
    const std::string& where_;
};

}  // namespace

Tracefile Tracefile::read(std::istream& in, const std::string& name) {
    Tracefile t;
    // The test name holds until the next TN, so several SF sections may follow one TN. It starts
    // empty, which is the name used when no TN comes first.
    std::string test, text;
    // The open section's records, null between sections. Inserting into a std::map moves no
    // existing element, so the pointer stays good while t.files grows.
    FileRecords* file = nullptr;
    std::size_t number = 0;
    bool any = false;
    while (std::getline(in, text)) {
        // Counted before blank lines are skipped, so messages give the true line of the input.
        ++number;
        // getline cuts only at the newline, so a CRLF input would otherwise leave a carriage
        // return at the end of names and numbers.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        const std::string where = name + ":" + std::to_string(number);
        const auto colon = text.find(':');
        const std::string key = text.substr(0, colon);
        // A view into text, good only until the next getline; whatever is kept from it is copied
        // into a string.
        const std::string_view value =
            colon == std::string::npos ? std::string_view() : std::string_view(text).substr(colon + 1);
        const auto need_file = [&] {
            if (!file)
                throw TracefileError(where + ": '" + key + "' comes before any SF: record");
        };
        if (key == "TN") {
            test = std::string(value);
        } else if (key == "SF") {
            if (value.empty()) throw TracefileError(where + ": SF: names no source file");
            // A second section for the same file and test name reopens the same records, so its
            // counts add to the first's.
            file = &t.files[std::string(value)][test];
            any = true;
        } else if (key == "end_of_record") {
            file = nullptr;
        } else if (key == "FN") {
            need_file();
            const auto comma = value.find(',');
            if (comma == std::string_view::npos || comma + 1 == value.size())
                throw TracefileError(where + ": FN: needs a line and a name (FN:12,main)");
            const Fields f(value.substr(0, comma), where);
            const std::string fn(value.substr(comma + 1));
            auto& line = file->functions[fn].line;
            // Zero also marks an entry made by an FNDA that came before its FN, so the two may
            // come in either order.
            if (line == 0) line = f.line(0);  // the first FN of a name gives its line
        } else if (key == "FNDA") {
            need_file();
            const auto comma = value.find(',');
            if (comma == std::string_view::npos || comma + 1 == value.size())
                throw TracefileError(where + ": FNDA: needs a count and a name (FNDA:3,main)");
            const Fields f(value.substr(0, comma), where);
            auto& fn = file->functions[std::string(value.substr(comma + 1))];
            fn.count = add_counts(fn.count, f.number(0, "the call count"));
        } else if (key == "DA") {
            need_file();
            const Fields f(value, where);
            // A third field is accepted and dropped; lcov can put a checksum of the source line
            // there.
            if (f.size() < 2 || f.size() > 3)
                throw TracefileError(where + ": DA: needs a line and a count (DA:12,3)");
            auto& count = file->lines[f.line(0)];
            count = add_counts(count, f.number(1, "the execution count"));
        } else if (key == "BRDA") {
            need_file();
            const Fields f(value, where);
            if (f.size() != 4)
                throw TracefileError(where +
                                     ": BRDA: needs a line, a block, a branch and a count or "
                                     "'-' (BRDA:12,0,1,5)");
            const FileRecords::BranchKey k{f.line(0), f.line(1), f.line(2)};
            std::optional<std::uint64_t> taken;
            if (f.text(3) != "-") taken = f.number(3, "the branch count");
            const auto [it, fresh] = file->branches.try_emplace(k, taken);
            // The same rule as FileRecords::add, for a branch listed twice in one section.
            if (!fresh && taken) it->second = add_counts(it->second.value_or(0), *taken);
        } else if (key == "FNF" || key == "FNH" || key == "LF" || key == "LH" || key == "BRF" ||
                   key == "BRH") {
            need_file();  // totals: counted again from the records
        } else if (key == "VER" || key == "FNL" || key == "FNA") {
            // later lcov versions' records: not of this format's version
            throw TracefileError(where + ": '" + key +
                                 "' is a record of a newer lcov format, which this reader "
                                 "does not know");
        } else {
            throw TracefileError(where + ": '" + text.substr(0, 40) +
                                 "' is no tracefile record (TN, SF, FN, FNDA, DA, BRDA, the "
                                 "totals or end_of_record)");
        }
    }
    // The loop ends the same way at the end of input and on a read error; bad() tells the error
    // apart, before a partial result could pass for a whole one.
    if (in.bad()) throw TracefileError(name + ": reading failed part-way");
    if (!any) throw TracefileError(name + ": holds no SF: record: it is not an lcov tracefile");
    // Catches an input cut short between SF and end_of_record.
    if (file) throw TracefileError(name + ": ends inside a record (no end_of_record)");
    // As lcov: a file with no line records is no file (its functions alone are left out).
    for (auto it = t.files.begin(); it != t.files.end();) {
        // Done after the whole input is read, since a later section may still give lines to the
        // same file and test name. Test names without lines go first, then the path if none are
        // left.
        std::erase_if(it->second, [](const auto& e) { return e.second.lines.empty(); });
        it = it->second.empty() ? t.files.erase(it) : std::next(it);
    }
    return t;
}

namespace {

// The text of a tracefile, built in one string (a few thousand records: formatting them
// through an ostream one number at a time would cost more than the run that made them).
class Text {
public:
    Text& operator<<(std::string_view s) {
        text_.append(s);
        return *this;
    }
    // With char and 64-bit overloads side by side, a 32-bit value would be ambiguous; this is why
    // write widens line numbers explicitly.
    Text& operator<<(char c) {
        text_.push_back(c);
        return *this;
    }
    Text& operator<<(std::uint64_t v) {
        // The largest 64-bit value has 20 digits, so to_chars can't run out of room and its error
        // code needs no check.
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        text_.append(buf, r.ptr);
        return *this;
    }
    const std::string& str() const { return text_; }

private:
    std::string text_;
};

}  // namespace

void Tracefile::write(std::ostream& stream) const {
    Text out;
    for (const auto& [path, tests] : files) {
        for (const auto& [test, r] : tests) {
            out << "TN:" << test << "\nSF:" << path << '\n';
            // By line, then by name: the order lcov's sort leaves them in is its hash's.
            std::vector<std::pair<std::uint32_t, const std::string*>> fns;
            for (const auto& [name, f] : r.functions) fns.push_back({f.line, &name});
            std::sort(fns.begin(), fns.end(), [](const auto& x, const auto& y) {
                return x.first != y.first ? x.first < y.first : *x.second < *y.second;
            });
            std::uint64_t hit = 0;
            for (const auto& [line, name] : fns)
                out << "FN:" << std::uint64_t{line} << ',' << *name << '\n';
            for (const auto& [line, name] : fns) {
                const std::uint64_t c = r.functions.at(*name).count;
                out << "FNDA:" << c << ',' << *name << '\n';
                hit += c > 0;
            }
            out << "FNF:" << std::uint64_t{fns.size()} << "\nFNH:" << hit << '\n';
            // Without branches the whole group is left out, BRF and BRH included, whereas FNF and
            // FNH are written even when zero.
            if (!r.branches.empty()) {
                hit = 0;
                for (const auto& [k, taken] : r.branches) {
                    out << "BRDA:" << std::uint64_t{std::get<0>(k)} << ','
                        << std::uint64_t{std::get<1>(k)} << ',' << std::uint64_t{std::get<2>(k)}
                        << ',';
                    // Keeps "-" apart from 0: a block that never ran against one that ran without
                    // going this way.
                    if (taken)
                        out << *taken;
                    else
                        out << '-';
                    out << '\n';
                    hit += taken.value_or(0) > 0;
                }
                out << "BRF:" << std::uint64_t{r.branches.size()} << "\nBRH:" << hit << '\n';
            }
            hit = 0;
            for (const auto& [line, count] : r.lines) {
                out << "DA:" << std::uint64_t{line} << ',' << count << '\n';
                hit += count > 0;
            }
            out << "LF:" << std::uint64_t{r.lines.size()} << "\nLH:" << hit
                << "\nend_of_record\n";
        }
    }
    stream.write(out.str().data(), static_cast<std::streamsize>(out.str().size()));
}

Totals Tracefile::totals() const {
    Totals t;
    for (const auto& [path, tests] : files) {
        FileRecords all;
        for (const auto& [test, r] : tests) all.add(r);
        t.lines_found += all.lines.size();
        for (const auto& [line, count] : all.lines) t.lines_hit += count > 0;
        t.functions_found += all.functions.size();
        for (const auto& [name, f] : all.functions) t.functions_hit += f.count > 0;
        t.branches_found += all.branches.size();
        for (const auto& [k, taken] : all.branches) t.branches_hit += taken.value_or(0) > 0;
    }
    return t;
}

namespace {

// As lcov writes a rate: one decimal, never 0.0 % with something hit nor 100.0 % with
// something missed.
std::string overall(std::uint64_t found, std::uint64_t hit, const char* one, const char* many) {
    // Also keeps the division below from a zero divisor.
    if (found == 0) return "no data found";
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f",
                  static_cast<double>(hit) * 100 / static_cast<double>(found));
    // Compares the rounded text, since rounding is what hides the difference: 1 of 5000 is 0.02
    // and prints as 0.0, so it becomes 0.1; 4999 of 5000 is 99.98 and prints as 100.0, so it
    // becomes 99.9.
    if (std::string(rate) == "0.0" && hit > 0) std::snprintf(rate, sizeof rate, "0.1");
    if (std::string(rate) == "100.0" && hit != found) std::snprintf(rate, sizeof rate, "99.9");
    return std::string(rate) + "% (" + std::to_string(hit) + " of " + std::to_string(found) + " " +
           (found == 1 ? one : many) + ")";
}

}  // namespace

std::string Tracefile::summary(const Totals& t) {
    return "  lines......: " + overall(t.lines_found, t.lines_hit, "line", "lines") +
           "\n  functions..: " +
           overall(t.functions_found, t.functions_hit, "function", "functions") +
           "\n  branches...: " + overall(t.branches_found, t.branches_hit, "branch", "branches") +
           "\n";
}

}  // namespace orvex::coverage
