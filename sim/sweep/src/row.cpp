/*
 * Turns one simulated run into a Row, and maps a Row to and from typed cells. make_row copies the
 * input's settings, works out the expected pulse widths in counts and takes the last console
 * report as the reading. The error methods derive their values from that reading on demand and
 * store nothing, so their columns have no setter and are worked out again from the fields read
 * back. The CSV and JSON code walks the one table behind columns(), which fixes the name, order
 * and cell type of each column.
 */
#include "orvex/sweep/row.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace orvex::sweep {

std::optional<double> Row::reported_hz() const {
    if (!measured()) return std::nullopt;
    return std::strtod(reading->hz_text().c_str(), nullptr);  // as a reader of the console reads it
}

// Signed fraction of the true frequency, not a percentage: 99.5 reported for a true 100 gives
// -0.005. The measured() test has to come first, since reported_hz() is dereferenced without
// another check.
std::optional<double> Row::freq_error() const {
    if (!measured()) return std::nullopt;
    return (*reported_hz() - true_hz) / true_hz;
}

std::optional<double> Row::period_error() const {
    if (!measured()) return std::nullopt;
    return (static_cast<double>(reading->period_ms) - true_period_ms()) / true_period_ms();
}

namespace {

// Whether `width` is a count the model allows for a phase of `counts` clocks: the whole
// number itself when it is one, else either whole number next to it.
bool allowed(std::int64_t width, double counts) {
    // The expected count is a product of doubles and may miss a whole number by a rounding error.
    // Without the tolerance, 3.0000000000000004 would also admit 4, its ceiling. Above 1 the
    // margin grows with the count: for 72000 it is 0.000072.
    const double nearest = std::round(counts);
    if (std::abs(counts - nearest) < 1e-9 * std::max(1.0, counts))
        return static_cast<double>(width) == nearest;
    // A phase of 1000.4 clocks covers 1000 or 1001 of them, depending on where it starts; 999 and
    // 1002 are refused.
    return static_cast<double>(width) == std::floor(counts) ||
           static_cast<double>(width) == std::ceil(counts);
}

}  // namespace

// Both phases must fit for true. Jitter gives an empty answer and not false, because one expected
// width per phase cannot judge phases that vary.
std::optional<bool> Row::widths_as_model() const {
    if (!measured() || jitter_pct > 0) return std::nullopt;
    return allowed(reading->positive, expected_pos) && allowed(reading->negative, expected_neg);
}

Row make_row(const Input& input, std::size_t grid_size, double seconds, const RunOutcome& run) {
    Row r;
    r.index = input.index;
    r.inputs = grid_size;
    r.seconds = seconds;
    r.signal = input.signal;
    r.duty_pct = input.duty_pct;
    r.jitter_pct = input.jitter_pct;
    r.true_hz = input.hz;
    r.counts_per_s = run.pwt_counts_per_s;
    r.expected_pos = input.high_s * run.pwt_counts_per_s;
    r.expected_neg = input.low_s * run.pwt_counts_per_s;
    r.watchdog_resets = run.watchdog_resets;
    // read_csv takes one row per line and refuses a quote still open at the line's end, so only
    // the first line of the stop text is kept. With no line break, find returns npos and substr
    // keeps the whole text.
    r.status = run.stop.substr(0, run.stop.find('\n'));
    const Console c = parse_console(run.console);
    r.reports = c.reports.size();
    // A console that cannot be parsed replaces the stop text in the status and leaves the row
    // without a reading; r.reports is already set by then.
    if (!c.error.empty()) {
        r.status = "console not understood at " + c.error;
        return r;
    }
    // The first report comes before any measurement: it shows zeros.
    if (c.reports.size() >= 2) {
        // The last report stands for the run. With fewer than two reports the reading stays unset,
        // and the columns drawn from it stay empty.
        r.reading = c.reports.back();
        // Counts the different readings from index 1 on, by Reading's own equality. Reports Z, A,
        // A, B give 2; a count of 1 means the reading never changed.
        std::vector<Reading> seen;
        for (std::size_t i = 1; i < c.reports.size(); ++i)
            if (std::find(seen.begin(), seen.end(), c.reports[i]) == seen.end())
                seen.push_back(c.reports[i]);
        r.distinct = seen.size();
    }
    return r;
}

