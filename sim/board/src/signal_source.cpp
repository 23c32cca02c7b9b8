#include "orvex/board/signal_source.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <numeric>
#include <span>

namespace orvex {

namespace {

using u128 = PeriodicSource::u128;

std::string quoted(std::string_view s) {
    std::string q;
    q.reserve(s.size() + 2);
    q.append(1, '\'').append(s).append(1, '\'');
    return q;
}

// A decimal number at the start of `text`: digits with at most one '.', no sign. Returns the
// exact value and leaves the unit in `rest`. Throws with `what` naming the quantity.
Ratio parse_decimal(std::string_view text, std::string_view& rest, const std::string& what) {
    std::uint64_t num = 0, den = 1;
    std::size_t i = 0, digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        if (++digits > 15)
            throw SignalError(what + " " + quoted(text) + " has too many digits (15 at most)");
        num = num * 10 + static_cast<std::uint64_t>(c - '0');
        if (point) den *= 10;
    }
    if (digits == 0) throw SignalError(what + " " + quoted(text) + " does not start with a number");
    rest = text.substr(i);
    const std::uint64_t g = std::gcd(num, den);
    return {g ? num / g : 0, g ? den / g : 1};
}

Ratio reduce(u128 num, u128 den, const std::string& what) {
    u128 a = num, b = den;
    while (b) {
        const u128 t = a % b;
        a = b;
        b = t;
    }
    if (a) {
        num /= a;
        den /= a;
    }
    if (num > std::numeric_limits<std::uint64_t>::max() ||
        den > std::numeric_limits<std::uint64_t>::max())
        throw SignalError(what + " is out of the range the simulator can represent; use fewer digits or a smaller value");
    return {static_cast<std::uint64_t>(num), static_cast<std::uint64_t>(den)};
}

Picos round_div(u128 num, u128 den) { return static_cast<Picos>((num + den / 2) / den); }

}  // namespace

// ---- Quantities ----

namespace {

struct Unit {
    std::string_view name;
    std::uint64_t scale;
};

// A decimal number and one of `units` right after it: the number times the unit's scale.
Ratio scaled(std::string_view text, const char* what, std::span<const Unit> units,
             const char* example) {
    std::string_view unit;
    const Ratio r = parse_decimal(text, unit, what);
    for (const Unit& u : units)
        if (unit == u.name) return reduce(static_cast<u128>(r.num) * u.scale, r.den,
                                          std::string(what) + " " + quoted(text));
    std::string names;
    for (const Unit& u : units) names += (names.empty() ? "" : ", ") + std::string(u.name);
    throw SignalError(std::string(what) + " " + quoted(text) + " needs a unit: " + names +
                      " (e.g. " + example + ")");
}

}  // namespace

Ratio parse_frequency(std::string_view text) {
    static constexpr Unit kUnits[] = {{"Hz", 1}, {"kHz", 1000}, {"MHz", 1'000'000}};
    const Ratio r = scaled(text, "frequency", kUnits, "125Hz");
    if (r.num == 0) throw SignalError("frequency " + quoted(text) + " must be above 0");
    return r;
}

