#include "orvex/periph/model.hpp"

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace orvex {

std::string hex(std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

namespace {

// Bits of register bytes [lo, hi) (byte numbers inside the register).
std::uint32_t byte_mask(unsigned lo, unsigned hi) {
    std::uint32_t m = 0;
    for (unsigned b = lo; b < hi; ++b) m |= 0xFFu << (8 * b);
    return m;
}

struct Overlap {
    unsigned lo, hi;  // absolute offsets [lo, hi)
};

bool overlap(const RegisterDesc& r, std::uint32_t off, unsigned size, Overlap& o) {
    const std::uint32_t r_end = r.offset + r.width / 8u;
    o.lo = std::max(off, r.offset);
    o.hi = std::min(off + size, r_end);
    return o.lo < o.hi;
}

}  // namespace

Model::Model(std::string_view name, std::uint32_t base, std::span<const RegisterDesc> regs,
             const ModelEnv& env)
    : sched_(env.sched), clock_(env.clock), name_(name), base_(base), regs_(regs),
      irq_(env.irq), signals_(env.signals), diag_(env.diag) {}

std::size_t Model::reg_index(std::string_view n) const {
    for (std::size_t i = 0; i < regs_.size(); ++i)
        if (n == regs_[i].name) return i;
    throw std::out_of_range(name_ + ": no register named " + std::string(n));
}

bool Model::gated(std::uint32_t offset, unsigned size, const char* what) {
    if (!gates_ || gates_->gate_open(gate_mask_)) return false;
    diag_once(base_ + offset,
              name_ + ": " + what + " of " + std::to_string(size) + " byte(s) at " +
                  hex(base_ + offset) + " while its clock gate (SIM_SCGC " + hex(gate_mask_) +
                  ") is off: answered with a bus fault; switch the gate on first");
    return true;
}

bool Model::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
    value = 0;
    if (gated(offset, size, "read")) return false;
    std::uint32_t covered = 0;  // bit i: access byte i belongs to a register
    for (std::size_t i = 0; i < regs_.size(); ++i) {
        Overlap o;
        if (!overlap(regs_[i], offset, size, o)) continue;
        const unsigned roff = regs_[i].offset;
        const std::uint32_t v = read_reg(i, byte_mask(o.lo - roff, o.hi - roff));
        for (unsigned b = o.lo; b < o.hi; ++b) {
            value |= ((v >> (8 * (b - roff))) & 0xFFu) << (8 * (b - offset));
            covered |= 1u << (b - offset);
        }
    }
    report_unmapped(offset, size, covered, "read");
    return true;
}

bool Model::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (gated(offset, size, "write")) return false;
    std::uint32_t covered = 0;
    for (std::size_t i = 0; i < regs_.size(); ++i) {
        Overlap o;
        if (!overlap(regs_[i], offset, size, o)) continue;
        const unsigned roff = regs_[i].offset;
        std::uint32_t v = 0;
        for (unsigned b = o.lo; b < o.hi; ++b) {
            v |= ((value >> (8 * (b - offset))) & 0xFFu) << (8 * (b - roff));
            covered |= 1u << (b - offset);
        }
        write_reg(i, v, byte_mask(o.lo - roff, o.hi - roff));
    }
    report_unmapped(offset, size, covered, "write");
    return true;
}

bool Model::read_is_stable(std::uint32_t offset, unsigned size) const {
    if (gates_ && !gates_->gate_open(gate_mask_)) return true;  // faults every time
    for (std::size_t i = 0; i < regs_.size(); ++i) {
        Overlap o;
        if (overlap(regs_[i], offset, size, o) && !reg_stable(i)) return false;
    }
    return true;
}

bool Model::peek(std::uint32_t offset, unsigned size, std::uint32_t& value) {
    value = 0;
    if (gates_ && !gates_->gate_open(gate_mask_)) return false;
    peeking_ = true;
    for (std::size_t i = 0; i < regs_.size(); ++i) {
        Overlap o;
        if (!overlap(regs_[i], offset, size, o)) continue;
        const unsigned roff = regs_[i].offset;
        const std::uint32_t v = read_reg(i, byte_mask(o.lo - roff, o.hi - roff));
        for (unsigned b = o.lo; b < o.hi; ++b)
            value |= ((v >> (8 * (b - roff))) & 0xFFu) << (8 * (b - offset));
    }
    peeking_ = false;
    return true;
}

void Model::report_unmapped(std::uint32_t offset, unsigned size, std::uint32_t covered,
                            const char* what) {
    const std::uint32_t all = (1u << size) - 1u;
    if (covered == all) return;
    diag_once(base_ + offset,
              name_ + ": " + what + " of " + std::to_string(size) + " byte(s) at " +
                  hex(base_ + offset) + (covered ? " reaches bytes" : " is") +
                  " outside every register this model implements: reads 0, writes are "
                  "ignored (reported once per address)");
}

void Model::diag(std::string_view msg) const {
    if (diag_)
        diag_(msg);
    else
        std::cerr << "orvex-sim: " << msg << '\n';
}

void Model::diag_once(std::uint32_t addr, std::string_view msg) {
    if (reported_.insert(addr).second) diag(msg);
}

void Model::drive_irq(unsigned line, bool level, Signal signal) {
    const std::uint32_t bit = 1u << line;
    if (((irq_levels_ & bit) != 0) == level) return;
    irq_levels_ ^= bit;
    if (irq_) irq_->set_irq_level(line, level);
    if (signals_) signals_->signal_changed({signal, level, clock_.now_ps(), sched_.now()});
}

void Model::emit(Signal s, bool level, Picos time, Cycle cycle) {
    if (signals_) signals_->signal_changed({s, level, time, cycle});
}

void Model::cancel(Scheduler::EventId& id) {
    if (id) sched_.cancel(id);
    id = 0;
}

}  // namespace orvex
