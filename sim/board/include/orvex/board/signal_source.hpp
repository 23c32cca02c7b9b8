// Signal sources for the board's pulse input: constant levels, periodic waves exact to the
// picosecond (with or without random jitter on each edge), and one-bit signals read from VCD
// files; and the parser of the command line's --signal option.
//
// A periodic source is high from time 0 (reset) for its high phase, then low for its low
// phase, and so on: edges fall at k x period (rising, k >= 1) and k x period + high (falling,
// k >= 0), each rounded to the nearest picosecond on its own, so they never drift.
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/edge_source.hpp"

namespace orvex {

class StateWriter;
class StateReader;

class SignalSource : public EdgeSource {
public:
    // Short description for summaries, e.g. "square 125 Hz, duty 50 %".
    virtual std::string describe() const = 0;
    // Saved state (orvex/common/state.hpp): a source is a function of time, so what it is
    // (its kind and exact constants, a VCD file's edges, a switch's two sources) is all there
    // is; where a run stands in it is the board's time. load_signal_source() makes it again.
    virtual void save(StateWriter& w) const = 0;
    // The shortest time between two of its edges (rounded down to the picosecond); nullopt
    // when it has fewer than two. For the warning about inputs faster than the bus clock.
    virtual std::optional<Picos> shortest_gap() const { return std::nullopt; }
    // Where a recorded signal ends (a capture's last time): from then on the line stays at
    // its last level. Nothing for a signal that goes on for ever.
    virtual std::optional<Picos> capture_end() const { return std::nullopt; }
};

// What a capture that ends before the run does, in words, or "" when it does not: `source`
// starts at `start` and the run ends at `run_end` (the largest Picos: no end). "the VCD
// cap.vcd signal D0 ends at 2.000000 s of simulated time: from then on the pulse input stays
// low".
std::string capture_end_warning(const SignalSource& source, Picos start, Picos run_end);

// The forms --signal takes, for help texts.
inline constexpr const char* kSignalForms =
    "low | high | none (= low) | square:FREQ[,duty=PCT][,J] | pulses:HIGH,LOW[,J] | "
    "vcd:FILE[,signal=NAME]; J = jitter=PCT[,seed=N]: each edge moved at random within +-PCT % "
    "of the period";

// A bad --signal value or an unreadable/malformed VCD file; what() says what, where and what to do.
struct SignalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A quantity the simulator cannot represent. `bound` says which way and the limit, e.g.
// "too large: at most 18446744.073709551615 s (2^64 ps, about 213 days)".
struct RangeError : SignalError {
    RangeError(const std::string& what, std::string bound_text)
        : SignalError(what + " is " + bound_text), bound(std::move(bound_text)) {}
    std::string bound;
};

// Exact decimal quantities: value = num / den.
struct Ratio {
    std::uint64_t num, den;
};

class ConstantSource final : public SignalSource {
public:
    explicit ConstantSource(bool level) : level_(level) {}
    std::optional<Edge> next_edge(Picos) const override { return std::nullopt; }
    bool level_at(Picos) const override { return level_; }
    std::string describe() const override { return level_ ? "constant high" : "constant low"; }
    void save(StateWriter& w) const override;

private:
    bool level_;
};

// Periodic wave, exact: the period and the high phase are exact fractions of a picosecond
// (a square wave's 1e12 / f and its duty cycle, whatever their digits), and every edge is the
// exact multiple rounded to the nearest picosecond (halves up).
//
// How that stays within 128 bits for any accepted input: with the period P = qP + rP/Pd
// (Pd, the reduced denominator, divides the frequency's numerator and so fits 64 bits) and
// k x rP = a x Pd + b, the rising edge k is k x qP + a + [2b >= Pd]. The falling edge adds the
// high phase H = qH + rH/Hd, whose denominator may be far wider: its rounding only depends
// on b, through two thresholds worked out once, exactly, when the wave is made:
//   falling(k) = k x qP + qH + a + [b >= T1] + [b >= T2],
//   T1 = ceil(Pd x (1/2 - rH/Hd)), T2 = ceil(Pd x (3/2 - rH/Hd)), both clamped to [0, Pd].
class PeriodicSource final : public SignalSource {
public:
    __extension__ typedef unsigned __int128 u128;

