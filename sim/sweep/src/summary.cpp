/*
 * Reduces the rows of a sweep to counts, frequency ranges and worst errors, and prints them as
 * text. summarise sorts the rows into groups by duty, with pulses apart, and asks for each group
 * which unbroken run of tested frequencies passes three tests of growing strictness. It holds
 * pointers into the caller's rows while it works, but copies the rows it keeps as worst cases.
 * print_summary needs nothing but the finished summary and the grid's text.
 */
#include "orvex/sweep/summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>

namespace orvex::sweep {

namespace {

// The sign is kept: -0.0123 gives "-1.23 %".
std::string pct_text(double relative) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+.3g %%", relative * 100);
    return buf;
}

// The longest run of neighbouring frequencies at which every row passes `test`.
std::optional<Span> longest(const std::vector<const Row*>& rows,
                            const std::function<bool(const Row&)>& test) {
    // The map sorts the frequencies, so walking it visits neighbours in turn; rows at the same
    // frequency are merged, and one failing row fails them all.
    std::map<double, bool> at;  // frequency -> all its rows pass
    for (const Row* r : rows) {
        const auto [it, fresh] = at.try_emplace(r->true_hz, true);
        it->second = it->second && test(*r);
    }
    std::optional<Span> best;
    std::size_t passing = 0;
    std::optional<Span> run;
    const auto close = [&] {
        // A strict comparison keeps the lower range when two are equally long.
        if (run && (!best || run->points > best->points)) best = run;
        run.reset();
    };
    for (const auto& [hz, ok] : at) {
        if (!ok) {
            close();
            continue;
        }
        ++passing;
        if (!run) run = Span{hz, hz, 0, 0};
        run->hi = hz;
        ++run->points;
    }
    close();
    // Passing at 10, 20, 50, 60 and 70 Hz but not at 30 gives 50 .. 70 with 3 points and 2
    // elsewhere.
    if (best) best->elsewhere = passing - best->points;
    return best;
}

std::optional<Worst> worst(const std::vector<Row>& rows,
                           std::optional<double> (Row::*error)() const) {
    std::optional<Worst> w;
    for (const Row& r : rows) {
        const auto e = (r.*error)();
        if (!e) continue;
        // Compares magnitudes, so -1 % and +1 % tie; the small tolerance absorbs rounding.
        const bool same = w && std::abs(std::abs(*e) - std::abs(w->error)) <= 1e-12 * std::abs(*e);
        if (same) {
            ++w->count;
            // Among ties the row with the lowest frequency stands for the rest.
            if (r.true_hz < w->first.true_hz) w->first = r;
        } else if (!w || std::abs(*e) > std::abs(w->error)) {
            w = Worst{*e, 1, r};
        }
    }
    return w;
}

std::string duty_name(double pct) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "duty %.4g %%", pct);
    return buf;
}

}  // namespace

std::string span_text(const std::optional<Span>& s) {
    if (!s) return "none";
    std::string t =
        s->points == 1 ? human_hz(s->lo) + " only" : human_hz(s->lo) + " .. " + human_hz(s->hi);
    if (s->elsewhere) t += " (+" + std::to_string(s->elsewhere) + ")";
    return t;
}

