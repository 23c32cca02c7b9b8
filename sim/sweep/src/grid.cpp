/*
 * Turns the grid options into a numbered list of inputs and back into text. make_grid checks the
 * options, expands the frequencies, duty cycles and pulse pairs, and passes each signal's text
 * through parse_signal, so that a bad combination fails before anything runs. Frequencies stay
 * exact ratios while they are compared and written into signals, and become doubles only for
 * logarithms, row values and messages. grid_spec writes the options in one line and
 * parse_grid_spec reads it back, which lets a merge rebuild the same list; the index of an input
 * is its place in that list, so the order of generation has to stay stable. parse_shard and select
 * pick a slice without renumbering it.
 */
#include "orvex/sweep/grid.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace orvex::sweep {

namespace {

using u128 = PeriodicSource::u128;

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// `text` cut at every `sep`; an empty item is an error naming `option`.
std::vector<std::string_view> items(std::string_view text, char sep, const std::string& option,
                                    const char* example) {
    // The views returned point into `text`, which has to outlive them.
    std::vector<std::string_view> out;
    for (std::size_t from = 0;;) {
        const auto at = text.find(sep, from);
        // When no separator is left, `at` is npos and substr stops at the end of the text. For
        // "1,25," the third round finds an empty item, reported as item 3; an empty text fails as
        // item 1.
        const std::string_view item = text.substr(from, at - from);
        if (item.empty())
            throw GridError(option + " " + quoted(text) + ": item " +
                            std::to_string(out.size() + 1) + " is empty; give a list such as " +
                            example);
        out.push_back(item);
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

// Rounds to a double, so it serves for logarithms, row values and messages; comparisons use less()
// instead.
double value(Ratio r) { return static_cast<double>(r.num) / static_cast<double>(r.den); }

// The standard library's to_string has no 128-bit overload. The loop runs at least once, so that 0
// gives "0".
std::string u128_text(u128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v);
    return s;
}

// The exact decimal of a ratio that came from a decimal (its denominator has no prime factor
// but 2 and 5): "0.5", "100000", "12.3457".
std::string decimal(Ratio r) {
    // Looks for the smallest power of ten that the denominator divides. For 1/20 that is 100, with
    // two places: the scaled value is 5, padded to "05", and the result is "0.05". A denominator
    // with another prime factor, such as 3, divides no power of ten, so it must not come here.
    u128 pow = 1;
    unsigned places = 0;
    while (pow % r.den != 0) pow *= 10, ++places;
    const u128 scaled = static_cast<u128>(r.num) * (pow / r.den);
    std::string frac = places ? u128_text(scaled % pow) : "";
    // Puts back the leading zeros that the number lost as an integer; the remainder is below the
    // power of ten, so it never has more digits than there are places.
    frac.insert(0, places - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return u128_text(scaled / pow) + (frac.empty() ? "" : "." + frac);
}

// A frequency option's value in Hz; errors name the option and its whole value.
Ratio frequency(std::string_view text, const std::string& option, std::string_view whole) {
    Ratio f;
    try {
        f = parse_frequency(text);
    } catch (const SignalError& e) {
        throw GridError(option + " " + quoted(whole) + ": " + e.what());
    }
    // Multiplied out in 128 bits rather than divided, so there is no rounding at the limit:
    // exactly 20 MHz passes and anything above it fails.
    if (static_cast<u128>(f.num) > static_cast<u128>(kBusHz) * f.den)
        throw GridError(option + " " + quoted(whole) + ": " + std::string(text) +
                        " is above the 20 MHz bus clock, the fastest the board can sample its "
                        "input; use 20MHz or less");
    return f;
}

bool less(Ratio a, Ratio b) {
    // Compares by cross-multiplying, which is exact; it relies on both denominators being
    // positive.
    return static_cast<u128>(a.num) * b.den < static_cast<u128>(b.num) * a.den;
}

// `v` Hz to `digits` significant digits, in plain decimal notation.
std::string rounded(double v, int digits) {
    // 1234.567 to six digits has its first digit in the thousands, so 6 - 1 - 3 = 2 places remain,
    // giving "1234.57". From a million up no places are left and the whole part is kept in full.
    // The value must be above 0 for the logarithm.
    const int places = std::max(0, digits - 1 - static_cast<int>(std::floor(std::log10(v))));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", places, v);
    std::string s = buf;
    // Zeros are cut only behind a decimal point; otherwise "1000" would shrink to "1".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

// --freq FROM:TO:N: N log-spaced frequencies, the ends exact, the rest to six significant
// digits (more where six would make two of them equal).
std::vector<Ratio> log_range(const std::string& text) {
    const std::string option = "--freq";
    const auto parts = items(text, ':', option, "0.5Hz:100kHz:60");
    if (parts.size() != 3)
        throw GridError(option + " " + quoted(text) + ": expected FROM:TO:N, e.g. 0.5Hz:100kHz:60");
    std::size_t n = 0;
    // from_chars takes no spaces or plus sign and stops at the first character that does not
    // belong, so the check of `end` rejects "60x"; a number too large for the type comes back as
    // an error code.
    const auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), n);
    if (ec != std::errc() || end != parts[2].data() + parts[2].size())
        throw GridError(option + " " + quoted(text) + ": N " + quoted(parts[2]) +
                        " must be a whole number of frequencies, e.g. 60");
    if (n == 0)
        throw GridError(option + " " + quoted(text) +
                        ": N = 0 gives no frequencies; use 1 or more");
    if (n > 100'000) throw GridError(option + " " + quoted(text) + ": N is at most 100000");
    const Ratio from = frequency(parts[0], option, text), to = frequency(parts[1], option, text);
    if (less(to, from))
        throw GridError(option + " " + quoted(text) + ": TO (" + std::string(parts[1]) +
                        ") is below FROM (" + std::string(parts[0]) +
                        "); write the lower frequency first");
    // TO below FROM is already ruled out, so "not less" means equal, also when written
    // differently, as 1000Hz and 1kHz.
    const bool same = !less(from, to);
    if (same && n > 1)
        throw GridError(option + " " + quoted(text) +
                        ": the range is empty (FROM equals TO) but N is " + std::to_string(n) +
                        "; give two different frequencies, or N = 1");
    if (!same && n == 1)
        throw GridError(option + " " + quoted(text) +
                        ": one frequency cannot span a range; use N of 2 "
                        "or more, or --freq-list");
    if (n == 1) return {from};
    const double lo = std::log(value(from)), hi = std::log(value(to));
    // Starts with six digits and adds one only when neighbours collide, so the signals stay as
    // short as the range allows.
    for (int digits = 6; digits <= 15; ++digits) {
        std::vector<Ratio> out{from};
        try {
            // Covers the points between the ends, which are added exactly as given. For
            // 1Hz:100Hz:3 the one middle point is exp(log(100) / 2), which is 10 Hz.
            for (std::size_t i = 1; i + 1 < n; ++i) {
                const double v =
                    std::exp(lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1));
                // The value goes through its own rounded text, so the ratio kept is that short
                // decimal and not the nearest double.
                out.push_back(parse_frequency(rounded(v, digits) + "Hz"));
            }
        } catch (const SignalError& e) {
            throw GridError(option + " " + quoted(text) + ": " + e.what());
        }
        out.push_back(to);
        bool increasing = true;
        // Strictly increasing also means no duplicates, and the check includes the given ends,
        // which a rounded neighbour might reach or pass.
        for (std::size_t i = 1; i < out.size(); ++i) increasing &= less(out[i - 1], out[i]);
        if (increasing) return out;
    }
    throw GridError(option + " " + quoted(text) + ": " + std::to_string(n) +
                    " frequencies do not fit between FROM and TO; use fewer");
}

struct Duty {
    std::string text;  // as given, without '%'
    double pct;
};

std::vector<Duty> duties(const std::string& text) {
    std::vector<Duty> out;
    for (std::string_view item : items(text, ',', "--duty", "1,25,50,99")) {
        // Keeps the item with its '%' for the message, since `item` is cut on the next line.
        const std::string whole(item);
        if (item.back() == '%') item.remove_suffix(1);
        // Only digits and at most one point are let through, because strtod would also accept
        // signs, exponents, "inf" and "nan".
        const bool plain = !item.empty() && std::count(item.begin(), item.end(), '.') <= 1 &&
                           std::all_of(item.begin(), item.end(), [](char c) {
                               return c == '.' || std::isdigit(static_cast<unsigned char>(c));
                           });
        // A lone "." gets through the check above, but strtod makes it 0, which the range test
        // then refuses.
        const double pct = plain ? std::strtod(std::string(item).c_str(), nullptr) : -1;
        if (!plain || !(pct > 0 && pct < 100))
            throw GridError("--duty " + quoted(text) + ": " + quoted(whole) +
                            " is no duty cycle: a percentage strictly between 0 and 100, e.g. 25");
        out.push_back({std::string(item), pct});
    }
    return out;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : sep) + x;
    return s;
}

}  // namespace

