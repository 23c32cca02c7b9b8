// The rows as CSV and JSON, following the column table (row.hpp), and a sweep's CSV read back
// for sweep-merge. A CSV written and read back gives the same rows, and written again the
// same bytes: numbers are written in their shortest exact form.
#pragma once

#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/sweep/row.hpp"

namespace orvex::sweep {

struct Summary;

// A CSV that is not a sweep's; what() names the file, the line and what is wrong.
struct TableError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The shortest text of `v` that reads back exactly: plain decimals in the usual range, else
// with an exponent.
std::string real_text(double v);

// The longest line read: a row is a few hundred bytes.
inline constexpr std::size_t kMaxLine = 1 << 20;

void write_csv(std::ostream& out, const std::vector<Row>& rows);
// `name` is the file's name, for messages. Throws TableError; a real number must be finite.
std::vector<Row> read_csv(std::istream& in, const std::string& name);
// The same, each row handed to `take` as it is read (which may throw to stop).
void read_csv(std::istream& in, const std::string& name, const std::function<void(Row&&)>& take);

// {"grid": ..., "provenance": {...}, "rows": [{column: value, ...}, ...], "summary": {...}};
// an empty cell is null.
void write_json(std::ostream& out, const std::string& grid, const std::vector<Row>& rows,
                const Summary& summary);

}  // namespace orvex::sweep