    // A square wave of `hz` hertz, high for `duty_percent` % of each period (0 < duty < 100,
    // both exact decimals as the parser reads them). Throws SignalError naming `text` when a
    // phase is shorter than 1 ps.
    static std::shared_ptr<PeriodicSource> square(Ratio hz, Ratio duty_percent,
                                                  std::string_view text, std::string description);
    // High for `high` ps, then low for `low` ps (both above 0).
    static std::shared_ptr<PeriodicSource> pulses(Picos high, Picos low, std::string description);

    std::optional<Edge> next_edge(Picos t) const override;
    bool level_at(Picos t) const override;
    std::optional<Edge> edge_after(const Edge& e) const override;  // from one period count
    std::string describe() const override { return description_; }
    std::optional<Picos> shortest_gap() const override;
    void save(StateWriter& w) const override;
    static std::shared_ptr<PeriodicSource> load(StateReader& r);

    // Exact edge times; kBeyond where that is past what 128 bits hold (far beyond 2^64 ps).
    static constexpr u128 kBeyond = ~u128{0};
    u128 rising(std::uint64_t k) const;   // k >= 1; rising(0) would be 0, where the wave starts
    u128 falling(std::uint64_t k) const;  // k >= 0
    // The number of whole periods before `t`.
    std::uint64_t periods_before(Picos t) const;
    // The period, exactly: period_num() / period_den() picoseconds.
    u128 period_num() const { return q_period_ * d_period_ + r_period_; }
    std::uint64_t period_den() const { return d_period_; }
    // The shorter phase in whole picoseconds, rounded down (by at most 1 ps more).
    u128 shorter_phase() const {
        const u128 low = q_period_ - q_high_ - (r_period_ || d_period_ != 1 ? 1 : 0);
        return std::min(q_high_, low);
    }

private:
    PeriodicSource() = default;
    // Period k's start before rounding: k x qP + a for k x rP = a x Pd + b (kBeyond where it
    // passes 128 bits), and b, which rounds its edges. The next period's follows without a
    // division.
    struct Frame {
        u128 start = 0;
        std::uint64_t b = 0;
    };
    struct Around;  // the edges around a time (signal_source.cpp)
    Frame frame(std::uint64_t k) const;
    Frame next_frame(const Frame& f) const;
    u128 rise_of(const Frame& f) const;
    u128 fall_of(const Frame& f) const;

    u128 q_period_ = 0, q_high_ = 0;
    std::uint64_t r_period_ = 0, d_period_ = 1;  // rP / Pd
    std::uint64_t rise_t_ = 0;                   // ceil(Pd / 2): [2b >= Pd] as [b >= rise_t_]
    std::uint64_t fall_t1_ = 0, fall_t2_ = 0;
    std::string description_;
};

// A periodic wave whose every edge is moved by its own random amount, uniform over
// [-amplitude, +amplitude] picoseconds. Edge n (the falling edge of period k is edge 2k, its
// rising edge 2k - 1) moves by a hash of `seed` and n alone: the same seed always gives the
// same edges, on any machine, and any edge is found without walking the ones before it.
// The amplitude must stay below half the shorter phase less 1 ps, so that edges keep their
// order (the parser checks it); the nominal edges are those of `wave`.
class JitteredSource final : public SignalSource {
public:
    JitteredSource(std::shared_ptr<const PeriodicSource> wave, Picos amplitude, std::uint64_t seed,
                   std::string description);

    std::optional<Edge> next_edge(Picos t) const override;
    bool level_at(Picos t) const override;
    std::string describe() const override { return description_; }
    std::optional<Picos> shortest_gap() const override;

