#include "orvex/periph/pwt.hpp"

#include <algorithm>

namespace orvex {

namespace {
using namespace pwt_registers;
enum : std::size_t { kR1Reg, kR2Reg };
static_assert(table_is_sound(kTable) && std::size(kTable) == 2 &&
              table_entry(kTable, kR1Reg, "PWT_R1") && table_entry(kTable, kR2Reg, "PWT_R2"));
constexpr std::uint32_t kControl = PwtModel::kPovie | PwtModel::kPrdyie | PwtModel::kPwtie |
                                   PwtModel::kPwten | PwtModel::kPre | PwtModel::kEdge |
                                   PwtModel::kPinsel | PwtModel::kPclks;
constexpr std::uint32_t kWrap = 0x10000;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
static_assert(irq_line(Signal::IrqPwt) == static_cast<int>(PwtModel::kIrqLine));
}  // namespace

PwtModel::PwtModel(const ModelEnv& env) : Model("PWT", kBase, kTable, env) {
    // Edge times are in picoseconds: their cycles move when the bus frequency changes.
    clock_.on_change([this] {
        if (!running() || !edge_) return;
        advance_to(sched_.now());
        if (edge_) edge_cycle_ = clock_.first_cycle_at_or_after(edge_->time);
        arm();
    });
}

void PwtModel::reset() {
    cancel(event_);
    r1_ = 0;
    ppw_ = npw_ = 0;
    ov_ = rdy_ = false;
    base_ = sched_.now();
    value_ = 0;
    div_ = 1;
    pending_div_ = 0;
    phase_ = Phase::WaitStart;
    first_width_ = 0;
    edge_.reset();
    counted_.reset();
    raised_at_ = kNever;
    update_irq();
}

void PwtModel::set_input(std::shared_ptr<const EdgeSource> source) {
    advance_to(sched_.now());
    input_ = std::move(source);
    if (!running() || (r1_ & kPinsel)) {
        refetch_edges();
    } else if (edge_) {
        fetch_edge(edge_->time);  // the edges not counted yet, as the new source has them
    } else if (counted_) {
        fetch_after(*counted_);
    } else {
        refetch_edges();
    }
    arm();
}

// ---- Counter clock arithmetic ----

Cycle PwtModel::clock_after(std::uint64_t n) const {
    if (n == 0) return base_;
    if (!pending_div_) return base_ + n * div_;
    return base_ + div_ + (n - 1) * pending_div_;
}

std::uint64_t PwtModel::clocks_until(Cycle c) const {
    if (c <= base_) return 0;
    if (!pending_div_) return ceil_div(c - base_, div_);
    const Cycle first = base_ + div_;
    return c <= first ? 1 : 1 + ceil_div(c - first, pending_div_);
}

std::uint64_t PwtModel::clocks_upto(Cycle c) const {
    if (c <= base_) return 0;
    if (!pending_div_) return (c - base_) / div_;
    const Cycle first = base_ + div_;
    return c < first ? 0 : 1 + (c - first) / pending_div_;
}

void PwtModel::move_base(std::uint64_t n) {
    if (n == 0) return;
    base_ = clock_after(n);
    if (pending_div_) {
        div_ = pending_div_;
        pending_div_ = 0;
    }
    value_ += static_cast<std::uint32_t>(n);  // callers keep n <= kWrap - value_
}

// ---- Measurement ----

void PwtModel::advance_to(Cycle target) {
    if (!running()) return;
    for (;;) {
        const std::uint64_t n_ov = kWrap - value_;
        const std::uint64_t n_edge = edge_ ? clocks_until(edge_cycle_) : n_ov + 1;
        const std::uint64_t n = std::min(n_ov, n_edge);
        if (clock_after(n) > target) break;
        move_base(n);
        if (value_ == kWrap) {  // stepped past 0xFFFF
            value_ = 0;
            ov_ = true;
            flag_set(kR1Reg, kPwtov);
            phase_ = Phase::WaitStart;
        }
        while (edge_ && edge_cycle_ <= base_) {
            counted_ = edge_;
            fetch_after(*counted_);
            on_edge(counted_->level);
        }
        note_line(base_);
    }
    // Plain counting up to the target: no overflow can be reached (it would have been taken).
    move_base(clocks_upto(target));
}

void PwtModel::on_edge(bool level) {
    const bool start = level == rising_start();
    switch (phase_) {
    case Phase::WaitStart:
        if (!start) return;
        value_ = 0;
        phase_ = Phase::First;
        return;
    case Phase::First:
        if (start) {  // only after a lost edge: begin again
            value_ = 0;
            return;
        }
        first_width_ = value_;
        value_ = 0;
        phase_ = Phase::Second;
        return;
    case Phase::Second: {
        if (!start) return;
        const auto second = static_cast<std::uint16_t>(value_);
        const auto first = static_cast<std::uint16_t>(first_width_);
        ppw_ = rising_start() ? first : second;
        npw_ = rising_start() ? second : first;
        rdy_ = true;
        flag_set(kR1Reg, kPwtrdy);
        value_ = 0;
        phase_ = Phase::First;
        return;
    }
    }
}

void PwtModel::fetch_edge(Picos from) {
    edge_.reset();
    if (!input_ || (r1_ & kPinsel)) return;  // channels 1-3 are not connected
    edge_ = input_->next_edge(from);
    if (edge_) edge_cycle_ = clock_.first_cycle_at_or_after(edge_->time);
}

void PwtModel::fetch_after(const Edge& e) {
    edge_.reset();
    if (!input_ || (r1_ & kPinsel)) return;
    edge_ = next_edge_after(*input_, e);
    if (edge_) edge_cycle_ = clock_.first_cycle_at_or_after(edge_->time);
}

void PwtModel::refetch_edges() {
    // Edges seen from this cycle on: those after the start of the previous cycle.
    const Cycle now = sched_.now();
    fetch_edge(now == 0 ? 0 : clock_.time_at(now - 1) + 1);
}

void PwtModel::start_counter(bool from_zero) {
    base_ = sched_.now();
    if (from_zero) value_ = 0;
    div_ = 1ull << ((r1_ & kPre) >> 8);
    pending_div_ = 0;
    phase_ = Phase::WaitStart;
    refetch_edges();
}

std::uint32_t PwtModel::counter() {
    advance_to(sched_.now());
    return value_;
}

void PwtModel::arm() {
    cancel(event_);
    if (!running()) return;
    const std::uint64_t n_ov = kWrap - value_;
    const std::uint64_t n_edge = edge_ ? clocks_until(edge_cycle_) : n_ov;
    event_ = sched_.at(clock_after(std::min(n_ov, n_edge)), [this] {
        event_ = 0;
        advance_to(sched_.now());
        update_irq();
        arm();
    });
}

bool PwtModel::line_wanted() const {
    return (r1_ & kPwtie) && (((r1_ & kPovie) && ov_) || ((r1_ & kPrdyie) && rdy_));
}

void PwtModel::note_line(Cycle at) {
    if (!line_wanted())
        raised_at_ = kNever;
    else if (raised_at_ == kNever)
        raised_at_ = at;
}

void PwtModel::update_irq() {
    const Cycle now = sched_.now();
    note_line(now);
    drive_irq(kIrqLine, line_wanted(), Signal::IrqPwt, raised_at_ == kNever ? now : raised_at_);
}

// ---- Registers ----

std::uint32_t PwtModel::read_reg(std::size_t index, std::uint32_t) {
    advance_to(sched_.now());
    if (index == kR2Reg) return npw_;
    return (std::uint32_t{ppw_} << 16) | r1_ | (ov_ ? kPwtov : 0) | (rdy_ ? kPwtrdy : 0);
}

void PwtModel::write_reg(std::size_t, std::uint32_t value, std::uint32_t mask) {
    // Only PWT_R1 is writable. The flags arrive as they end up: the base applied the two-step
    // clear (a 0 written over a flag read as 1 since it was set).
    advance_to(sched_.now());
    if (mask & kPwtov) ov_ = (value & kPwtov) != 0;
    if (mask & kPwtrdy) rdy_ = (value & kPwtrdy) != 0;

    const bool was_running = running();
    const std::uint32_t old = r1_;
    r1_ = (r1_ & ~mask) | (value & mask & kControl);
    const std::uint32_t changed = old ^ r1_;
    if (!running()) {
        if (old & kPwten && !(r1_ & kPwten)) value_ = 0;  // disabled: counter cleared
        div_ = 1ull << ((r1_ & kPre) >> 8);
        pending_div_ = 0;
        phase_ = Phase::WaitStart;
    } else if (!was_running) {
        start_counter(changed & kPwten);  // PWTEN set: from 0; clock back: where it stopped
    } else {
        if (changed & kPre) pending_div_ = 1ull << ((r1_ & kPre) >> 8);
        if (changed & (kEdge | kPinsel)) phase_ = Phase::WaitStart;
        if (changed & kPinsel) refetch_edges();
    }
    update_irq();
    arm();
}

}  // namespace orvex
