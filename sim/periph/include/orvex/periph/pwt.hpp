// PWT (0x40033000): the pulse width timer on the board's pulse input.
//
// Counter clock: the bus clock divided by 2^PRE (PCLKS 1 selects a clock the board lacks: the
// counter stops). The prescaler grid is anchored at the cycle PWTEN is set (or the counter
// clock resumes): counter clocks fall at that cycle + k x 2^PRE. A PRE change takes effect from
// the next counter clock: that clock still comes on the old grid, and the grid re-anchors
// there with the new spacing. Edges and overflows never move the grid; they only restart
// the counter.
//
// An input edge seen at bus cycle c (the first cycle at or after its time) counts at the first
// counter clock at or after c; several edges can count at one clock and are taken in order.
// EDGE 1 and 3 start a measurement on a rising edge, 0 and 2 on a falling one; the counter
// restarts from 0 at the start edge, at the opposite edge (its value there is the first
// phase's width) and at the next start edge (the second phase's width), which latches PPW
// (high phase) and NPW (low phase), sets PWTRDY and begins the next measurement.
// The counter steps past 0xFFFF at the 65536th clock after its last restart: it wraps to 0,
// sets PWTOV and drops the measurement in progress. A phase of exactly 0xFFFF counts is thus
// measured; one of 0x10000 overflows. When an edge counts at the very clock of an overflow,
// the overflow comes first and the edge then acts on the fresh state: a start edge begins a
// new measurement, an opposite edge is ignored.
// Before the first start edge (and after an overflow or a drop) the counter keeps running
// from PWTEN and is not restarted by opposite edges. Changing EDGE, PINSEL or PCLKS while
// running drops the measurement; clearing PWTEN stops the counter and clears it (the flags and
// the latched widths stay), PCLKS 1 holds it where it is.
//
// Flags: a 0 written to PWTOV/PWTRDY clears it only if it was read as 1 since it was last set;
// writing 1 changes nothing. PWTIE & ((POVIE & PWTOV) | (PRDYIE & PWTRDY)) drives line 29,
// stamped with the counter clock that set the flag.
// All of this is computed from the edge list when it is needed: a register access brings the
// state up to the access's cycle, and the only event is at the counter clock at which line 29
// rises (the hardware never lowers it), found by looking ahead on a copy of the state; where
// no rise is near, the event is only a point to look again. Edges and overflows that cannot
// change the line cost no event. Reads are stable for skip-ahead until the first counter
// clock at which a read would answer differently.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "orvex/common/edge_source.hpp"
#include "orvex/periph/model.hpp"

namespace orvex {

class PwtModel final : public Model {
public:
    static constexpr std::uint32_t kBase = 0x40033000;
    static constexpr std::uint32_t kR1 = 0, kR2 = 4;
    static constexpr std::uint32_t kPwtov = 0x1, kPwtrdy = 0x2, kPovie = 0x10, kPrdyie = 0x20,
                                   kPwtie = 0x40, kPwten = 0x80, kPre = 0x700, kEdge = 0x1800,
                                   kPinsel = 0x6000, kPclks = 0x8000, kPpw = 0xFFFF0000;
    static constexpr unsigned kIrqLine = 29;

    explicit PwtModel(const ModelEnv& env);

    // The signal on input channel 0 (null: low), from the current cycle on. Edges already seen
    // but not yet counted (they wait for a counter clock) are read again from the new source,
    // which must agree with the old one before now (SwitchedSource does). Where the new source
    // puts another level at the instant of the last edge counted, the line changes there: an
    // edge, seen now.
    void set_input(std::shared_ptr<const EdgeSource> source);
    // The same source as before a saved state was loaded: the input only, nothing counted.
    void restore_input(std::shared_ptr<const EdgeSource> source);

    // The edge of `source` after `e` (next_edge_after): from the edges the PWT walked lately
    // when `source` is its input and it has this one, else from `source`. For others that
    // follow the input's edges behind the PWT (the board, for listeners that hear them late).
    // Remembers nothing.
    std::optional<Edge> input_edge_after(const EdgeSource& source, const Edge& e) const;

