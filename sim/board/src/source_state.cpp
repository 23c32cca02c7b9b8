// The signal sources' saved state: each source's kind and exact constants.
#include "orvex/board/signal_source.hpp"
#include "orvex/common/state.hpp"

namespace orvex {

namespace {

// Kinds as the state writes them; a new kind takes the next number.
enum class Kind : std::uint8_t { Constant, Periodic, Jittered, Vcd, Switched };

// Writes the low half first, so 2^64 + 5 goes out as 5 and then 1; get_u128 relies on that order.
void put_u128(StateWriter& w, PeriodicSource::u128 v) {
    w.u64(static_cast<std::uint64_t>(v));
    w.u64(static_cast<std::uint64_t>(v >> 64));
}

PeriodicSource::u128 get_u128(StateReader& r) {
    // The low half needs its own statement: with both reads in one expression, C++ would not fix
    // which ran first, and the halves could swap. The high half is widened before the shift, since
    // shifting a 64-bit value by 64 is undefined.
    const std::uint64_t lo = r.u64();
    return static_cast<PeriodicSource::u128>(r.u64()) << 64 | lo;
}

// Switches nest one per signal change: deep enough for any run, not for a damaged file.
constexpr unsigned kMostNested = 100000;

std::shared_ptr<const SignalSource> load_nested(StateReader& r, unsigned depth);

}  // namespace

void ConstantSource::save(StateWriter& w) const {
    w.u8(static_cast<std::uint8_t>(Kind::Constant));
    w.boolean(level_);
}

void PeriodicSource::save(StateWriter& w) const {
    w.u8(static_cast<std::uint8_t>(Kind::Periodic));
    put_u128(w, q_period_);
    put_u128(w, q_high_);
    w.u64(r_period_);
    w.u64(d_period_);
    w.u64(rise_t_);
    w.u64(fall_t1_);
    w.u64(fall_t2_);
    w.text(description_);
}

// Expects the kind byte to be consumed already, by load_nested or its Jittered case, and reads the
// fields in the order save wrote them.
std::shared_ptr<PeriodicSource> PeriodicSource::load(StateReader& r) {
    auto p = std::shared_ptr<PeriodicSource>(new PeriodicSource());
    p->q_period_ = get_u128(r);
    p->q_high_ = get_u128(r);
    p->r_period_ = r.u64();
    p->d_period_ = r.u64();
    p->rise_t_ = r.u64();
    p->fall_t1_ = r.u64();
    p->fall_t2_ = r.u64();
    p->description_ = r.text();
    // What the edge arithmetic divides by and relies on.
    if (p->d_period_ == 0 || p->r_period_ >= p->d_period_ || p->q_high_ >= p->period_num() ||
        p->fall_t1_ > p->d_period_ || p->fall_t2_ > p->d_period_ || p->rise_t_ > p->d_period_ ||
        p->period_num() == 0)
        r.fail("a periodic signal whose constants do not fit together");
    return p;
}

void JitteredSource::save(StateWriter& w) const {
    w.u8(static_cast<std::uint8_t>(Kind::Jittered));
    // The wave writes its own kind byte too, which load_nested checks before it loads the wave.
    wave_->save(w);
    w.u64(amplitude_);
    w.u64(seed_);
    w.text(description_);
}

void VcdSource::save(StateWriter& w) const {
    w.u8(static_cast<std::uint8_t>(Kind::Vcd));
    w.boolean(initial_);
    w.u64(edges_.size());
    for (const Edge& e : edges_) {
        w.u64(e.time);
        w.boolean(e.level);
    }
    w.text(description_);
}

std::shared_ptr<VcdSource> VcdSource::load(StateReader& r) {
    auto v = std::shared_ptr<VcdSource>(new VcdSource());
    v->initial_ = r.boolean();
    // Holds the level before the next edge, so each edge must flip it and come strictly later than
    // the last. From a low start, (100, high), (250, low) loads, but a first edge of (100, low)
    // fails. The binary searches in next_edge and level_at need this time order.
    bool level = v->initial_;
    for (std::uint64_t n = r.count(9); n > 0; --n) {
        const Picos t = r.u64();
        const bool l = r.boolean();
        if ((!v->edges_.empty() && t <= v->edges_.back().time) || l == level)
            r.fail("a VCD signal whose edges are out of order");
        v->edges_.push_back({t, l});
        level = l;
    }
    v->description_ = r.text();
    return v;
}

void SwitchedSource::save(StateWriter& w) const {
    w.u8(static_cast<std::uint8_t>(Kind::Switched));
    w.u64(at_);
    before_->save(w);
    after_->save(w);
}

namespace {

std::shared_ptr<const SignalSource> load_nested(StateReader& r, unsigned depth) {
    if (depth > kMostNested) r.fail("signal changes nested deeper than any run makes them");
    // Kind has a fixed underlying type, so casting any byte to it is valid; a number without a
    // case leaves the switch and reaches the failure at the end.
    const std::uint8_t kind = r.u8();
    switch (static_cast<Kind>(kind)) {
    case Kind::Constant: return std::make_shared<ConstantSource>(r.boolean());
    case Kind::Periodic: return PeriodicSource::load(r);
    case Kind::Jittered: {
        if (r.u8() != static_cast<std::uint8_t>(Kind::Periodic))
            r.fail("a jittered signal without its periodic wave");
        auto wave = PeriodicSource::load(r);
        const Picos amplitude = r.u64();
        const std::uint64_t seed = r.u64();
        std::string description = r.text();
        // Computed in 128 bits because doubling a large amplitude could wrap in 64: 2^63 would
        // become 0 and pass. An amplitude of 10 needs a shorter phase of at least 22; zero is
        // exempt.
        if (2 * static_cast<PeriodicSource::u128>(amplitude) + 2 > wave->shorter_phase() &&
            amplitude != 0)
            r.fail("a jitter wider than the wave's phases");
        return std::make_shared<JitteredSource>(std::move(wave), amplitude, seed,
                                                std::move(description));
    }
    case Kind::Vcd: return VcdSource::load(r);
    case Kind::Switched: {
        const Picos at = r.u64();
        // Separate statements keep the reads in save's order, before and then after; as call
        // arguments their order would be unspecified. Each level down adds one to depth, which
        // bounds the recursion.
        auto before = load_nested(r, depth + 1);
        auto after = load_nested(r, depth + 1);
        return std::make_shared<SwitchedSource>(std::move(before), std::move(after), at);
    }
    }
    r.fail("an unknown kind of signal (" + std::to_string(kind) + ")");
}

}  // namespace

std::shared_ptr<const SignalSource> load_signal_source(StateReader& r) {
    return load_nested(r, 0);
}

}  // namespace orvex