Summary summarise(const std::vector<Row>& rows) {
    Summary s;
    s.inputs = rows.size();
    std::map<std::string, std::vector<const Row*>> by_group;
    std::vector<std::string> order;
    std::vector<const Row*> all;
    for (const Row& r : rows) {
        // The last row's length stands for the whole sweep.
        s.seconds = r.seconds;
        if (r.status != "ok") ++s.failed;
        if (r.measured())
            ++s.measured;
        else if (r.reading)
            ++s.overflowed;
        else
            ++s.no_reading;
        // The verdict is empty for jittered or unmeasured rows, which therefore count in neither
        // number.
        if (const auto ok = r.widths_as_model()) ++s.widths_checked, s.widths_as_model += *ok;
        s.changing += r.distinct > 1;
        // The rounded name is the key, so duties that agree to four digits share a group.
        const std::string g = r.pulses() ? "pulses" : duty_name(r.duty_pct);
        if (!by_group.count(g)) order.push_back(g);
        by_group[g].push_back(&r);
        all.push_back(&r);
    }
    // Duties in increasing order, pulses after them.
    std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
        const Row& ra = *by_group[a].front();
        const Row& rb = *by_group[b].front();
        // If one side is pulses, the other comes first: true when b is the pulses row.
        if (ra.pulses() != rb.pulses()) return rb.pulses();
        return ra.duty_pct < rb.duty_pct;
    });
    // Added after the sort, so it stays last; with a single group it would repeat that one.
    if (order.size() > 1) order.push_back("all"), by_group["all"] = all;
    const auto within = [](double tol) {
        // measured() is tested first because freq_error is empty without it. The tolerance is
        // relative, so 0.01 at 50 Hz allows about 49.5 to 50.5.
        return [tol](const Row& r) { return r.measured() && std::abs(*r.freq_error()) <= tol; };
    };
    for (const std::string& g : order) {
        const auto& members = by_group[g];
        s.groups.push_back({g, members.size(),
                            longest(members, [](const Row& r) { return r.measured(); }),
                            longest(members, within(0.01)), longest(members, within(0.001))});
    }
    s.worst_freq = worst(rows, &Row::freq_error);
    s.worst_period = worst(rows, &Row::period_error);
    return s;
}

std::string count(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

void print_summary(std::ostream& out, const std::string& grid, const Summary& s) {
    char line[256];
    std::snprintf(line, sizeof line, " of %.4g s: ", s.seconds);
    out << count(s.inputs, "input") << line << grid << '\n';
    out << "readings: " << s.measured << " measured, " << s.overflowed << " overflow, "
        << s.no_reading << " without a reading after the first report, " << count(s.failed, "run")
        << " failed\n\n";
    std::snprintf(line, sizeof line, "%-11s %-22s %-28s %s\n", "input", "no overflow",
                  "reading within 1 %", "within 0.1 %");
    out << line;
    bool elsewhere = false;
    for (const Group& g : s.groups) {
        std::snprintf(line, sizeof line, "%-11s %-22s %-28s %s\n", g.name.c_str(),
                      span_text(g.no_overflow).c_str(), span_text(g.within_1pct).c_str(),
                      span_text(g.within_01pct).c_str());
        out << line;
        // An empty span has nothing elsewhere; the legend below is printed if some cell shows a
        // (+N).
        for (const auto* span : {&g.no_overflow, &g.within_1pct, &g.within_01pct})
            elsewhere |= *span && (*span)->elsewhere > 0;
    }
    if (elsewhere) out << "(+N): N more frequencies pass outside the longest range shown\n";
    out << '\n';
    const auto tell = [&](const char* what, const std::optional<Worst>& w, bool period) {
        out << what;
        if (!w) {
            out << "no measured input\n";
            return;
        }
        // A Worst comes from a row with an error value, which needs a measured reading, so reading
        // can be dereferenced below.
        const Row& r = w->first;
        char truth[64], shown[64];
        if (period) {
            std::snprintf(truth, sizeof truth, "%.4g ms", r.true_period_ms());
            std::snprintf(shown, sizeof shown, "%lld ms",
                          static_cast<long long>(r.reading->period_ms));
        } else {
            std::snprintf(truth, sizeof truth, "%s", human_hz(r.true_hz).c_str());
            std::snprintf(shown, sizeof shown, "%s Hz", r.reading->hz_text().c_str());
        }
        out << pct_text(w->error) << " at " << r.signal << " (true " << truth << ", reported "
            << shown << ")";
        if (w->count > 1) out << "; " << w->count << " inputs share it";
        out << '\n';
    };
    tell("worst frequency error: ", s.worst_freq, false);
    tell("worst period error:    ", s.worst_period, true);
    if (s.widths_checked)
        out << "latched widths as the board model implies: " << s.widths_as_model << " of "
            << s.widths_checked << " measured inputs\n";
    out << "readings that changed after the first report: " << s.changing << " of "
        << count(s.inputs, "input") << '\n';
}

}  // namespace orvex::sweep
