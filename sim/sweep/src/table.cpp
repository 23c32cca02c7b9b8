/*
 * Writes sweep rows as CSV or JSON and reads the CSV back. Both writers ask each entry of
 * columns() for a typed cell and turn it into text or a JSON value. read_csv goes the other way:
 * the column's kind chooses the parser, and its setter fills a fresh Row. It works line by line
 * and hands over each finished row, so it need not hold the whole table. Text that does not fit
 * raises a TableError that names the input and, past the empty case, the line.
 */
#include "orvex/sweep/table.hpp"

#include <charconv>
#include <cmath>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "orvex/sweep/summary.hpp"

namespace orvex::sweep {

// Without a precision, to_chars writes the shortest text that reads back as the same double,
// whatever the locale. Zero and sizes from 1e-4 to below 1e15 stay plain, so 0.0001 is kept while
// 1e15 becomes 1e+15. Within these limits the text is far shorter than buf.
std::string real_text(double v) {
    char buf[400];
    const double a = std::abs(v);
    const auto format = a == 0 || (a >= 1e-4 && a < 1e15) ? std::chars_format::fixed
                                                          : std::chars_format::scientific;
    const auto r = std::to_chars(buf, buf + sizeof buf, v, format);
    return std::string(buf, r.ptr);
}

namespace {

std::string csv_cell(const Cell& c) {
    if (const auto* i = std::get_if<std::int64_t>(&c)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&c)) return real_text(*d);
    if (const auto* b = std::get_if<bool>(&c)) return *b ? "1" : "0";
    if (const auto* s = std::get_if<std::string>(&c)) {
        // Quotes are added only where a comma, quote or line break would change how the cell is
        // read: a,"b" becomes "a,""b""".
        if (s->find_first_of(",\"\n\r") == std::string::npos) return *s;
        std::string q = "\"";
        for (const char ch : *s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        return q + "\"";
    }
    // An empty cell puts nothing between the commas, the same as an empty string; may_be_empty
    // tells the reader whether to accept that.
    return "";
}

// One CSV line into its cells (RFC 4180 quoting); false on an unclosed quote.
bool split_line(const std::string& line, std::vector<std::string>& cells) {
    // Starts with one cell, and each comma outside quotes adds another. An empty line thus has one
    // cell, and a line ending in a comma has an empty last one.
    cells.assign(1, "");
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one, and ++i steps over the second. This
            // test must come before the one for a closing quote, or the first of the pair would
            // end the quoting.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
                cells.back() += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                cells.back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return !quoted;
}

// from_chars stops without an error at the first character it cannot use, so the end pointer is
// compared too: 12ms is refused. Empty text, a leading space or plus sign and a number out of
// range fail as well.
template <class T>
bool whole(const std::string& s, T& v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A missing span becomes null, so the key is still present in the output.
nlohmann::ordered_json span_json(const std::optional<Span>& s) {
    if (!s) return nullptr;
    return {{"from_hz", s->lo},
            {"to_hz", s->hi},
            {"frequencies", s->points},
            {"elsewhere", s->elsewhere}};
}

nlohmann::ordered_json worst_json(const std::optional<Worst>& w) {
    if (!w) return nullptr;
    return {{"error", w->error},
            {"index", w->first.index},
            {"signal", w->first.signal},
            {"true_hz", w->first.true_hz},
            {"inputs_with_it", w->count}};
}

nlohmann::ordered_json summary_json(const Summary& s) {
    // ordered_json keeps keys in the order they are added, so this list sets their order in the
    // output.
    nlohmann::ordered_json j = {{"inputs", s.inputs},
                                {"measured", s.measured},
                                {"overflow", s.overflowed},
                                {"no_reading", s.no_reading},
                                {"failed", s.failed},
                                {"widths_checked", s.widths_checked},
                                {"widths_as_model", s.widths_as_model},
                                {"changing", s.changing}};
    // Made an array at once, so that no groups give [] and not null.
    nlohmann::ordered_json groups = nlohmann::ordered_json::array();
    for (const Group& g : s.groups)
        groups.push_back({{"group", g.name},
                          {"inputs", g.inputs},
                          {"no_overflow", span_json(g.no_overflow)},
                          {"within_1pct", span_json(g.within_1pct)},
                          {"within_0_1pct", span_json(g.within_01pct)}});
    j["groups"] = std::move(groups);
    j["worst_freq_error"] = worst_json(s.worst_freq);
    j["worst_period_error"] = worst_json(s.worst_period);
    return j;
}

// The column names, comma-separated.
std::string header_line() {
    std::string h;
    for (const Column& c : columns()) {
        if (!h.empty()) h += ',';
        h.append(c.name);
    }
    return h;
}

}  // namespace

void write_csv(std::ostream& out, const std::vector<Row>& rows) {
    const auto cols = columns();
    out << header_line() << '\n';
    for (const Row& r : rows) {
        for (std::size_t i = 0; i < cols.size(); ++i)
            out << (i ? "," : "") << csv_cell(cols[i].get(r));
        out << '\n';
    }
}

namespace {

// The next line of `in` without its end, at most `most` bytes; false at the end of the text.
// Throws `too_long()` for a longer line, read no further than that.
template <class TooLong>
bool bounded_line(std::istream& in, std::string& line, std::size_t most, TooLong too_long) {
    line.clear();
    // Reads the buffer one character at a time, so an endless line is given up at the limit and
    // never stored whole. The stream's own eof and fail flags are not set this way.
    std::streambuf& buf = *in.rdbuf();
    for (;;) {
        const int c = buf.sbumpc();
        // A last line without a line break still counts when it has text.
        if (c == std::char_traits<char>::eof()) return !line.empty();
        if (c == '\n') return true;
        // Comes after the tests for the end of the line, so a line of exactly `most` bytes passes
        // and one more byte throws.
        if (line.size() == most) throw too_long();
        line.push_back(static_cast<char>(c));
    }
}

}  // namespace

// Rows go to take as they are read: when a later line throws, the earlier rows have already been
// handed over.
void read_csv(std::istream& in, const std::string& name, const std::function<void(Row&&)>& take) {
    const auto cols = columns();
    const std::string header = header_line();
    std::string line;
    std::vector<std::string> cells;
    // Line number for the messages. The continue statements below still reach ++n, so the header
    // and blank lines are counted.
    std::size_t n = 1;
    const auto where = [&] { return name + " line " + std::to_string(n); };
    const auto too_long = [&] {
        return TableError(where() + ": longer than " + std::to_string(kMaxLine) +
                          " bytes: not a sweep's CSV");
    };
    for (; bounded_line(in, line, kMaxLine, too_long); ++n) {
        // Accepts CRLF line ends; otherwise the header would not match and the last cell would
        // keep a stray character.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (n == 1) {
            if (line != header)
                throw TableError(where() +
                                 ": not the header of a sweep's CSV (orvex-sim sweep --csv) of "
                                 "this orvex-sim; expected '" +
                                 header.substr(0, 40) + "...'");
            continue;
        }
        if (line.empty()) continue;
        if (!split_line(line, cells)) throw TableError(where() + ": a quote is not closed");
        if (cells.size() != cols.size())
            throw TableError(where() + ": " + std::to_string(cells.size()) + " cells, expected " +
                             std::to_string(cols.size()));
        Row r;
        for (std::size_t i = 0; i < cols.size(); ++i) {
            const Column& col = cols[i];
            const std::string& t = cells[i];
            // The text of such a cell is not looked at, so editing freq_error in a file changes
            // nothing in the row.
            if (!col.set) continue;  // computed from the others
            if (t.empty()) {
                // The setter is not called, so the field keeps the value a new Row has.
                if (col.may_be_empty) continue;
                throw TableError(where() + ": column '" + std::string(col.name) + "' is empty");
            }
            Cell c;
            bool ok = true;
            switch (col.kind) {
            case Column::Kind::Int: {
                std::int64_t v = 0;
                ok = whole(t, v);
                c = v;
                break;
            }
            case Column::Kind::Real: {
                double v = 0;
                // from_chars also reads inf and nan as doubles, hence the second test.
                ok = whole(t, v) && std::isfinite(v);
                c = v;
                break;
            }
            case Column::Kind::Flag:
                ok = t == "0" || t == "1";
                c = t == "1";
                break;
            case Column::Kind::Decimal: {
                std::int64_t a = 0, b = 0;
                const auto dot = t.find('.');
                // 49.9 passes, while 49, 49. and .9 do not. The reported_hz setter splits the text
                // at the dot again and relies on this check.
                ok = dot != std::string::npos && whole(t.substr(0, dot), a) &&
                     whole(t.substr(dot + 1), b);
                c = t;
                break;
            }
            case Column::Kind::Text: c = t; break;
            }
            if (!ok)
                throw TableError(where() + ": column '" + std::string(col.name) + "': '" +
                                 t.substr(0, 60) + (t.size() > 60 ? "..." : "") +
                                 "' is not a value of this column");
            col.set(r, c);
        }
        take(std::move(r));
    }
    // n moves on after each line, so 1 here means that not even a header was read.
    if (n == 1) throw TableError(name + ": is empty, not a sweep's CSV (orvex-sim sweep --csv)");
}

// Collects the rows for callers that want the whole table; after a TableError none are returned.
std::vector<Row> read_csv(std::istream& in, const std::string& name) {
    std::vector<Row> rows;
    read_csv(in, name, [&rows](Row&& r) { rows.push_back(std::move(r)); });
    return rows;
}

void write_json(std::ostream& out, const std::string& grid, const std::vector<Row>& rows,
                const Summary& summary) {
    using nlohmann::ordered_json;
    ordered_json doc;
    doc["grid"] = grid;
    if (!rows.empty()) {
        // The first row speaks for the whole table here. With no rows the provenance key is left
        // out.
        const Provenance& p = rows.front().from;
        doc["provenance"] = {{"grid", p.grid},
                             {"seed", p.seed.empty() ? ordered_json() : ordered_json(p.seed)},
                             {"seconds", rows.front().seconds},
                             {"image_sha256", p.image_sha256},
                             {"simulator", p.simulator},
                             {"partial", p.partial}};
    }
    ordered_json list = ordered_json::array();
    const auto cols = columns();
    for (const Row& r : rows) {
        ordered_json o;
        for (const Column& col : cols) {
            const Cell c = col.get(r);
            // Decimal text is turned into a JSON number below, so 49.9 appears without quotes,
            // while a Text column stays a string.
            ordered_json v;  // null when empty
            if (const auto* i = std::get_if<std::int64_t>(&c))
                v = *i;
            else if (const auto* d = std::get_if<double>(&c))
                v = *d;
            else if (const auto* b = std::get_if<bool>(&c))
                v = *b;
            else if (const auto* s = std::get_if<std::string>(&c))
                v = col.kind == Column::Kind::Decimal
                        ? ordered_json(std::strtod(s->c_str(), nullptr))
                        : ordered_json(*s);
            o[std::string(col.name)] = v;
        }
        list.push_back(std::move(o));
    }
    doc["rows"] = std::move(list);
    doc["summary"] = summary_json(summary);
    // Indents by one space per level. A double that is not finite comes out as null, since JSON
    // has no text for it.
    out << doc.dump(1) << '\n';
}

}  // namespace orvex::sweep
