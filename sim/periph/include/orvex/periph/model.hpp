// Common ground of the peripheral models: one register table per model, byte-lane dispatch of
// narrow and wide accesses, the clock gate, the interrupt line and the board signals.
//
// A model describes its registers once (RegisterDesc). The base class finds the register(s) an
// access covers, hands the model whole-register reads and writes with a mask of the bytes the
// access actually touched, merges the answer back into the access's byte lanes (little-endian)
// and reports, once per address, any byte that no register covers. The model itself only
// decides what a register holds.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "orvex/common/device.hpp"
#include "orvex/common/clock.hpp"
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
};

// Answers whether a peripheral's clock gate is open (SIM_SCGC).
class ClockGates {
public:
    virtual ~ClockGates() = default;
    virtual bool gate_open(std::uint32_t mask) const = 0;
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

protected:
    // Whole-register access. `mask` has the bits of the bytes the access covers; a narrow
    // write leaves the other bytes as they are (the model merges) and a narrow read only
    // "sees" the masked bits (matters for read-sensitive flags).
    virtual std::uint32_t read_reg(std::size_t index, std::uint32_t mask) = 0;
    virtual void write_reg(std::size_t index, std::uint32_t value, std::uint32_t mask) = 0;
    // True while read_reg() serves peek(): it must then change nothing (no read-sensitive flag
    // marked, nothing cleared).
    bool peeking() const { return peeking_; }

    // Whether a read of this register is stable between scheduled events (see Device).
    virtual bool reg_stable(std::size_t index) const {
        (void)index;
        return true;
    }

    // One line on the diagnostic stream, every time / only the first time for `addr`.
    void diag(std::string_view msg) const;
    void diag_once(std::uint32_t addr, std::string_view msg);

    // Drives interrupt line `line`; only changes reach the sink and the signal.
    void drive_irq(unsigned line, bool level, Signal signal);
    // A pin level change at `time` (exact) / the current cycle.
    void emit(Signal s, bool level, Picos time, Cycle cycle);
    void emit_now(Signal s, bool level) { emit(s, level, clock_.now_ps(), sched_.now()); }
    bool signal_wanted(Signal s) const { return signals_ && signals_->wants(s); }

    // Cancels the event `id` (if any) and sets it to 0.
    void cancel(Scheduler::EventId& id);

    Scheduler& sched_;
    Clock& clock_;

private:
    bool gated(std::uint32_t offset, unsigned size, const char* what);
    void report_unmapped(std::uint32_t offset, unsigned size, std::uint32_t covered,
                         const char* what);

    std::string name_;
    std::uint32_t base_;
    std::span<const RegisterDesc> regs_;
    IrqSink* irq_;
    SignalSink* signals_;
    DiagnosticSink diag_;
    const ClockGates* gates_ = nullptr;
    std::uint32_t gate_mask_ = 0;
    std::set<std::uint32_t> reported_;
    bool peeking_ = false;
    std::uint32_t irq_levels_ = 0;
};

// Formats `v` as 0x%08X / 0x%0Nx for messages.
std::string hex(std::uint32_t v, int digits = 8);

}  // namespace orvex