Picos parse_duration(std::string_view text) {
    static constexpr Unit kUnits[] = {{"ps", 1}, {"ns", 1000}, {"us", 1'000'000},
                                      {"ms", 1'000'000'000}, {"s", kPicosPerSecond}};
    const Ratio r = scaled(text, "duration", kUnits, "4ms");
    if (r.den != 1)
        throw SignalError("duration " + quoted(text) + " is finer than 1 ps, the simulator's resolution");
    return r.num;
}

// ---- Periodic ----

PeriodicSource::PeriodicSource(u128 period_num, u128 high_num, u128 den, std::string description)
    : period_(period_num), high_(high_num), den_(den), description_(std::move(description)) {}

Picos PeriodicSource::rising(std::uint64_t k) const { return round_div(k * period_, den_); }
Picos PeriodicSource::falling(std::uint64_t k) const {
    return round_div(k * period_ + high_, den_);
}

std::optional<Edge> PeriodicSource::next_edge(Picos t) const {
    const auto k = static_cast<std::uint64_t>(static_cast<u128>(t) * den_ / period_);
    std::optional<Edge> best;
    for (std::uint64_t kk = k ? k - 1 : 0; kk <= k + 2; ++kk) {
        const Edge cands[2] = {{rising(kk), true}, {falling(kk), false}};
        for (const Edge& e : cands) {
            if (e.level && kk == 0) continue;  // high from time 0: no rising edge there
            if (e.time >= t && (!best || e.time < best->time)) best = e;
        }
    }
    return best;
}

bool PeriodicSource::level_at(Picos t) const {
    // The edge after t is of the other level (edges alternate).
    return !next_edge(t + 1)->level;
}

std::optional<Picos> PeriodicSource::shortest_gap() const {
    return static_cast<Picos>(std::min(high_, period_ - high_) / den_);
}

// ---- Switched ----

SwitchedSource::SwitchedSource(std::shared_ptr<const SignalSource> before,
                               std::shared_ptr<const SignalSource> after, Picos at)
    : before_(std::move(before)), after_(std::move(after)), at_(at),
      edge_at_switch_(at > 0 && before_->level_at(at) != after_->level_at(0)) {}

bool SwitchedSource::level_at(Picos t) const {
    if (at_ == 0 || t >= at_) return after_->level_at(t - at_);
    return before_->level_at(t);
}

std::optional<Edge> SwitchedSource::next_edge(Picos t) const {
    if (at_ > 0 && t <= at_) {
        if (const auto e = before_->next_edge(t); e && e->time <= at_) return e;
        if (edge_at_switch_) return Edge{at_, after_->level_at(0)};
    }
    // `after`'s own edges, none at its time zero (the level there is the switch's).
    const auto e = after_->next_edge(t > at_ ? t - at_ : 1);
    if (!e) return std::nullopt;
    return Edge{e->time + at_, e->level};
}


// ---- The --signal option ----

namespace {

std::shared_ptr<SignalSource> square(std::string_view args, std::string_view text) {
    std::string_view freq = args, duty_text = "50";
    if (const auto comma = args.find(','); comma != std::string_view::npos) {
        freq = args.substr(0, comma);
        const std::string_view opt = args.substr(comma + 1);
        if (opt.substr(0, 5) != "duty=")
            throw SignalError("unknown option " + quoted(opt) + " in " + quoted(text) +
                              ": square takes only duty=PCT, e.g. square:1kHz,duty=25");
        duty_text = opt.substr(5);
        if (!duty_text.empty() && duty_text.back() == '%') duty_text.remove_suffix(1);
    }
    const Ratio f = parse_frequency(freq);
    std::string_view rest;
    const Ratio duty = parse_decimal(duty_text, rest, "duty cycle");
    if (!rest.empty())
        throw SignalError("duty cycle " + quoted(duty_text) + " must be a plain percentage, e.g. duty=25");
    if (duty.num == 0 || duty.num >= 100 * duty.den)
        throw SignalError("duty cycle " + quoted(duty_text) +
                          " must lie strictly between 0 and 100 (use 'low' or 'high' for a constant level)");
    // period = 1e12 / f ps, high = period x duty / 100.
    const u128 den = static_cast<u128>(f.num) * 100 * duty.den;
    const u128 period = static_cast<u128>(kPicosPerSecond) * f.den * 100 * duty.den;
    const u128 high = static_cast<u128>(kPicosPerSecond) * f.den * duty.num;
    if (high < den || period - high < den)
        throw SignalError("square wave " + quoted(text) +
                          " has a phase shorter than 1 ps, the simulator's resolution");
    return std::make_shared<PeriodicSource>(period, high, den, "square " + std::string(freq) +
                                                                   ", duty " + std::string(duty_text) + " %");
}

std::shared_ptr<SignalSource> pulses(std::string_view args, std::string_view text) {
    const auto comma = args.find(',');
    if (comma == std::string_view::npos)
        throw SignalError(quoted(text) + " needs two durations: pulses:HIGH,LOW, e.g. pulses:4ms,4ms");
    const Picos high = parse_duration(args.substr(0, comma));
    const Picos low = parse_duration(args.substr(comma + 1));
    if (high == 0 || low == 0)
        throw SignalError("both durations of " + quoted(text) +
                          " must be above 0 (use 'low' or 'high' for a constant level)");
    return std::make_shared<PeriodicSource>(u128{high} + low, high, 1,
                                            "pulses high " + std::string(args.substr(0, comma)) +
                                                ", low " + std::string(args.substr(comma + 1)));
}

std::shared_ptr<SignalSource> vcd(std::string_view args) {
    std::string_view path = args, name;
    if (const auto at = args.rfind(",signal="); at != std::string_view::npos) {
        path = args.substr(0, at);
        name = args.substr(at + 8);
        if (name.empty()) throw SignalError("vcd:" + std::string(args) + ": signal= needs a name");
    }
    if (path.empty()) throw SignalError("vcd: needs a file name, e.g. vcd:capture.vcd,signal=D0");
    return VcdSource::load(std::string(path), name);
}

}  // namespace

std::shared_ptr<SignalSource> parse_signal(std::string_view text) {
    if (text == "low" || text == "none") return std::make_shared<ConstantSource>(false);
    if (text == "high") return std::make_shared<ConstantSource>(true);
    const auto colon = text.find(':');
    const std::string_view kind = text.substr(0, colon);
    const std::string_view args = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    try {
        if (colon != std::string_view::npos && !args.empty()) {
            if (kind == "square") return square(args, text);
            if (kind == "pulses") return pulses(args, text);
            if (kind == "vcd") return vcd(args);
        }
    } catch (const SignalError& e) {
        throw SignalError("signal " + quoted(text) + ": " + e.what());
    }
    throw SignalError("signal " + quoted(text) +
                      " is not understood: use low, high, none, square:FREQ[,duty=PCT], "
                      "pulses:HIGH,LOW or vcd:FILE[,signal=NAME] (e.g. square:125Hz)");
}

}  // namespace orvex
