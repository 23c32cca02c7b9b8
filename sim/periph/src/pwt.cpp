#include "orvex/periph/pwt.hpp"
#include "orvex/common/state.hpp"

#include <algorithm>
#include <bit>

namespace orvex {

namespace {
using namespace pwt_registers;
enum : std::size_t { kR1Reg, kR2Reg };
static_assert(table_is_sound(kTable) && std::size(kTable) == 2 &&
              table_entry(kTable, kR1Reg, "PWT_R1") && table_entry(kTable, kR2Reg, "PWT_R2"));
static_assert(irq_line(Signal::IrqPwt) == static_cast<int>(PwtModel::kIrqLine));
constexpr std::uint32_t kControl = PwtModel::kPovie | PwtModel::kPrdyie | PwtModel::kPwtie |
                                   PwtModel::kPwten | PwtModel::kPre | PwtModel::kEdge |
                                   PwtModel::kPinsel | PwtModel::kPclks;
constexpr std::uint32_t kWrap = 0x10000;
// Steps the look-ahead takes (each an overflow or a counter clock with edges), which bounds
// its work: looking for the line's rise, before it settles for an event that only looks again;
// looking for the next change a read would see, before it assumes one there.
constexpr unsigned kRiseSteps = 64;
constexpr unsigned kVisibleSteps = 1;
// Edges taken one by one at one counter clock; at least 4 (see step()).
constexpr unsigned kWalkedEdges = 4;

// The counter clock's divider is a power of two: divisions by it are shifts.
unsigned log2_of(std::uint64_t div) { return static_cast<unsigned>(std::countr_zero(div)); }
std::uint64_t div_floor(std::uint64_t a, std::uint64_t div) { return a >> log2_of(div); }
std::uint64_t div_ceil(std::uint64_t a, std::uint64_t div) { return (a + div - 1) >> log2_of(div); }
}  // namespace

PwtModel::PwtModel(const ModelEnv& env) : Model("PWT", kBase, kTable, env) {
    plan_.reserve(std::max(kRiseSteps, kVisibleSteps));
    // Edge times are in picoseconds: their cycles move when the bus frequency changes.
    clock_.on_change([this] {
        forget_edges();
        drop_plan();
        quiet_until_ = 0;
        if (!running() || !st_.edge) return;
        advance_to(sched_.now());
        quiet_until_ = 0;  // the next edge at another cycle
        if (st_.edge) st_.edge_cycle = clock_.first_cycle_at_or_after(st_.edge->time);
        arm();
    });
}

void PwtModel::reset() {
    quiet_until_ = 0;
    cancel(event_);
    drop_plan();
    r1_ = 0;
    st_ = State{};
    st_.base = sched_.now();
    forget_edges();
    raised_at_ = kNever;
    visible_at_ = kNever;
    visible_known_ = true;
    update_irq();
}

void PwtModel::set_input(std::shared_ptr<const EdgeSource> source) {
    advance_to(sched_.now());
    quiet_until_ = 0;  // other edges ahead
    input_ = std::move(source);
    forget_edges();
    drop_plan();
    if (!running() || (r1_ & kPinsel)) {
        refetch_edges();
    } else if (st_.edge) {
        fetch_edge(st_, st_.edge->time);  // the edges not counted yet, as the new source has them
    } else if (st_.counted) {
        fetch_after(st_, st_.counted.time, st_.counted.level);
    } else {
        refetch_edges();
    }
    arm();
}

// ---- Counter clock arithmetic ----

Cycle PwtModel::clock_after(const State& s, std::uint64_t n) {
    if (n == 0) return s.base;
    if (!s.pending_div) return s.base + n * s.div;
    return s.base + s.div + (n - 1) * s.pending_div;
}

std::uint64_t PwtModel::clocks_until(const State& s, Cycle c) {
    if (c <= s.base) return 0;
    if (!s.pending_div) return div_ceil(c - s.base, s.div);
    const Cycle first = s.base + s.div;
    return c <= first ? 1 : 1 + div_ceil(c - first, s.pending_div);
}

std::uint64_t PwtModel::clocks_upto(const State& s, Cycle c) {
    if (c <= s.base) return 0;
    if (!s.pending_div) return div_floor(c - s.base, s.div);
    const Cycle first = s.base + s.div;
    return c < first ? 0 : 1 + div_floor(c - first, s.pending_div);
}

void PwtModel::move_base(State& s, std::uint64_t n) {
    if (n == 0) return;
    s.base = clock_after(s, n);
    if (s.pending_div) {
        s.div = s.pending_div;
        s.pending_div = 0;
    }
    s.value += static_cast<std::uint32_t>(n);  // callers keep n <= kWrap - value
}

// ---- Measurement ----

Cycle PwtModel::next_step(const State& s) const {
    const std::uint64_t n_ov = kWrap - s.value;
    const std::uint64_t n_edge = s.edge ? clocks_until(s, s.edge_cycle) : n_ov;
    return clock_after(s, std::min(n_ov, n_edge));
}

PwtModel::Step PwtModel::step(State& s) const {
    const bool ov = s.ov, rdy = s.rdy;
    const std::uint16_t ppw = s.ppw, npw = s.npw;
    bool set_ov = false, set_rdy = false;
    const std::uint64_t n_ov = kWrap - s.value;
    const std::uint64_t n_edge = s.edge ? clocks_until(s, s.edge_cycle) : n_ov;
    move_base(s, std::min(n_ov, n_edge));
    if (s.value == kWrap) {  // stepped past 0xFFFF: the overflow comes before any edge here
        s.value = 0;
        s.ov = set_ov = true;
        s.phase = Phase::WaitStart;
    }
    // The edges that count here: those seen by this clock's cycle, at times up to `t`. They
    // are taken in order, but only the first kWalkedEdges one by one: an input faster than the
    // counter puts many at one clock. The counter does not move between them, so after the
    // k-th edge of one clock the state is that after the (k-2)-th for every k >= 6 (each pair
    // of edges latches widths of 0 and starts again, whatever phase the clock began in). Taking
    // 4 edges, and a 5th when the number left is odd, thus ends where all of them would. Levels
    // alternate, so the level at `t` gives that parity.
    for (unsigned walked = 0; s.edge && s.edge_cycle <= s.base; ++walked) {
        if (walked == kWalkedEdges) {
            const Picos t = clock_.time_at(s.base);
            const bool level = input_->level_at(t);
            if (level != s.counted->level) set_rdy |= on_edge(s, s.edge->level);
            s.counted = Edge{t, level};  // stands for the last edge up to t
            fetch_after(s, t, level);
            break;
        }
        s.counted = s.edge;
        fetch_after(s, s.counted.time, s.counted.level);
        set_rdy |= on_edge(s, s.counted.level);
    }
    return Step::of(set_ov, set_rdy, s.ov != ov || s.rdy != rdy || s.ppw != ppw || s.npw != npw);
}

bool PwtModel::on_edge(State& s, bool level) const {
    const bool start = level == rising_start();
    switch (s.phase) {
    case Phase::WaitStart:
        if (!start) return false;
        s.value = 0;
        s.phase = Phase::First;
        return false;
    case Phase::First:
        if (start) {  // only after a lost edge: begin again
            s.value = 0;
            return false;
        }
        s.first_width = s.value;
        s.value = 0;
        s.phase = Phase::Second;
        return false;
    case Phase::Second: {
        if (!start) return false;
        const auto second = static_cast<std::uint16_t>(s.value);
        const auto first = static_cast<std::uint16_t>(s.first_width);
        s.ppw = rising_start() ? first : second;
        s.npw = rising_start() ? second : first;
        s.rdy = true;
        s.value = 0;
        s.phase = Phase::First;
        return true;
    }
    }
    return false;
}

void PwtModel::catch_up(Cycle target) {
    quiet_until_ = 0;
    if (!running()) return;
    // The steps the last look-ahead took, as it took them (the state only from the last one);
    // then any further ones.
    if (plan_pos_ < plan_.size() && plan_[plan_pos_].at <= target) {
        const Planned* p = nullptr;
        do {
            p = &plan_[plan_pos_++];
            if (p->done.set_ov()) flag_set(kR1Reg, kPwtov);
            if (p->done.set_rdy()) flag_set(kR1Reg, kPwtrdy);
            note_line(p->after, p->after.base);
        } while (plan_pos_ < plan_.size() && plan_[plan_pos_].at <= target);
        st_ = p->after;
    }
    Cycle next = plan_pos_ < plan_.size() ? plan_[plan_pos_].at : next_step(st_);
    while (plan_pos_ == plan_.size() && next <= target) {
        const Step done = step(st_);
        if (done.set_ov()) flag_set(kR1Reg, kPwtov);
        if (done.set_rdy()) flag_set(kR1Reg, kPwtrdy);
        note_line(st_, st_.base);
        next = next_step(st_);
    }
    // Plain counting moves no step (a step lands where it lands from any clock before it),
    // and neither do a look-ahead's plan (its first step is this one): until something else
    // changes the state, a read before `next` finds nothing to take.
    quiet_until_ = next;
}

void PwtModel::advance_to(Cycle target) {
    // Before quiet_until_ there is no step to take (catch_up() would find none and leave it).
    if (target >= quiet_until_) catch_up(target);
    // Plain counting up to the target: no overflow can be reached (it would have been taken).
    if (running()) move_base(st_, clocks_upto(st_, target));
}

void PwtModel::fetch_edge(State& s, Picos from) const {
    s.edge.reset();
    if (!input_ || (r1_ & kPinsel)) return;  // channels 1-3 are not connected
    s.edge = input_->next_edge(from);
    if (s.edge) s.edge_cycle = clock_.first_cycle_at_or_after(s.edge->time);
}

void PwtModel::fetch_after(State& s, Picos time, bool level) const {
    s.edge.reset();
    if (!input_ || (r1_ & kPinsel)) return;
    // The look-ahead walks the edges first and advance_to() the same ones later: remember
    // a few, with their cycles (forgotten when the input or the bus clock changes).
    Memo& m = memo_[memo_slot(time, level)];
    if (!(m.valid && m.from_time == time && m.from_level == level)) {
        m.valid = true;
        m.from_time = time;
        m.from_level = level;
        m.next = next_edge_after(*input_, Edge{time, level});
        m.cycle = m.next ? clock_.first_cycle_at_or_after(m.next.time) : 0;
    }
    s.edge = m.next;
    s.edge_cycle = m.cycle;
}

std::optional<Edge> PwtModel::input_edge_after(const EdgeSource& source, const Edge& e) const {
    if (&source == input_.get()) {
        const Memo& m = memo_[memo_slot(e.time, e.level)];
        if (m.valid && m.from_time == e.time && m.from_level == e.level) {
            if (!m.next.present) return std::nullopt;
            return Edge{m.next.time, m.next.level};
        }
    }
    return next_edge_after(source, e);
}

void PwtModel::refetch_edges() {
    // Edges seen from this cycle on: those after the start of the previous cycle.
    const Cycle now = sched_.now();
    fetch_edge(st_, now == 0 ? 0 : clock_.time_at(now - 1) + 1);
}

void PwtModel::start_counter(bool from_zero) {
    st_.base = sched_.now();
    if (from_zero) st_.value = 0;
    st_.div = 1ull << ((r1_ & kPre) >> 8);
    st_.pending_div = 0;
    st_.phase = Phase::WaitStart;
    refetch_edges();
}

std::uint32_t PwtModel::counter() {
    advance_to(sched_.now());
    return st_.value;
}

// ---- Events, the line and stability ----

bool PwtModel::line_of(const State& s) const {
    return (r1_ & kPwtie) && (((r1_ & kPovie) && s.ov) || ((r1_ & kPrdyie) && s.rdy));
}

PwtModel::Ahead PwtModel::look_ahead(bool for_line) const {
    Ahead a;
    if (!running()) return a;
    const bool rise = for_line && can_rise();
    drop_plan();
    // Each step in place on a copy of the state before it (plan_ keeps its capacity: no entry
    // moves while the next is made from it).
    const State* s = &st_;
    for (unsigned i = 0; i < (rise ? kRiseSteps : kVisibleSteps); ++i) {
        Planned& p = plan_.emplace_back(*s);
        p.done = step(p.after);
        p.at = p.after.base;  // the clock the step took: next_step() of the state before
        s = &p.after;
        if (p.done.visible() && a.visible == kNever) a.visible = p.at;
        if (rise && line_of(*s)) {
            a.event = p.at;
            return a;
        }
        if (!rise && a.visible != kNever) return a;
    }
    // Nothing settled this far ahead: trust reads no further, and look again from here.
    a.visible = std::min(a.visible, s->base);
    if (rise) a.event = s->base;
    return a;
}

bool PwtModel::can_rise() const {
    // Only a flag the hardware sets can raise the line; nothing the hardware does lowers it.
    return running() && !line_of(st_) && (r1_ & kPwtie) && (r1_ & (kPovie | kPrdyie));
}

void PwtModel::arm() {
    cancel(event_);
    if (!can_rise()) {  // no event: what reads may see is looked for when it is asked
        visible_known_ = false;
        return;
    }
    const Ahead a = look_ahead(true);
    visible_at_ = a.visible;
    visible_known_ = true;
    if (a.event == kNever) return;
    event_ = sched_.at(a.event, [this] { on_event(); });
}

void PwtModel::on_event() {
    event_ = 0;
    advance_to(sched_.now());
    update_irq();
    arm();
}

bool PwtModel::reg_stable(std::size_t) const {
    // Nothing a read shows changes before the next event of any device. Where the last
    // look-ahead is behind (or there was none), the state as the last access left it says
    // when: any state on the way gives a sound bound.
    if (!visible_known_) {
        visible_at_ = look_ahead(false).visible;
        visible_known_ = true;
    }
    return visible_at_ >= sched_.next();
}

void PwtModel::note_line(const State& s, Cycle at) {
    if (!line_of(s))
        raised_at_ = kNever;
    else if (raised_at_ == kNever)
        raised_at_ = at;
}

void PwtModel::update_irq() {
    const Cycle now = sched_.now();
    note_line(st_, now);
    drive_irq(kIrqLine, line_of(st_), Signal::IrqPwt, raised_at_ == kNever ? now : raised_at_);
}

// ---- Registers ----

std::uint32_t PwtModel::read_reg(std::size_t index, std::uint32_t) {
    // What a read shows (the flags and the widths, not the counter) is up to date once the
    // steps up to now are taken.
    if (sched_.now() >= quiet_until_) catch_up(sched_.now());
    // Past the change the last look-ahead saw: reg_stable() looks for the next one.
    if (sched_.now() >= visible_at_) visible_known_ = false;
    if (index == kR2Reg) return st_.npw;
    return (std::uint32_t{st_.ppw} << 16) | r1_ | (st_.ov ? kPwtov : 0) | (st_.rdy ? kPwtrdy : 0);
}

void PwtModel::write_reg(std::size_t, std::uint32_t value, std::uint32_t mask) {
    // Only PWT_R1 is writable. The flags arrive as they end up: the base applied the two-step
    // clear (a 0 written over a flag read as 1 since it was set).
    advance_to(sched_.now());
    quiet_until_ = 0;  // the control bits and the flags may change the steps ahead
    const bool ov = st_.ov, rdy = st_.rdy;
    if (mask & kPwtov) st_.ov = (value & kPwtov) != 0;
    if (mask & kPwtrdy) st_.rdy = (value & kPwtrdy) != 0;

    const bool was_running = running();
    const std::uint32_t old = r1_;
    r1_ = (r1_ & ~mask) | (value & mask & kControl);
    const std::uint32_t changed = old ^ r1_;
    // A write that changes nothing (the handler's second clear) leaves the look-ahead valid.
    if (!changed && st_.ov == ov && st_.rdy == rdy) return;
    drop_plan();
    if (!running()) {
        if (old & kPwten && !(r1_ & kPwten)) st_.value = 0;  // disabled: counter cleared
        st_.div = 1ull << ((r1_ & kPre) >> 8);
        st_.pending_div = 0;
        st_.phase = Phase::WaitStart;
    } else if (!was_running) {
        start_counter(changed & kPwten);  // PWTEN set: from 0; clock back: where it stopped
    } else {
        if (changed & kPre) st_.pending_div = 1ull << ((r1_ & kPre) >> 8);
        if (changed & (kEdge | kPinsel)) st_.phase = Phase::WaitStart;
        if (changed & kPinsel) refetch_edges();
    }
    update_irq();
    arm();
}

// ---- Saved state ----

namespace {

void save_edge(StateWriter& w, bool present, Picos time, bool level) {
    w.boolean(present);
    w.u64(time);
    w.boolean(level);
}

}  // namespace

void PwtModel::restore_input(std::shared_ptr<const EdgeSource> source) {
    input_ = std::move(source);
    forget_edges();
    drop_plan();
}

void PwtModel::save_own(StateWriter& w) const {
    w.u32(r1_);
    w.u64(st_.base);
    w.u32(st_.value);
    w.u64(st_.div);
    w.u64(st_.pending_div);
    w.u8(static_cast<std::uint8_t>(st_.phase));
    w.u32(st_.first_width);
    w.u16(st_.ppw);
    w.u16(st_.npw);
    w.boolean(st_.ov);
    w.boolean(st_.rdy);
    save_edge(w, st_.edge.present, st_.edge.time, st_.edge.level);
    w.u64(st_.edge_cycle);
    save_edge(w, st_.counted.present, st_.counted.time, st_.counted.level);
    w.u64(raised_at_);
    sched_.save_event(w, event_);
}

void PwtModel::load_own(StateReader& r) {
    const auto edge = [&r](MaybeEdge& e) {
        e.present = r.boolean();
        e.time = r.u64();
        e.level = r.boolean();
    };
    r1_ = r.u32();
    State s;
    s.base = r.u64();
    s.value = r.u32();
    s.div = r.u64();
    s.pending_div = r.u64();
    const std::uint8_t phase = r.u8();
    if (phase > static_cast<std::uint8_t>(Phase::Second)) r.fail("an unknown PWT phase");
    s.phase = static_cast<Phase>(phase);
    s.first_width = r.u32();
    s.ppw = r.u16();
    s.npw = r.u16();
    s.ov = r.boolean();
    s.rdy = r.boolean();
    edge(s.edge);
    s.edge_cycle = r.u64();
    edge(s.counted);
    // Dividers are powers of two (the shifts rely on it), the count below the wrap.
    const auto power = [](std::uint64_t d) { return d != 0 && (d & (d - 1)) == 0; };
    if (!power(s.div) || (s.pending_div && !power(s.pending_div)) || s.value > kWrap)
        r.fail("PWT counter state out of range");
    st_ = s;
    raised_at_ = r.u64();
    // What the look-ahead and the edge memo knew is found again when it is needed.
    forget_edges();
    drop_plan();
    quiet_until_ = 0;
    visible_at_ = kNever;
    visible_known_ = false;
    event_ = 0;
    if (const auto e = Scheduler::read_event(r))
        event_ = sched_.restore(*e, [this] { on_event(); });
}

}  // namespace orvex