    // Counter value now (for tests and debuggers; the firmware cannot read it).
    std::uint32_t counter();

    void reset() override;

protected:
    std::uint32_t read_reg(std::size_t index, std::uint32_t mask) override;
    void write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) override;
    bool reg_stable(std::size_t index) const override;
    void save_own(StateWriter& w) const override;
    void load_own(StateReader& r) override;

private:
    enum class Phase : std::uint8_t { WaitStart, First, Second };

    // An edge or none, copied field by field: the state is copied at every step of a
    // look-ahead, and a std::optional<Edge> built from narrow stores and copied whole makes the
    // host wait for the stores to land.
    struct MaybeEdge {
        Picos time = 0;
        bool level = false;
        bool present = false;
        MaybeEdge() = default;
        MaybeEdge(const MaybeEdge& o) { *this = o; }
        MaybeEdge& operator=(const MaybeEdge& o) {
            time = o.time;
            level = o.level;
            present = o.present;
            return *this;
        }
        MaybeEdge& operator=(const Edge& e) {
            time = e.time;
            level = e.level;
            present = true;
            return *this;
        }
        MaybeEdge& operator=(const std::optional<Edge>& e) {
            present = e.has_value();
            if (present) {
                time = e->time;
                level = e->level;
            }
            return *this;
        }
        explicit operator bool() const { return present; }
        const MaybeEdge* operator->() const { return this; }
        void reset() { present = false; }
    };

    // The counter, the measurement and the input position: all that time and the input change
    // between accesses. The model looks ahead on a copy.
    struct State {
        // `base` is a counter clock (or the start), at which the counter held `value`.
        Cycle base = 0;
        std::uint32_t value = 0;
        std::uint64_t div = 1, pending_div = 0;  // pending: applies after the next clock
        Phase phase = Phase::WaitStart;
        std::uint32_t first_width = 0;
        std::uint16_t ppw = 0, npw = 0;
        bool ov = false, rdy = false;
        MaybeEdge edge;        // next edge not yet counted
        Cycle edge_cycle = 0;  // first bus cycle at or after its time
        MaybeEdge counted;     // the last edge counted
    };
    // What one step (a counter clock with an overflow or counted edges) did: one byte of bits,
    // built in a register (a struct of bools returned through the stack and read back whole
    // makes the host wait for the narrow stores to land).
    struct Step {
        std::uint8_t bits = 0;
        static constexpr std::uint8_t kSetOv = 1, kSetRdy = 2, kVisible = 4;
        static Step of(bool set_ov, bool set_rdy, bool visible) {
            return {static_cast<std::uint8_t>(unsigned{set_ov} | unsigned{set_rdy} << 1 |
                                              unsigned{visible} << 2)};
        }
        bool set_ov() const { return bits & kSetOv; }
        bool set_rdy() const { return bits & kSetRdy; }
        bool visible() const { return bits & kVisible; }  // a read now answers differently
    };

    bool running() const { return (r1_ & kPwten) && !(r1_ & kPclks); }
    bool rising_start() const { return ((r1_ & kEdge) >> 11) & 1u; }
    static Cycle clock_after(const State& s, std::uint64_t n);   // the n-th clock after base
    static std::uint64_t clocks_until(const State& s, Cycle c);  // clocks to the first >= c
    static std::uint64_t clocks_upto(const State& s, Cycle c);   // clocks in (base, c]
    static void move_base(State& s, std::uint64_t n);
    Cycle next_step(const State& s) const;     // the clock of the next overflow or counted edge
    Step step(State& s) const;                 // takes that clock
    bool on_edge(State& s, bool level) const;  // true: a measurement was latched
    void fetch_edge(State& s, Picos from) const;
    // The edge after the one at `time` that gave `level` (next_edge_after).
    void fetch_after(State& s, Picos time, bool level) const;
    void refetch_edges();
    void start_counter(bool from_zero);
    void catch_up(Cycle target);    // takes the steps up to `target` (the counter stays behind)
    void advance_to(Cycle target);  // catch_up() and the counter up to `target`
    bool line_of(const State& s) const;  // the level line 29 has in state `s`
    // From the present state: the first cycle at which a read answers differently, and (when
    // `for_line`) the first at which line 29 rises, or where to look again if neither is near.
    struct Ahead {
        Cycle visible = kNever, event = kNever;
    };
    Ahead look_ahead(bool for_line) const;
    bool can_rise() const;  // a step may raise line 29 (it is low, and a flag would raise it)
    void arm();
    void on_event();  // the event arm() scheduled
    void note_line(const State& s, Cycle at);  // the state became `s` at cycle `at`
    void update_irq();

