#include "orvex/board/signal_source.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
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

// A number in exponent notation at the start of `text` written out in plain decimals, the
// rest kept: "1e3s" -> "1000s", "2.5E-3" -> "0.0025". Text without an exponent comes back as
// it is. No unit begins with e or E, so the exponent is never mistaken for one.
std::string plain_decimals(std::string_view text, const char* what) {
    std::size_t i = 0;
    std::string digits;
    std::size_t point = std::string::npos;
    for (; i < text.size(); ++i) {
        if (text[i] == '.' && point == std::string::npos)
            point = digits.size();
        else if (std::isdigit(static_cast<unsigned char>(text[i])))
            digits += text[i];
        else
            break;
    }
    if (digits.empty() || i + 1 >= text.size() || (text[i] != 'e' && text[i] != 'E'))
        return std::string(text);
    std::size_t j = i + 1;
    const bool negative = text[j] == '-';
    if (text[j] == '+' || text[j] == '-') ++j;
    int exp = 0;
    std::size_t k = j;
    for (; k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])); ++k) {
        exp = exp * 10 + (text[k] - '0');
        if (exp > 30)
            throw SignalError(std::string(what) + " " + quoted(text) +
                              ": the exponent is out of range (at most 30 either way)");
    }
    if (k == j) return std::string(text);  // "1e" or "1e+": no exponent; the unit check says so
    const long at = static_cast<long>(point == std::string::npos ? digits.size() : point) +
                    (negative ? -exp : exp);
    std::string out;
    if (at <= 0)
        out = "0." + std::string(static_cast<std::size_t>(-at), '0') + digits;
    else if (static_cast<std::size_t>(at) >= digits.size())
        out = digits + std::string(static_cast<std::size_t>(at) - digits.size(), '0');
    else
        out = digits.substr(0, static_cast<std::size_t>(at)) + "." +
              digits.substr(static_cast<std::size_t>(at));
    return out.append(text.substr(k));
}

