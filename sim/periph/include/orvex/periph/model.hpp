// Common ground of the peripheral models: one register table per model, byte-lane dispatch of
// narrow and wide accesses, the clock gate, the interrupt line and the board signals.
//
// A model describes its registers once (RegisterDesc). The base class finds the register(s) an
// access covers, hands the model whole-register reads and writes with a mask of the bits the
// access may change, merges the answer back into the access's byte lanes (little-endian) and
// reports, once per address, any byte that no register covers. It applies the table's access
// column, so the model only decides what a register holds:
//   - ReadOnly bits never reach the model's write (they are not in the mask);
//   - WriteOneClear and ReadThenZeroClear bits reach it as the value they take: the base reads
//     the register (without side effects), clears what the write clears and keeps the rest;
//     for ReadThenZeroClear it remembers which 1s were read, and the model says when the
//     hardware sets such a bit again (flag_set);
//   - Set, Clear and Toggle registers read 0 without asking the model and are written as
//     the new value of the register they act on.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/clock.hpp"
#include "orvex/common/device.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/scheduler.hpp"
#include "orvex/common/signals.hpp"

namespace orvex {

// Where the models say what they noticed (unimplemented registers, lost bytes). One line each,
// without a trailing newline.
using DiagnosticSink = std::function<void(std::string_view)>;

// Pin and line levels leave the models through this; the board fans them out to listeners.
class SignalSink {
public:
    virtual ~SignalSink() = default;
    // Cheap test before a model spends work on a signal nobody records (UART bits).
    virtual bool wants(Signal s) const = 0;
    virtual void signal_changed(const SignalChange& change) = 0;
    // Only listeners that take `s` late want it (Board::Delivery::Deferred): a model may
    // then keep the changes it knows ahead, without an event each, until the sink takes
    // them (UartModel::take_tx).
    virtual bool wants_deferred(Signal s) const {
        (void)s;
        return false;
    }
    // The sink takes what a model keeps for it up to now: before the model drops it.
    virtual void take_deferred() {}
};

// Answers whether a peripheral's clock gate is open (SIM_SCGC): a word of gate bits that its
// owner keeps, read by every access of a gated model (no virtual call on that path).
class ClockGates {
public:
    bool gate_open(std::uint32_t mask) const { return (open_gates_ & mask) == mask; }

protected:
    std::uint32_t open_gates_ = 0;  // bit set: that gate is open
};

// What every model is built with. `irq` and `signals` may be null (unit tests that do not
// care); `diag` null writes to stderr.
struct ModelEnv {
    Scheduler& sched;
    Clock& clock;
    IrqSink* irq = nullptr;
    SignalSink* signals = nullptr;
    DiagnosticSink diag = nullptr;
};

class Model : public Device {
public:
    Model(std::string_view name, std::uint32_t base, std::span<const RegisterDesc> regs,
          const ModelEnv& env);

    std::string_view name() const override { return name_; }
    std::uint32_t base() const { return base_; }
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) final;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) final;
    bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) final;
    bool read_is_stable(std::uint32_t offset, unsigned size) const final;
    std::span<const RegisterDesc> registers() const final { return regs_; }
    bool clock_gated() const final { return gates_ && !gates_->gate_open(gate_mask_); }

    // Accesses fault while `gates` says the bits `mask` are closed (null: always open).
    void set_clock_gate(const ClockGates* gates, std::uint32_t mask) {
        gates_ = gates;
        gate_mask_ = mask;
    }
    void set_diagnostics(DiagnosticSink sink) { diag_ = std::move(sink); }
    void set_signal_sink(SignalSink* s) { signals_ = s; }
    void set_irq_sink(IrqSink* irq) { irq_ = irq; }

    // Index of the register named `name` in registers(); throws std::out_of_range.
    std::size_t reg_index(std::string_view name) const;

    // Saved state (state.hpp): one section named after the model, with what the base keeps
    // (read flags, line levels, addresses already reported) and the model's own state. A
    // model restores its scheduled events itself, at their saved cycles and order.
    void save(StateWriter& w) const;
    void load(StateReader& r);