    struct Memo {
        bool valid = false;
        bool from_level = false;
        Picos from_time = 0;
        MaybeEdge next;
        Cycle cycle = 0;
    };
    void forget_edges() const { memo_.fill(Memo{}); }
    static std::size_t memo_slot(Picos time, bool level) {
        return ((time * 2 + level) * 0x9E3779B97F4A7C15ull) >> 59;
    }

    // The steps the last look-ahead took from the state as it was then, in order, and how
    // many of them advance_to() has taken: it takes them from here instead of stepping again.
    // Anything else that changes the state, the control bits, the input or the clock drops
    // them (plain counting between steps does not: a step lands where it lands from any
    // clock before it).
    struct Planned {
        explicit Planned(const State& before) : after(before) {}
        Cycle at = 0;
        Step done;
        State after;
    };
    mutable std::vector<Planned> plan_;
    mutable std::size_t plan_pos_ = 0;
    void drop_plan() const {
        plan_.clear();
        plan_pos_ = 0;
    }

    std::shared_ptr<const EdgeSource> input_;
    mutable std::array<Memo, 32> memo_{};  // recent next_edge_after() answers (a hash of 5 bits)
    std::uint32_t r1_ = 0;                 // control bits only; flags and PPW are in st_
    State st_;
    Cycle raised_at_ = kNever;  // the counter clock (or access) that set the line's level 1
    // The first cycle a read may answer differently (look_ahead), unless !visible_known_:
    // then reg_stable() looks ahead from the present state when it is asked.
    mutable Cycle visible_at_ = kNever;
    mutable bool visible_known_ = true;
    Scheduler::EventId event_ = 0;
    // No step before this cycle (0: not known): set by catch_up(), cleared by everything
    // else that changes the state, the control bits, the input or the clock.
    Cycle quiet_until_ = 0;
};

// PWT's register table: offsets, widths, reset values, access, stability and named fields.
// The model follows it; traces, debuggers and the check of the firmware's device header
// read it.
namespace pwt_registers {
inline constexpr RegAccess kFlag = RegAccess::ReadThenZeroClear;
inline constexpr FieldDesc kR1Fields[] = {{"PWTOV", PwtModel::kPwtov, kFlag},
                                          {"PWTRDY", PwtModel::kPwtrdy, kFlag},
                                          {"POVIE", PwtModel::kPovie},
                                          {"PRDYIE", PwtModel::kPrdyie},
                                          {"PWTIE", PwtModel::kPwtie},
                                          {"PWTEN", PwtModel::kPwten},
                                          {"PRE", PwtModel::kPre},
                                          {"EDGE", PwtModel::kEdge},
                                          {"PINSEL", PwtModel::kPinsel},
                                          {"PCLKS", PwtModel::kPclks},
                                          {"PPW", PwtModel::kPpw, RegAccess::ReadOnly}};
inline constexpr FieldDesc kR2Fields[] = {{"NPW", 0xFFFF}};
inline constexpr RegisterDesc kTable[] = {
    // Edges and overflows change them without an event where the line cannot rise.
    {"PWT_R1", PwtModel::kR1, 32, 0, RegAccess::ReadWrite, kR1Fields, Stability::Dynamic},
    {"PWT_R2", PwtModel::kR2, 32, 0, RegAccess::ReadOnly, kR2Fields, Stability::Dynamic},
};
}  // namespace pwt_registers

}  // namespace orvex
