#include "orvex/board/signal_source.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <numeric>
#include <span>

namespace orvex {

namespace {

using u128 = PeriodicSource::u128;
using big = boost::multiprecision::cpp_int;

std::string quoted(std::string_view s) {
    std::string q;
    q.reserve(s.size() + 2);
    q.append(1, '\'').append(s).append(1, '\'');
    return q;
}

constexpr const char* kTimeLimit =
    "too large: at most 18446744.073709551615 s (2^64 ps, about 213 days, where the "
    "simulator's time ends)";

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

// num / den in lowest terms; RangeError (`what` is `bound`) when a term passes 64 bits.
Ratio reduce(u128 num, u128 den, const std::string& what, const char* bound) {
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
        throw RangeError(what, bound);
    return {static_cast<std::uint64_t>(num), static_cast<std::uint64_t>(den)};
}

u128 to_u128(const big& v) { return static_cast<u128>(v); }

}  // namespace

// ---- Quantities ----

namespace {

struct Unit {
    std::string_view name;
    std::uint64_t scale;
};

// A decimal number and one of `units` right after it: the number times the unit's scale.
Ratio scaled(std::string_view text, const char* what, std::span<const Unit> units,
             const char* example, const char* too_large) {
    std::string_view unit;
    const Ratio r = parse_decimal(text, unit, what);
    for (const Unit& u : units)
        if (unit == u.name) return reduce(static_cast<u128>(r.num) * u.scale, r.den,
                                          std::string(what) + " " + quoted(text), too_large);
    std::string names;
    for (const Unit& u : units) names += (names.empty() ? "" : ", ") + std::string(u.name);
    throw SignalError(std::string(what) + " " + quoted(text) + " needs a unit: " + names +
                      " (e.g. " + example + ")");
}

}  // namespace

Ratio parse_frequency(std::string_view text) {
    static constexpr Unit kUnits[] = {{"Hz", 1}, {"kHz", 1000}, {"MHz", 1'000'000}};
    const Ratio r = scaled(text, "frequency", kUnits, "125Hz",
                           "too large: a wave's phases last at least 1 ps, so 500000 MHz at "
                           "most");
    if (r.num == 0) throw SignalError("frequency " + quoted(text) + " must be above 0");
    return r;
}

Picos parse_duration(std::string_view text) {
    static constexpr Unit kUnits[] = {{"ps", 1}, {"ns", 1000}, {"us", 1'000'000},
                                      {"ms", 1'000'000'000}, {"s", kPicosPerSecond}};
    const Ratio r = scaled(text, "duration", kUnits, "4ms", kTimeLimit);
    if (r.den != 1 && r.num < r.den)
        throw RangeError("duration " + quoted(text),
                         "too small: at least 1 ps (0.000000000001 s)");
    if (r.den != 1)
        throw SignalError("duration " + quoted(text) + " is finer than 1 ps, the simulator's resolution");
    return r.num;
}

// ---- Periodic ----

std::shared_ptr<PeriodicSource> PeriodicSource::square(Ratio hz, Ratio duty, std::string_view text,
                                                       std::string description) {
    // period = 1e12 / hz ps, high = period x duty / 100: exact, however many digits.
    const big p_num = big(kPicosPerSecond) * hz.den, p_den = hz.num;
    const big h_num = p_num * duty.num, h_den = p_den * 100 * duty.den;
    if (h_num < h_den || p_num * h_den - h_num * p_den < p_den * h_den)
        throw SignalError("square wave " + quoted(text) +
                          " has a phase shorter than 1 ps, the simulator's resolution");
    auto src = std::shared_ptr<PeriodicSource>(new PeriodicSource());
    src->description_ = std::move(description);
    // The period in lowest terms: its denominator divides hz.num, so it fits 64 bits.
    const big gp = boost::multiprecision::gcd(p_num, p_den);
    const big pn = p_num / gp, pd = p_den / gp;
    src->q_period_ = to_u128(pn / pd);
    src->r_period_ = static_cast<std::uint64_t>(pn % pd);
    src->d_period_ = static_cast<std::uint64_t>(pd);
    src->rise_t_ = static_cast<std::uint64_t>((pd + 1) / 2);
    // The high phase: whole picoseconds, and the thresholds its remainder sets (see header).
    const big rh = h_num % h_den;
    src->q_high_ = to_u128(h_num / h_den);
    const auto threshold = [&](int halves) {  // ceil(Pd x (halves/2 - rH/Hd)), in [0, Pd]
        const big num = pd * (halves * h_den - 2 * rh), den = 2 * h_den;
        if (num <= 0) return std::uint64_t{0};
        const big t = (num + den - 1) / den;
        return static_cast<std::uint64_t>(t < pd ? t : pd);
    };
    src->fall_t1_ = threshold(1);
    src->fall_t2_ = threshold(3);
    return src;
}

std::shared_ptr<PeriodicSource> PeriodicSource::pulses(Picos high, Picos low,
                                                       std::string description) {
    auto src = std::shared_ptr<PeriodicSource>(new PeriodicSource());
    src->description_ = std::move(description);
    src->q_period_ = u128{high} + low;
    src->q_high_ = high;
    src->rise_t_ = src->fall_t1_ = src->fall_t2_ = 1;  // b is always 0: whole picoseconds
    return src;
}

u128 PeriodicSource::edge(std::uint64_t k, u128 base, std::uint64_t t1, std::uint64_t t2) const {
    const u128 kr = u128{k} * r_period_;  // < 2^128: both factors below 2^64
    const u128 a = kr / d_period_;
    const auto b = static_cast<std::uint64_t>(kr % d_period_);
    u128 t;
    if (__builtin_mul_overflow(u128{k}, q_period_, &t) || __builtin_add_overflow(t, base, &t) ||
        __builtin_add_overflow(t, a + (b >= t1) + (b >= t2), &t))
        return kBeyond;
    return t;
}

u128 PeriodicSource::rising(std::uint64_t k) const {
    return edge(k, 0, rise_t_, d_period_);  // b < Pd: the second test never holds
}

u128 PeriodicSource::falling(std::uint64_t k) const {
    return edge(k, q_high_, fall_t1_, fall_t2_);
}

std::optional<Edge> PeriodicSource::next_edge(Picos t) const {
    // The period around t: t / P = t x Pd / (qP x Pd + rP), or 0 for a period beyond 2^64 ps.
    std::uint64_t k = 0;
    if (q_period_ <= std::numeric_limits<std::uint64_t>::max()) {
        const u128 pn = q_period_ * d_period_ + r_period_;
        k = static_cast<std::uint64_t>(u128{t} * d_period_ / pn);
    }
    std::optional<Edge> best;
    for (std::uint64_t kk = k ? k - 1 : 0; kk <= k + 2; ++kk) {
        const std::pair<u128, bool> cands[2] = {{rising(kk), true}, {falling(kk), false}};
        for (const auto& [time, level] : cands) {
            if (level && kk == 0) continue;  // high from time 0: no rising edge there
            if (time > std::numeric_limits<Picos>::max()) continue;  // never reached
            if (time >= t && (!best || time < best->time)) best = Edge{static_cast<Picos>(time), level};
        }
    }
    return best;
}

bool PeriodicSource::level_at(Picos t) const {
    // High from the last rising edge at or before t (time 0 counts as one) up to its falling one.
    std::uint64_t k = 0;
    if (q_period_ <= std::numeric_limits<std::uint64_t>::max()) {
        const u128 pn = q_period_ * d_period_ + r_period_;
        k = static_cast<std::uint64_t>(u128{t} * d_period_ / pn) + 1;
    }
    while (k > 0 && rising(k) > t) --k;
    return t < falling(k);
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
    return PeriodicSource::square(f, duty, text,
                                  "square " + std::string(freq) + ", duty " + std::string(duty_text) + " %");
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
    return PeriodicSource::pulses(high, low,
                                  "pulses high " + std::string(args.substr(0, comma)) + ", low " +
                                      std::string(args.substr(comma + 1)));
}

// vcd:FILE[,signal=NAME] -> FILE and NAME.
struct VcdArgs {
    std::string_view path, name;
};
VcdArgs vcd_args(std::string_view args) {
    VcdArgs a{args, {}};
    if (const auto at = args.rfind(",signal="); at != std::string_view::npos) {
        a.path = args.substr(0, at);
        a.name = args.substr(at + 8);
        if (a.name.empty()) throw SignalError("vcd:" + std::string(args) + ": signal= needs a name");
    }
    if (a.path.empty()) throw SignalError("vcd: needs a file name, e.g. vcd:capture.vcd,signal=D0");
    return a;
}

std::shared_ptr<SignalSource> vcd(std::string_view args) {
    const VcdArgs a = vcd_args(args);
    return VcdSource::load(std::string(a.path), a.name);
}

}  // namespace

std::optional<std::string> signal_input_file(std::string_view text) {
    if (text.substr(0, 4) != "vcd:" || text.size() == 4) return std::nullopt;
    try {
        return std::string(vcd_args(text.substr(4)).path);
    } catch (const SignalError&) {
        return std::nullopt;  // parse_signal() says what is wrong
    }
}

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