std::string human_hz(double hz) {
    const bool kilo = hz >= 1000, mega = hz >= 1e6;
    const double v = mega ? hz / 1e6 : kilo ? hz / 1e3 : hz;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g %s", v, mega ? "MHz" : kilo ? "kHz" : "Hz");
    return buf;
}

Grid make_grid(const GridOptions& o) {
    if (!o.freq.empty() && !o.freq_list.empty())
        throw GridError("--freq and --freq-list both given; use one of them");
    // With no inputs named, the default frequencies are used; --duty alone still counts as that
    // case. Pulse pairs on their own bring no square waves, while pairs together with frequencies
    // give both.
    const bool default_freq = o.freq.empty() && o.freq_list.empty() && o.pulses.empty();
    const bool square = default_freq || !o.freq.empty() || !o.freq_list.empty();
    if (!square && !o.duty.empty())
        throw GridError("--duty " + quoted(o.duty) +
                        " without --freq or --freq-list: pulse pairs set their own duty cycle");

    // Jitter, the same for every input.
    std::string jitter_opt;
    double jitter_pct = 0;
    if (!o.jitter.empty()) {
        std::string_view j = o.jitter;
        if (j.back() == '%') j.remove_suffix(1);
        const bool plain = !j.empty() && std::all_of(j.begin(), j.end(), [](char c) {
            return c == '.' || std::isdigit(static_cast<unsigned char>(c));
        }) && std::count(j.begin(), j.end(), '.') <= 1;
        // Text that is not a plain number skips strtod and is refused below. A jitter of 0 is
        // valid and leaves the signals without a jitter part.
        jitter_pct = plain ? std::strtod(std::string(j).c_str(), nullptr) : -1;
        if (!plain || jitter_pct >= 50)
            throw GridError("--jitter " + quoted(o.jitter) +
                            ": expected a percentage of the period below 50, e.g. 0.5");
        // "0.5%" without a seed becomes ",jitter=0.5,seed=1", which is appended to each signal.
        if (jitter_pct > 0)
            jitter_opt = ",jitter=" + std::string(j) + ",seed=" + (o.seed.empty() ? "1" : o.seed);
    }
    // The seed is checked after it went into the text above, but before any signal is built from
    // that text.
    if (!o.seed.empty()) {
        if (o.jitter.empty())
            throw GridError("--seed " + quoted(o.seed) +
                            " without --jitter: the seed only chooses the jitter");
        if (o.seed.size() > 15 || !std::all_of(o.seed.begin(), o.seed.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            throw GridError("--seed " + quoted(o.seed) +
                            ": expected a whole number of at most 15 digits");
    }

    Grid grid;
    std::vector<std::string> told;
    const auto too_many = [] {
        return GridError("the grid has more than " + std::to_string(kMaxInputs) +
                         " inputs, the most a sweep runs; split it into several sweeps");
    };
    // The one way into the grid, for square waves and pulse pairs alike: it numbers the input,
    // adds the jitter and parses the signal.
    auto add = [&](std::string signal, bool pulses, double hz, double duty_pct, double high_s,
                   double low_s) {
        Input in;
        // The place in the whole grid. select() copies it unchanged, so a shard's rows keep the
        // numbers by which the merge joins them.
        in.index = grid.inputs.size();
        in.signal = std::move(signal) + jitter_opt;
        in.pulses = pulses;
        in.hz = hz;
        in.high_s = high_s;
        in.low_s = low_s;
        in.duty_pct = duty_pct;
        in.jitter_pct = jitter_pct;
        try {
            in.source = parse_signal(in.signal);
        } catch (const SignalError& e) {
            throw GridError(std::string("the grid's input ") + e.what());
        }
        // Checked before the input is added, so the grid never grows beyond kMaxInputs.
        if (grid.inputs.size() == kMaxInputs) throw too_many();
        grid.inputs.push_back(std::move(in));
    };

    if (square) {
        std::vector<Ratio> freqs;
        if (!o.freq_list.empty()) {
            for (const std::string_view f :
                 items(o.freq_list, ',', "--freq-list", "1Hz,125Hz,10kHz"))
                freqs.push_back(frequency(f, "--freq-list", o.freq_list));
            told.push_back(std::to_string(freqs.size()) +
                           (freqs.size() == 1 ? " frequency" : " frequencies") + " (listed)");
        } else {
            const std::string range = o.freq.empty() ? kDefaultFreq : o.freq;
            freqs = log_range(range);
            told.push_back(std::to_string(freqs.size()) + " frequencies from " +
                           human_hz(value(freqs.front())) + " to " + human_hz(value(freqs.back())) +
                           " (log-spaced)");
        }
        const auto ds = duties(o.duty.empty() ? kDefaultDuty : o.duty);
        std::vector<std::string> names;
        for (const Duty& d : ds) names.push_back(d.text);
        told.back() += " at duty " + join(names, ", ") + " %";
        // The product is known already, so a grid that is too large is refused before its signals
        // are built.
        if (freqs.size() * ds.size() > kMaxInputs) throw too_many();
        // The duty is the outer loop: with 40 frequencies, indexes 0 to 39 have the first duty and
        // 40 to 79 the second. Changing the order would renumber the inputs and break merging with
        // CSVs already written.
        for (const Duty& d : ds)
            for (const Ratio f : freqs) {
                // 1 kHz at 25 % has a period of 1 ms, split into 0.25 ms high and 0.75 ms low.
                const double hz = value(f), period = 1 / hz;
                add("square:" + decimal(f) + "Hz,duty=" + d.text, false, hz, d.pct,
                    period * d.pct / 100, period * (100 - d.pct) / 100);
            }
    }

    std::size_t pairs = 0;
    for (const std::string& list : o.pulses)
        for (const std::string_view pair :
             items(list, ';', "--pulses-list", "'640us,1280us;4ms,4ms'")) {
            const auto hl = items(pair, ',', "--pulses-list", "'640us,1280us;4ms,4ms'");
            if (hl.size() != 2)
                throw GridError("--pulses-list " + quoted(list) + ": " + quoted(pair) +
                                " is not one HIGH,LOW pair; separate pairs with ';', e.g. "
                                "'640us,1280us;4ms,4ms'");
            Picos high = 0, low = 0;
            try {
                high = parse_duration(hl[0]);
                low = parse_duration(hl[1]);
            } catch (const SignalError& e) {
                throw GridError("--pulses-list " + quoted(list) + ": " + e.what());
            }
            if (high == 0 || low == 0)
                throw GridError("--pulses-list " + quoted(list) + ": both durations of " +
                                quoted(pair) + " must be above 0");
            // Asks in whole numbers whether the period is shorter than a bus clock: 49 ns is 49000
            // ps, times 20 million is 9.8e11, below 1e12 and refused, while 50 ns gives exactly
            // 1e12 and passes.
            if (static_cast<u128>(high + low) * kBusHz < kPicosPerSecond)
                throw GridError(
                    "--pulses-list " + quoted(list) + ": " + quoted(pair) +
                    " repeats faster than the 20 MHz bus clock, the fastest the board can "
                    "sample its input; make the period 50ns or more");
            // "640us,1280us" has a period of 1.92 ms, so about 520.8 Hz at a duty of 33.3 %.
            const double h = static_cast<double>(high) / 1e12, l = static_cast<double>(low) / 1e12;
            add("pulses:" + std::string(pair), true, 1 / (h + l), 100 * h / (h + l), h, l);
            ++pairs;
        }
    if (pairs)
        told.push_back(std::to_string(pairs) + (pairs == 1 ? " pulse pair" : " pulse pairs"));
    if (jitter_pct > 0)
        told.push_back("jitter " + rounded(jitter_pct, 6) + " % (seed " +
                       (o.seed.empty() ? "1" : o.seed) + ")");
    grid.description = join(told, "; ");
    return grid;
}

// Writes the defaults out in full, so that the text still describes the same grid if they change.
// The seed is not part of it; it travels in its own field of the row's provenance.
std::string grid_spec(const GridOptions& o) {
    std::string spec;
    const auto add = [&spec](const char* option, const std::string& value) {
        spec += (spec.empty() ? "" : " ") + std::string(option) + " " + value;
    };
    // Has to agree with the choice of square waves in make_grid, or the text would describe
    // another grid than the one that ran.
    const bool square = !o.freq_list.empty() || !o.freq.empty() || o.pulses.empty();
    if (!o.freq_list.empty())
        add("--freq-list", o.freq_list);
    else if (square)
        add("--freq", o.freq.empty() ? kDefaultFreq : o.freq);
    if (square) add("--duty", o.duty.empty() ? kDefaultDuty : o.duty);
    for (const std::string& p : o.pulses) add("--pulses-list", p);
    if (!o.jitter.empty()) add("--jitter", o.jitter);
    return spec;
}

GridOptions parse_grid_spec(std::string_view spec, std::string seed) {
    GridOptions o;
    o.seed = std::move(seed);
    // Builds the error for the caller to throw, and quotes at most 200 characters of the text,
    // which may come from a damaged file.
    const auto bad = [&](const std::string& what) {
        return GridError("grid '" + std::string(spec.substr(0, 200)) + "': " + what +
                         "; it is not the grid of orvex-sim sweep");
    };
    std::vector<std::string_view> words;
    // Cuts at each single space, so a value may hold none. The loop runs up to and including the
    // end, so a trailing space gives an empty last word and an empty text gives one empty word,
    // which the checks below refuse.
    for (std::size_t from = 0; from <= spec.size();) {
        const auto at = std::min(spec.find(' ', from), spec.size());
        words.push_back(spec.substr(from, at - from));
        from = at + 1;
    }
    if (words.size() % 2 != 0) throw bad("an option without its value");
    for (std::size_t i = 0; i < words.size(); i += 2) {
        const std::string_view option = words[i];
        const std::string value(words[i + 1]);
        if (value.empty()) throw bad(std::string(option) + " without its value");
        // Null for --pulses-list as well as for an unknown option, so the first has to be tested
        // before the null check. It may repeat, while the other options may appear only once.
        std::string* field = option == "--freq"        ? &o.freq
                             : option == "--freq-list" ? &o.freq_list
                             : option == "--duty"      ? &o.duty
                             : option == "--jitter"    ? &o.jitter
                                                       : nullptr;
        if (option == "--pulses-list")
            o.pulses.push_back(value);
        else if (!field)
            throw bad("'" + std::string(option.substr(0, 40)) + "' is no grid option");
        else if (!field->empty())
            throw bad(std::string(option) + " twice");
        else
            *field = value;
    }
    return o;
}

Shard parse_shard(std::string_view text) {
    const auto slash = text.find('/');
    Shard s{0, 0};
    // The whole piece must be a number: "2/", "/4" and "2/4x" are all refused.
    auto number = [](std::string_view t, std::size_t& v) {
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        return !t.empty() && ec == std::errc() && end == t.data() + t.size();
    };
    if (slash == std::string_view::npos || !number(text.substr(0, slash), s.k) ||
        !number(text.substr(slash + 1), s.n))
        throw GridError("--shard " + quoted(text) +
                        ": expected K/N, the K-th of N slices, e.g. 2/4");
    // Comes before the check of K, whose message would otherwise offer a range from 1 to 0.
    if (s.n == 0) throw GridError("--shard " + quoted(text) + ": N must be 1 or more");
    if (s.k < 1 || s.k > s.n)
        throw GridError("--shard " + quoted(text) +
                        ": K is out of range; it counts from 1 to N (here 1 to " +
                        std::to_string(s.n) + ")");
    return s;
}

std::vector<Input> select(const Grid& grid, Shard shard) {
    std::vector<Input> out;
    // Takes each N-th input rather than a block, so that each shard gets a mix of low and high
    // frequencies: 2/4 of ten inputs takes indexes 1, 5 and 9. The N slices do not overlap and
    // together cover the grid. K must be at least 1, since 0 would wrap around here.
    for (std::size_t i = shard.k - 1; i < grid.inputs.size(); i += shard.n)
        out.push_back(grid.inputs[i]);
    return out;
}

}  // namespace orvex::sweep