// ---- The columns ----

namespace {

using K = Column::Kind;

// Both overloads test whether a value is present, not what it is: a present false becomes a false
// cell, and only nullopt becomes an empty one.
Cell opt(std::optional<double> v) { return v ? Cell(*v) : Cell(); }
Cell opt(std::optional<bool> v) { return v ? Cell(*v) : Cell(); }
Cell num(std::int64_t v) { return v; }
Cell num(std::size_t v) { return static_cast<std::int64_t>(v); }
// std::get throws when the cell holds another type, so a setter relies on its column's kind, from
// which read_csv builds the cell.
std::size_t size_of(const Cell& c) { return static_cast<std::size_t>(std::get<std::int64_t>(c)); }
double real(const Cell& c) { return std::get<double>(c); }
// Creates the reading when the first cell for it arrives. A row whose reading cells are all empty
// therefore keeps r.reading unset.
Reading& reading(Row& r) {
    if (!r.reading) r.reading.emplace();
    return *r.reading;
}
// A field of the reading: empty when there is no measured reading.
template <std::int64_t Reading::*F>
Cell reading_field(const Row& r) {
    return r.measured() ? Cell((*r.reading).*F) : Cell();
}
// The field is a template argument, so one body serves the period and both widths, and each
// instance can sit in the constexpr table as a plain function.
template <std::int64_t Reading::*F>
void set_reading_field(Row& r, const Cell& c) {
    if (const auto* v = std::get_if<std::int64_t>(&c)) reading(r).*F = *v;
}

// The order here is the CSV order, and read_csv compares the whole header, so renaming, moving or
// adding a column makes earlier files unreadable. An entry holds the name, kind, getter, setter
// and, last, whether an empty cell is accepted. A nullptr setter marks a value computed from other
// columns.
constexpr Column kColumns[] = {
    {"index", K::Int, [](const Row& r) { return num(r.index); },
     [](Row& r, const Cell& c) { r.index = size_of(c); }},
    {"inputs", K::Int, [](const Row& r) { return num(r.inputs); },
     [](Row& r, const Cell& c) { r.inputs = size_of(c); }},
    {"seconds", K::Real, [](const Row& r) { return Cell(r.seconds); },
     [](Row& r, const Cell& c) { r.seconds = real(c); }},
    {"signal", K::Text, [](const Row& r) { return Cell(r.signal); },
     [](Row& r, const Cell& c) { r.signal = std::get<std::string>(c); }},
    {"duty_pct", K::Real, [](const Row& r) { return Cell(r.duty_pct); },
     [](Row& r, const Cell& c) { r.duty_pct = real(c); }},
    {"jitter_pct", K::Real, [](const Row& r) { return Cell(r.jitter_pct); },
     [](Row& r, const Cell& c) { r.jitter_pct = real(c); }},
    {"true_hz", K::Real, [](const Row& r) { return Cell(r.true_hz); },
     [](Row& r, const Cell& c) { r.true_hz = real(c); }},
    {"true_period_ms", K::Real, [](const Row& r) { return Cell(r.true_period_ms()); }, nullptr},
    {"status", K::Text, [](const Row& r) { return Cell(r.status); },
     [](Row& r, const Cell& c) { r.status = std::get<std::string>(c); }},
    {"reports", K::Int, [](const Row& r) { return num(r.reports); },
     [](Row& r, const Cell& c) { r.reports = size_of(c); }},
    {"overflow", K::Flag,
     [](const Row& r) { return r.reading ? Cell(r.reading->overflow) : Cell(); },
     [](Row& r, const Cell& c) {
         // The getter above asks for r.reading and not measured(), so the flag is also written for
         // a reading that does not count as measured.
         if (const auto* v = std::get_if<bool>(&c)) reading(r).overflow = *v;
     },
     true},
    {"reported_hz", K::Decimal,
     [](const Row& r) { return r.measured() ? Cell(r.reading->hz_text()) : Cell(); },
     [](Row& r, const Cell& c) {
         const auto* v = std::get_if<std::string>(&c);
         if (!v) return;
         const std::string& t = *v;
         // Needs a dot with a whole number on either side, which read_csv checks before it calls
         // the setter; without a dot the pointers below would leave the text. 49.9 gives hz 49 and
         // tenths 9.
         const auto dot = t.find('.');
         std::from_chars(t.data(), t.data() + dot, reading(r).hz);
         std::from_chars(t.data() + dot + 1, t.data() + t.size(), reading(r).tenths);
     },
     true},
    {"reported_period_ms", K::Int, reading_field<&Reading::period_ms>,
     set_reading_field<&Reading::period_ms>, true},
    {"pos_counts", K::Int, reading_field<&Reading::positive>, set_reading_field<&Reading::positive>,
     true},
    {"neg_counts", K::Int, reading_field<&Reading::negative>, set_reading_field<&Reading::negative>,
     true},
    {"freq_error", K::Real, [](const Row& r) { return opt(r.freq_error()); }, nullptr, true},
    {"period_error", K::Real, [](const Row& r) { return opt(r.period_error()); }, nullptr, true},
    {"expected_pos_counts", K::Real, [](const Row& r) { return Cell(r.expected_pos); },
     [](Row& r, const Cell& c) { r.expected_pos = real(c); }},
    {"expected_neg_counts", K::Real, [](const Row& r) { return Cell(r.expected_neg); },
     [](Row& r, const Cell& c) { r.expected_neg = real(c); }},
    {"widths_as_model", K::Flag, [](const Row& r) { return opt(r.widths_as_model()); }, nullptr,
     true},
    {"distinct_readings", K::Int, [](const Row& r) { return num(r.distinct); },
     [](Row& r, const Cell& c) { r.distinct = size_of(c); }},
    {"pwt_counts_per_s", K::Real, [](const Row& r) { return Cell(r.counts_per_s); },
     [](Row& r, const Cell& c) { r.counts_per_s = real(c); }},
    {"watchdog_resets", K::Int, [](const Row& r) { return num(r.watchdog_resets); },
     [](Row& r, const Cell& c) { r.watchdog_resets = std::get<std::int64_t>(c); }},
    {"grid", K::Text, [](const Row& r) { return Cell(r.from.grid); },
     [](Row& r, const Cell& c) { r.from.grid = std::get<std::string>(c); }},
    {"seed", K::Text, [](const Row& r) { return Cell(r.from.seed); },
     [](Row& r, const Cell& c) {
         // An empty seed is written as an empty cell, which read_csv skips, so the field keeps its
         // initial value.
         if (const auto* v = std::get_if<std::string>(&c)) r.from.seed = *v;
     },
     true},
    {"image_sha256", K::Text, [](const Row& r) { return Cell(r.from.image_sha256); },
     [](Row& r, const Cell& c) { r.from.image_sha256 = std::get<std::string>(c); }},
    {"simulator", K::Text, [](const Row& r) { return Cell(r.from.simulator); },
     [](Row& r, const Cell& c) { r.from.simulator = std::get<std::string>(c); }},
    {"partial", K::Flag, [](const Row& r) { return Cell(r.from.partial); },
     [](Row& r, const Cell& c) { r.from.partial = std::get<bool>(c); }},
};

}  // namespace

std::span<const Column> columns() { return kColumns; }

}  // namespace orvex::sweep