// A decimal number (plain or with an exponent) and one of `units` right after it: the number
// times the unit's scale.
Ratio scaled(std::string_view given, const char* what, std::span<const Unit> units,
             const char* example, const char* too_large) {
    const std::string plain = plain_decimals(given, what);
    const std::string_view text = plain;
    std::string_view unit;
    const Ratio r = parse_decimal(text, unit, what);
    for (const Unit& u : units)
        if (unit == u.name)
            return reduce(static_cast<u128>(r.num) * u.scale, r.den,
                          std::string(what) + " " + quoted(given), too_large);
    std::string names;
    for (const Unit& u : units) names += (names.empty() ? "" : ", ") + std::string(u.name);
    throw SignalError(std::string(what) + " " + quoted(given) + " needs a unit: " + names +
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
    static constexpr Unit kUnits[] = {{"ps", 1},
                                      {"ns", 1000},
                                      {"us", 1'000'000},
                                      {"ms", 1'000'000'000},
                                      {"s", kPicosPerSecond},
                                      {"min", 60 * kPicosPerSecond}};
    const Ratio r = scaled(text, "duration", kUnits, "4ms", kTimeLimit);
    if (r.den != 1 && r.num < r.den)
        throw RangeError("duration " + quoted(text), "too small: at least 1 ps (0.000000000001 s)");
    if (r.den != 1)
        throw SignalError("duration " + quoted(text) +
                          " is finer than 1 ps, the simulator's resolution");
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

PeriodicSource::Frame PeriodicSource::frame(std::uint64_t k) const {
    // k x rP = a x Pd + b; in 64 bits where it fits (every edge of a run shorter than days).
    Frame f;
    u128 a;
    if (std::uint64_t kr; !__builtin_mul_overflow(k, r_period_, &kr)) {
        a = kr / d_period_;
        f.b = kr % d_period_;
    } else {
        const u128 kr128 = u128{k} * r_period_;  // < 2^128: both factors below 2^64
        a = kr128 / d_period_;
        f.b = static_cast<std::uint64_t>(kr128 % d_period_);
    }
    if (q_period_ >> 64 == 0)
        f.start = u128{k} * static_cast<std::uint64_t>(q_period_);  // below 2^128
    else if (__builtin_mul_overflow(u128{k}, q_period_, &f.start))
        f.start = kBeyond;
    if (f.start != kBeyond && __builtin_add_overflow(f.start, a, &f.start)) f.start = kBeyond;
    return f;
}

PeriodicSource::Frame PeriodicSource::next_frame(const Frame& f) const {
    // (k + 1) x rP = k x rP + rP: b + rP carries into a at most once (rP < Pd).
    Frame n;
    n.b = f.b + r_period_;  // may wrap past 2^64; the carry then holds and the difference is right
    const bool carry = n.b < f.b || n.b >= d_period_;
    if (carry) n.b -= d_period_;
    n.start = f.start;
    if (n.start == kBeyond || __builtin_add_overflow(n.start, q_period_, &n.start) ||
        __builtin_add_overflow(n.start, u128{carry}, &n.start))
        n.start = kBeyond;
    return n;
}

u128 PeriodicSource::rise_of(const Frame& f) const {
    u128 t;  // [2b >= Pd] rounds half a picosecond up
    if (f.start == kBeyond || __builtin_add_overflow(f.start, u128{f.b >= rise_t_}, &t))
        return kBeyond;
    return t;
}

u128 PeriodicSource::fall_of(const Frame& f) const {
    u128 t;
    if (f.start == kBeyond || __builtin_add_overflow(f.start, q_high_, &t) ||
        __builtin_add_overflow(t, u128{f.b >= fall_t1_} + (f.b >= fall_t2_), &t))
        return kBeyond;
    return t;
}

u128 PeriodicSource::rising(std::uint64_t k) const { return rise_of(frame(k)); }

u128 PeriodicSource::falling(std::uint64_t k) const { return fall_of(frame(k)); }

std::uint64_t PeriodicSource::periods_before(Picos t) const {
    // t / P = t x Pd / (qP x Pd + rP), or 0 for a period beyond 2^64 ps.
    if (q_period_ > std::numeric_limits<std::uint64_t>::max()) return 0;
    if (d_period_ == 1) return t / static_cast<std::uint64_t>(q_period_);  // whole picoseconds
    const u128 pn = q_period_ * d_period_ + r_period_;
    // In 64 bits where both fit (every time of a run shorter than weeks): no 128-bit division.
    if (std::uint64_t td; pn >> 64 == 0 && !__builtin_mul_overflow(t, d_period_, &td))
        return td / static_cast<std::uint64_t>(pn);
    return static_cast<std::uint64_t>(u128{t} * d_period_ / pn);
}

namespace {

// The first edge at or after `t` among the rising and falling edges of the periods around
// the k-th, given by `time_of(k, rising)` (kBeyond: never reached): enough for edges no
// further than a quarter period from their nominal place.
template <class TimeOf>
std::optional<Edge> first_edge_near(Picos t, std::uint64_t k, TimeOf time_of) {
    std::optional<Edge> best;
    for (std::uint64_t kk = k ? k - 1 : 0; kk <= k + 2; ++kk) {
        for (const bool level : {true, false}) {
            if (level && kk == 0) continue;  // high from time 0: no rising edge there
            const u128 time = time_of(kk, level);
            if (time > std::numeric_limits<Picos>::max()) continue;  // never reached
            if (time >= t && (!best || time < best->time))
                best = Edge{static_cast<Picos>(time), level};
        }
    }
    return best;
}

}  // namespace

// With k whole periods before t (k P <= t < (k + 1) P), every edge before rising edge k is
// more than a picosecond before t (the low phase lasts at least 1 ps), and rising edge k + 1
// is at or after t, whatever the rounding to picoseconds: the edges around t are R(k) (for
// k >= 1, the wave starts high), F(k), R(k + 1) and F(k + 1), in this order, from the frames of
// periods k and k + 1 (one division).
struct PeriodicSource::Around {
    const PeriodicSource& src;
    Picos t;
    std::uint64_t k;
    Frame fk;
    Around(const PeriodicSource& s, Picos at)
        : src(s), t(at), k(s.periods_before(at)), fk(s.frame(k)) {}
    u128 rise_k() const { return k == 0 ? 0 : src.rise_of(fk); }  // 0: none (not after t)
    u128 fall_k() const { return src.fall_of(fk); }
    Frame next() const { return src.next_frame(fk); }
};

namespace {
bool in_time(PeriodicSource::u128 time) { return time <= std::numeric_limits<Picos>::max(); }
}  // namespace

std::optional<Edge> PeriodicSource::next_edge(Picos t) const {
    const Around at(*this, t);
    if (const u128 rise = at.rise_k(); at.k > 0 && rise >= t && in_time(rise))
        return Edge{static_cast<Picos>(rise), true};
    if (const u128 fall = at.fall_k(); fall >= t && in_time(fall))
        return Edge{static_cast<Picos>(fall), false};
    if (const u128 rise = rise_of(at.next()); in_time(rise))
        return Edge{static_cast<Picos>(rise), true};
    return std::nullopt;
}

bool PeriodicSource::level_at(Picos t) const {
    // High from the last rising edge at or before t (time 0 counts as one) up to its falling
    // one: rising edge k, or k + 1 when it falls on t exactly.
    const Around at(*this, t);
    if ((at.k == 0 || at.rise_k() <= t) && t < at.fall_k()) return true;
    return rise_of(at.next()) == t;
}

std::optional<Edge> PeriodicSource::edge_after(const Edge& e) const {
    // The level at e's time, and the first edge after it, from the same edges.
    const Picos t = e.time;
    const Around at(*this, t);
    const u128 rise_k = at.rise_k(), fall_k = at.fall_k();
    const Frame next = at.next();
    const u128 rise_next = rise_of(next);
    const bool level = ((at.k == 0 || rise_k <= t) && t < fall_k) || rise_next == t;
    if (level != e.level) return Edge{t, !e.level};
    const auto after = [t](u128 time) { return time > t && in_time(time); };
    if (at.k > 0 && after(rise_k)) return Edge{static_cast<Picos>(rise_k), true};
    if (after(fall_k)) return Edge{static_cast<Picos>(fall_k), false};
    if (after(rise_next)) return Edge{static_cast<Picos>(rise_next), true};
    if (rise_next != t) return std::nullopt;  // beyond the end of time
    // R(k + 1) is t itself: F(k + 1) is at least a picosecond later.
    if (const u128 fall = fall_of(next); after(fall)) return Edge{static_cast<Picos>(fall), false};
    return std::nullopt;
}

std::optional<Picos> PeriodicSource::shortest_gap() const {
    const u128 gap = shorter_phase();
    return gap > std::numeric_limits<Picos>::max() ? std::numeric_limits<Picos>::max()
                                                   : static_cast<Picos>(gap);
}

// ---- Jittered ----

namespace {

// splitmix64's finaliser: a well-mixed 64-bit hash of a counter.
std::uint64_t mix64(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

}  // namespace

JitteredSource::JitteredSource(std::shared_ptr<const PeriodicSource> wave, Picos amplitude,
                               std::uint64_t seed, std::string description)
    : wave_(std::move(wave)),
      amplitude_(amplitude),
      seed_(seed),
      seed_hash_(mix64(seed)),
      description_(std::move(description)) {}

std::int64_t JitteredSource::offset(std::uint64_t n) const {
    // A uniform integer in [0, 2A] from the top of a 64-bit hash, then centred.
    const u128 span = static_cast<u128>(amplitude_) * 2 + 1;
    const auto r = static_cast<std::int64_t>((mix64(seed_hash_ ^ n) * span) >> 64);
    return r - static_cast<std::int64_t>(amplitude_);
}

std::optional<Edge> JitteredSource::next_edge(Picos t) const {
    // The amplitude is below a quarter period, so the nominal periods around t suffice.
    return first_edge_near(t, wave_->periods_before(t), [this](std::uint64_t k, bool rise) {
        const u128 nominal = rise ? wave_->rising(k) : wave_->falling(k);
        if (nominal == PeriodicSource::kBeyond) return nominal;
        const std::int64_t by = offset(rise ? 2 * k - 1 : 2 * k);
        return by < 0 ? nominal - static_cast<u128>(-by) : nominal + static_cast<u128>(by);
    });
}

bool JitteredSource::level_at(Picos t) const { return !next_edge(t + 1)->level; }

std::optional<Picos> JitteredSource::shortest_gap() const {
    // Two neighbouring edges move towards each other by two amplitudes at the most.
    const std::optional<Picos> gap = wave_->shortest_gap();
    if (!gap) return gap;
    return *gap > 2 * amplitude_ ? *gap - 2 * amplitude_ : 0;
}

// ---- Switched ----

SwitchedSource::SwitchedSource(std::shared_ptr<const SignalSource> before,
                               std::shared_ptr<const SignalSource> after, Picos at)
    : before_(std::move(before)),
      after_(std::move(after)),
      at_(at),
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

// The options after a wave's own arguments: NAME=VALUE, each at most once, from `allowed`.
struct WaveOptions {
    std::string_view duty = "50", jitter, seed;
};

WaveOptions wave_options(std::span<const std::string_view> opts, bool square_wave,
                         std::string_view text) {
    WaveOptions w;
    const char* usage = square_wave ? "square takes duty=PCT, jitter=PCT and seed=N, e.g. "
                                      "square:1kHz,duty=25,jitter=0.5,seed=7"
                                    : "pulses takes jitter=PCT and seed=N, e.g. "
                                      "pulses:4ms,4ms,jitter=0.5,seed=7";
    bool seen_duty = false, seen_jitter = false, seen_seed = false;
    for (const std::string_view opt : opts) {
        const auto eq = opt.find('=');
        const std::string_view name = opt.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? "" : opt.substr(eq + 1);
        bool* seen = nullptr;
        std::string_view* field = nullptr;
        if (name == "duty" && square_wave) seen = &seen_duty, field = &w.duty;
        if (name == "jitter") seen = &seen_jitter, field = &w.jitter;
        if (name == "seed") seen = &seen_seed, field = &w.seed;
        if (!field || eq == std::string_view::npos)
            throw SignalError("unknown option " + quoted(opt) + " in " + quoted(text) + ": " +
                              usage);
        if (*seen) throw SignalError("option " + quoted(name) + " given twice in " + quoted(text));
        *seen = true;
        *field = value;
    }
    if (seen_seed && !seen_jitter)
        throw SignalError("seed= without jitter= in " + quoted(text) +
                          ": the seed only chooses the jitter");
    return w;
}

// A percentage (its '%' already taken off): a plain decimal.
Ratio percentage(std::string_view value, const char* what, const char* example) {
    std::string_view rest;
    const Ratio r = parse_decimal(value, rest, what);
    if (!rest.empty())
        throw SignalError(std::string(what) + " " + quoted(value) +
                          " must be a plain percentage, e.g. " + example);
    return r;
}

// `plain`, jittered as `w` says.
std::shared_ptr<SignalSource> wave(std::shared_ptr<PeriodicSource> plain, const WaveOptions& w) {
    std::string_view jitter = w.jitter;
    if (jitter.empty()) return plain;
    if (jitter.back() == '%') jitter.remove_suffix(1);
    const Ratio pct = percentage(jitter, "jitter", "jitter=0.5");
    std::uint64_t seed = 1;
    if (!w.seed.empty()) {
        std::string_view rest;
        const Ratio r = parse_decimal(w.seed, rest, "seed");
        if (!rest.empty() || r.den != 1)
            throw SignalError("seed " + quoted(w.seed) + " must be a whole number, e.g. seed=7");
        seed = r.num;
    }
    if (pct.num == 0) return plain;
    // amplitude = period x pct / 100, in whole picoseconds of the exact period.
    const big period = big(plain->period_num()), period_den = big(plain->period_den());
    const big amp = period * pct.num / (period_den * pct.den * 100);
    const u128 amplitude = amp > big(std::numeric_limits<Picos>::max()) ? ~u128{0} : to_u128(amp);
    const u128 shorter = plain->shorter_phase();  // whole picoseconds
    if (amplitude > shorter || 2 * amplitude + 2 > shorter) {
        // The largest percentage that passes, rounded down to three digits.
        const double period_d = static_cast<double>(period) / static_cast<double>(period_den);
        const double most = 50.0 * static_cast<double>(shorter > 2 ? shorter - 2 : 0) / period_d;
        const double unit = most > 0 ? std::pow(10.0, std::floor(std::log10(most)) - 2) : 1;
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "jitter %s %% moves edges by up to %.4g us, which could put them out of "
                      "order: the shorter phase (%.4g us) must be more than twice that; use "
                      "jitter=%.3g or less",
                      std::string(jitter).c_str(), static_cast<double>(amp) / 1e6,
                      static_cast<double>(shorter) / 1e6, std::floor(most / unit) * unit);
        throw SignalError(buf);
    }
    const std::string description = plain->describe() + ", jitter " + std::string(jitter) +
                                    " % (seed " + std::to_string(seed) + ")";
    return std::make_shared<JitteredSource>(std::move(plain), static_cast<Picos>(amplitude), seed,
                                            description);
}

// `args` split at its commas.
std::vector<std::string_view> split_commas(std::string_view args) {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const auto comma = args.find(',', from);
        parts.push_back(args.substr(from, comma - from));
        if (comma == std::string_view::npos) return parts;
        from = comma + 1;
    }
}

std::shared_ptr<SignalSource> square(std::string_view args, std::string_view text) {
    const auto parts = split_commas(args);
    const std::string_view freq = parts[0];
    const WaveOptions w = wave_options(std::span(parts).subspan(1), true, text);
    const Ratio f = parse_frequency(freq);
    std::string_view duty_text = w.duty;
    if (!duty_text.empty() && duty_text.back() == '%') duty_text.remove_suffix(1);
    const Ratio duty = percentage(duty_text, "duty cycle", "duty=25");
    if (duty.num == 0 || duty.num >= 100 * duty.den)
        throw SignalError(
            "duty cycle " + quoted(duty_text) +
            " must lie strictly between 0 and 100 (use 'low' or 'high' for a constant level)");
    return wave(PeriodicSource::square(
                    f, duty, text,
                    "square " + std::string(freq) + ", duty " + std::string(duty_text) + " %"),
                w);
}

std::shared_ptr<SignalSource> pulses(std::string_view args, std::string_view text) {
    const auto parts = split_commas(args);
    if (parts.size() < 2)
        throw SignalError(quoted(text) +
                          " needs two durations: pulses:HIGH,LOW, e.g. pulses:4ms,4ms");
    const WaveOptions w = wave_options(std::span(parts).subspan(2), false, text);
    const Picos high = parse_duration(parts[0]);
    const Picos low = parse_duration(parts[1]);
    if (high == 0 || low == 0)
        throw SignalError("both durations of " + quoted(text) +
                          " must be above 0 (use 'low' or 'high' for a constant level)");
    return wave(
        PeriodicSource::pulses(
            high, low, "pulses high " + std::string(parts[0]) + ", low " + std::string(parts[1])),
        w);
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
        if (a.name.empty())
            throw SignalError("vcd:" + std::string(args) + ": signal= needs a name");
    }
    if (a.path.empty()) throw SignalError("vcd: needs a file name, e.g. vcd:capture.vcd,signal=D0");
    return a;
}

std::shared_ptr<SignalSource> vcd(std::string_view args) {
    const VcdArgs a = vcd_args(args);
    return VcdSource::load(std::string(a.path), a.name);
}

}  // namespace

std::string capture_end_warning(const SignalSource& source, Picos start, Picos run_end) {
    const auto end = source.capture_end();
    if (!end) return {};
    const Picos at = start + std::min(*end, std::numeric_limits<Picos>::max() - start);
    if (at >= run_end) return {};
    const auto seconds = [](Picos t) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%llu.%06llu s",
                      static_cast<unsigned long long>(t / kPicosPerSecond),
                      static_cast<unsigned long long>(t % kPicosPerSecond / 1'000'000));
        return std::string(buf);
    };
    return "the " + source.describe() + " ends at " + seconds(at) + " of simulated time" +
           (run_end == std::numeric_limits<Picos>::max()
                ? std::string()
                : ", before the run's end at " + seconds(run_end)) +
           ": from then on the pulse input stays " + (source.level_at(*end) ? "high" : "low");
}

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