    // How far edge n moves: in [-amplitude, amplitude].
    std::int64_t offset(std::uint64_t n) const;
    void save(StateWriter& w) const override;

private:
    std::shared_ptr<const PeriodicSource> wave_;
    Picos amplitude_;
    std::uint64_t seed_;
    std::uint64_t seed_hash_;
    std::string description_;
};

// A one-bit signal from a VCD file: its level at time 0 and its changes.
class VcdSource final : public SignalSource {
public:
    // Reads `path` and picks the 1-bit variable `name` (its reference or its dotted scope
    // path; empty: the only 1-bit variable of the file). x and z read as low.
    static std::shared_ptr<VcdSource> load(const std::string& path, std::string_view name);
    // Same, from the text of a file (`path` only names it in messages).
    static std::shared_ptr<VcdSource> parse(std::string_view text, const std::string& path,
                                            std::string_view name);
    // Same, from a stream, read as it comes. A file of more than 256 MiB, a word of more than
    // 4096 characters or a control character ends it with a SignalError (a device such as
    // /dev/zero is refused at once).
    static std::shared_ptr<VcdSource> read(std::streambuf& in, const std::string& path,
                                           std::string_view name);

    std::optional<Edge> next_edge(Picos t) const override;
    bool level_at(Picos t) const override;
    std::string describe() const override { return description_; }
    std::optional<Picos> shortest_gap() const override;
    std::optional<Picos> capture_end() const override { return end_; }
    const std::vector<Edge>& edges() const { return edges_; }
    void save(StateWriter& w) const override;
    static std::shared_ptr<VcdSource> load(StateReader& r);

private:
    bool initial_ = false;
    std::vector<Edge> edges_;  // strictly increasing times, alternating levels
    Picos end_ = 0;            // the file's last time
    std::string description_;
};

// One source taking over from another at time `at`, with its own time zero there: up to `at`
// the level is `before`'s (an edge of `before` at exactly `at` still happens); from `at` on
// it is `after`'s at (t - at). When `after` starts on another level than `before` has at
// `at`, the line changes there: an edge at exactly `at`. Switching at time 0 is just `after`.
//
// The one case an edge list cannot show: `before` has an edge at exactly `at` and `after`
// starts on the level from before that edge, a pulse of zero width. next_edge() then gives
// `before`'s edge at `at`, and level_at(at) already has `after`'s level: a consumer that
// walks the edges finds the second edge by comparing the two (see next_edge_after()).
class SwitchedSource final : public SignalSource {
public:
    SwitchedSource(std::shared_ptr<const SignalSource> before,
                   std::shared_ptr<const SignalSource> after, Picos at);

    std::optional<Edge> next_edge(Picos t) const override;
    bool level_at(Picos t) const override;
    std::string describe() const override { return after_->describe(); }
    std::optional<Picos> shortest_gap() const override { return after_->shortest_gap(); }
    void save(StateWriter& w) const override;

private:
    std::shared_ptr<const SignalSource> before_, after_;
    Picos at_;
    bool edge_at_switch_;  // the level changes at `at`
};

// A source as save() wrote it. Throws StateError for a damaged one.
std::shared_ptr<const SignalSource> load_signal_source(StateReader& r);

// Parses the value of the --signal option:
//   low | high | none (= low) | square:FREQ[,duty=PCT][,JITTER] | pulses:HIGH,LOW[,JITTER]
//   | vcd:FILE[,signal=NAME]
// FREQ with Hz, kHz or MHz; durations with ps, ns, us, ms, s or min; decimals allowed.
// JITTER is jitter=PCT[,seed=N]: every edge moves by a random amount within +-PCT % of the
// period (JitteredSource; seed 1 unless given). jitter=0 is the plain wave.
// Throws SignalError.
std::shared_ptr<SignalSource> parse_signal(std::string_view text);
// The file a --signal value reads (vcd:FILE...), if any.
std::optional<std::string> signal_input_file(std::string_view text);

// "125Hz", "1.5kHz", "2MHz" -> hertz.
Ratio parse_frequency(std::string_view text);
// "4ms", "2.5us", "100ns", "1s", "2min" -> picoseconds (must be whole). A value out of range
// throws RangeError.
Picos parse_duration(std::string_view text);

}  // namespace orvex