protected:
    virtual void save_own(StateWriter& w) const = 0;
    virtual void load_own(StateReader& r) = 0;

    // Whole-register access. `mask` has the bits of the bytes the access covers; a narrow
    // write leaves the other bytes as they are (the model merges) and a narrow read only
    // "sees" the masked bits (matters for read-sensitive flags).
    virtual std::uint32_t read_reg(std::size_t index, std::uint32_t mask) = 0;
    virtual void write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) = 0;
    // A write that reached only read-only bits of register `index` (nothing changes); a model
    // may say why.
    virtual void write_ignored(std::size_t index) { (void)index; }
    // True while read_reg() serves peek() or the base's own look at a register before a
    // write: it must then change nothing (no read-sensitive flag marked, nothing cleared).
    bool peeking() const { return peeking_; }
    // The hardware set `bits` (ReadThenZeroClear bits of register `index`): a read before now
    // no longer lets a 0 written clear them.
    void flag_set(std::size_t index, std::uint32_t bits) { seen_[index] &= ~bits; }

    // For a register declared Stability::Dynamic: whether a read of it is stable until the
    // next scheduled event (see Device::read_is_stable). The safe answer is the default.
    virtual bool reg_stable(std::size_t index) const {
        (void)index;
        return false;
    }

    // One line on the diagnostic stream, every time / only the first time for `addr`.
    void diag(std::string_view msg) const;
    void diag_once(std::uint32_t addr, std::string_view msg);

    // Drives interrupt line `line`; only changes reach the sink and the signal. `at` is the
    // cycle at which the model's state gave the line this level (a flag set by a counter
    // clock or a tick, not the later instruction boundary at which its event runs): the
    // signal is stamped with it. The core takes the interrupt at its next boundary anyway.
    void drive_irq(unsigned line, bool level, Signal signal, Cycle at);
    // A pin level change at `time` (exact) / the current cycle.
    void emit(Signal s, bool level, Picos time, Cycle cycle);
    void emit_now(Signal s, bool level) { emit(s, level, clock_.now_ps(), sched_.now()); }
    bool signal_wanted(Signal s) const { return signals_ && signals_->wants(s); }
    bool signal_wanted_deferred(Signal s) const { return signals_ && signals_->wants_deferred(s); }
    void give_deferred() {
        if (signals_) signals_->take_deferred();
    }

    // Cancels the event `id` (if any) and sets it to 0.
    void cancel(Scheduler::EventId& id);

    Scheduler& sched_;
    Clock& clock_;

private:
    // Per register, the bits the access column gives each behaviour.
    struct Bits {
        std::uint32_t read_only = 0, write_one_clear = 0, read_then_zero_clear = 0;
        std::size_t acts_on = 0;  // Set, Clear, Toggle: index of the register changed
    };
    bool gated(std::uint32_t offset, unsigned size, const char* what);  // says so once
    [[gnu::cold]] void report_gated(std::uint32_t offset, unsigned size, const char* what);
    void report_unmapped(std::uint32_t offset, unsigned size, std::uint32_t covered,
                         const char* what);
    std::uint32_t look(std::size_t index);  // read_reg() with no side effect
    // The register an access of `size` bytes at `offset` covers exactly (its whole width),
    // or -1: such an access needs no byte lanes and reaches no unimplemented byte.
    int whole_register(std::uint32_t offset, unsigned size) const {
        if (offset >= whole_.size()) return -1;
        const int i = whole_[offset];
        return i >= 0 && regs_[static_cast<std::size_t>(i)].width == 8 * size ? i : -1;
    }
    // Model::read/write beyond one whole register of an open gate: byte lanes, gaps, faults.
    [[gnu::noinline]] bool read_lanes(std::uint32_t offset, unsigned size, std::uint32_t& value);
    [[gnu::noinline]] bool write_lanes(std::uint32_t offset, unsigned size, std::uint32_t value);
    std::uint32_t read_one(std::size_t index, std::uint32_t mask);
    void write_one(std::size_t index, std::uint32_t value, std::uint32_t mask);

    std::string name_;
    std::uint32_t base_;
    std::span<const RegisterDesc> regs_;
    std::vector<Bits> bits_;
    std::vector<std::uint32_t> seen_;  // ReadThenZeroClear bits read as 1, per register
    std::vector<std::int16_t> whole_;  // by offset: the register that starts there, or -1
    IrqSink* irq_;
    SignalSink* signals_;
    DiagnosticSink diag_;
    const ClockGates* gates_ = nullptr;
    std::uint32_t gate_mask_ = 0;
    std::set<std::uint32_t> reported_;
    bool peeking_ = false;
    std::uint32_t irq_levels_ = 0;
};

}  // namespace orvex
