// libFuzzer: a sweep's CSV as sweep-merge reads it, and the grid options its rows name.
// Whatever the bytes, reading ends with rows or a TableError; rows read back are written and
// read again to the same rows; a grid column parses or throws GridError.
#include <cstdint>
#include <sstream>
#include <string>

#include "orvex/sweep/grid.hpp"
#include "orvex/sweep/table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvex::sweep;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<Row> rows;
    try {
        std::istringstream in(text);
        rows = read_csv(in, "fuzz.csv");
    } catch (const TableError&) {
        return 0;
    }
    std::ostringstream out;
    write_csv(out, rows);
    std::istringstream again(out.str());
    const std::vector<Row> back = read_csv(again, "written.csv");  // must not throw
    if (back.size() != rows.size()) __builtin_trap();
    std::ostringstream twice;
    write_csv(twice, back);
    if (twice.str() != out.str()) __builtin_trap();
    for (const Row& r : rows) {
        try {
            (void)parse_grid_spec(r.from.grid, r.from.seed);
        } catch (const GridError&) {
        }
    }
    return 0;
}
