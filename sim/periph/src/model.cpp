/*
 * Turns bus accesses into calls to a peripheral's read_reg() and write_reg(), guided by its
 * register table. An access to a whole register goes straight to read_one() or write_one(); others
 * are split into bytes over the registers they overlap. Those two apply the access rules bit by
 * bit, so write_reg() gets flags in their final state. seen_ links a read to the later write of 0
 * that clears a flag, and peeking_ keeps internal reads from counting as such a read. Interrupt
 * levels, diagnostics and the shared part of saved state are kept here too.
 */
#include "orvex/periph/model.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/state.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace orvex {

namespace {

// Bits of register bytes [lo, hi) (byte numbers inside the register).
std::uint32_t byte_mask(unsigned lo, unsigned hi) {
    if (lo >= hi) return 0;
    // A shift by 32 is undefined, hence the case for hi >= 4. For [1, 3): 0x00FFFFFF & ~0xFF =
    // 0x00FFFF00.
    const std::uint32_t below_hi = hi >= 4 ? ~0u : (1u << (8 * hi)) - 1u;
    return below_hi & ~((1u << (8 * lo)) - 1u);
}

struct Overlap {
    unsigned lo, hi;  // absolute offsets [lo, hi)
};

// Clips the access to the register. A 4-byte access at 6 against a 32-bit register at 4 gives [6,
// 8); with no byte in common lo >= hi and the result is false.
bool overlap(const RegisterDesc& r, std::uint32_t off, unsigned size, Overlap& o) {
    const std::uint32_t r_end = r.offset + r.width / 8u;
    o.lo = std::max(off, r.offset);
    o.hi = std::min(off + size, r_end);
    return o.lo < o.hi;
}

}  // namespace

Model::Model(std::string_view name, std::uint32_t base, std::span<const RegisterDesc> regs,
             const ModelEnv& env)
    : sched_(env.sched),
      clock_(env.clock),
      name_(name),
      base_(base),
      regs_(regs),
      bits_(regs.size()),
      seen_(regs.size(), 0),
      irq_(env.irq),
      signals_(env.signals),
      diag_(env.diag) {
    // The access column, bit by bit: a field's own access overrides the register's.
    for (std::size_t i = 0; i < regs_.size(); ++i) {
        const RegisterDesc& r = regs_[i];
        Bits& b = bits_[i];
        // Set, clear and toggle registers add no bits here: read_one() and write_one() test their
        // access directly.
        auto give = [&b](RegAccess a, std::uint32_t bits) {
            switch (a) {
            case RegAccess::ReadOnly: b.read_only |= bits; break;
            case RegAccess::WriteOneClear: b.write_one_clear |= bits; break;
            case RegAccess::ReadThenZeroClear: b.read_then_zero_clear |= bits; break;
            default: break;
            }
        };
        // Bits whose fields bring their own access. ReadWrite fields are not collected, so they
        // follow the register's access.
        std::uint32_t own = 0;
        for (const FieldDesc& f : r.fields)
            if (f.access != RegAccess::ReadWrite) {
                give(f.access, f.mask);
                own |= f.mask;
            }
        // The register's access covers what no field claimed, within its real width only.
        give(r.access, byte_mask(0, r.width / 8u) & ~own);
        if (r.acts_on) b.acts_on = reg_index(r.acts_on);
        // whole_ is indexed by byte offset and holds the register starting there, or -1 where none
        // starts.
        if (whole_.size() <= r.offset) whole_.resize(r.offset + 1, -1);
        whole_[r.offset] = static_cast<std::int16_t>(i);
    }
    // whole_ stores indexes as signed 16-bit numbers, with negative ones meaning no register.
    if (regs_.size() > 0x7FFF) throw std::length_error(name_ + ": too many registers");
}

// Throws on an unknown name, so a wrong acts_on entry already stops the constructor.
std::size_t Model::reg_index(std::string_view n) const {
    for (std::size_t i = 0; i < regs_.size(); ++i)
        if (n == regs_[i].name) return i;
    throw std::out_of_range(name_ + ": no register named " + std::string(n));
}

// True means the access must be refused; the caller then returns false, the bus fault.
bool Model::gated(std::uint32_t offset, unsigned size, const char* what) {
    if (!clock_gated()) [[likely]]
        return false;
    report_gated(offset, size, what);
    return true;
}

void Model::report_gated(std::uint32_t offset, unsigned size, const char* what) {
    // diag_once() goes by address alone, so a later message for the same address, read or write,
    // stays silent.
    diag_once(base_ + offset, name_ + ": " + what + " of " + std::to_string(size) + " byte(s) at " +
                                  hex(base_ + offset) + " while its clock gate (SIM_SCGC " +
                                  hex(gate_mask_) +
                                  ") is off: answered with a bus fault; switch the gate on first");
}

bool Model::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
    // The common case (a whole register) in a few instructions; everything else out of line,
    // so that this path keeps no registers of its own.
    if (const int i = whole_register(offset, size); i >= 0 && !clock_gated()) [[likely]] {
        // Narrow registers are cut to the access size, so no stray upper bits reach the caller.
        const std::uint32_t mask = byte_mask(0, size);
        value = read_one(static_cast<std::size_t>(i), mask) & mask;
        return true;
    }
    return read_lanes(offset, size, value);
}

// Each overlapped register is read once, with a mask of just the bytes touched, so flags in its
// other bytes do not count as seen. A 2-byte read at 3, with 32-bit registers at 0 and 4, takes
// the top byte of the first as bits 0-7 and the lowest byte of the second as bits 8-15. Bytes
// without a register stay 0.
bool Model::read_lanes(std::uint32_t offset, unsigned size, std::uint32_t& value) {
    value = 0;
    if (gated(offset, size, "read")) return false;
    std::uint32_t covered = 0;  // bit i: access byte i belongs to a register
    for (std::size_t i = 0; i < regs_.size(); ++i) {
        Overlap o;
        if (!overlap(regs_[i], offset, size, o)) continue;
        const unsigned roff = regs_[i].offset;
        const std::uint32_t v = read_one(i, byte_mask(o.lo - roff, o.hi - roff));
        for (unsigned b = o.lo; b < o.hi; ++b) {
            value |= ((v >> (8 * (b - roff))) & 0xFFu) << (8 * (b - offset));
            covered |= 1u << (b - offset);
        }
    }
    report_unmapped(offset, size, covered, "read");
    return true;
}

bool Model::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (const int i = whole_register(offset, size); i >= 0 && !clock_gated()) [[likely]] {
        const std::uint32_t mask = byte_mask(0, size);
        write_one(static_cast<std::size_t>(i), value & mask, mask);
        return true;
    }
    return write_lanes(offset, size, value);
}

// The reverse of read_lanes(): access bytes are moved to their place in each register. Registers
// are written one after another in table order, and the mask keeps bytes outside the access
// unchanged.
bool Model::write_lanes(std::uint32_t offset, unsigned size, std::uint32_t value) {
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
        write_one(i, v, byte_mask(o.lo - roff, o.hi - roff));
    }
    report_unmapped(offset, size, covered, "write");
    return true;
}

// Tells whether repeating this read would give the same answer with no side effect. One overlapped
// register that is not stable spoils the whole access; bytes outside the registers read 0 and do
// not matter.
bool Model::read_is_stable(std::uint32_t offset, unsigned size) const {
    if (watched()) return false;  // a hook sees every access (Bus::add_device_hook)
    if (gates_ && !gates_->gate_open(gate_mask_)) return true;  // faults every time
    for (std::size_t i = 0; i < regs_.size(); ++i) {
        Overlap o;
        if (!overlap(regs_[i], offset, size, o)) continue;
        switch (regs_[i].stability) {
        case Stability::Steady: break;
        case Stability::Dynamic:
            // Only the peripheral knows when a Dynamic register next changes.
            if (!reg_stable(i)) return false;
            break;
        default: return false;
        }
    }
    return true;
}

// Reads like read_lanes() but leaves no trace: no flag is marked as seen and nothing is reported.
// That is why the gate is tested directly and not through gated().
bool Model::peek(std::uint32_t offset, unsigned size, std::uint32_t& value) {
    value = 0;
    if (gates_ && !gates_->gate_open(gate_mask_)) return false;
    peeking_ = true;
    for (std::size_t i = 0; i < regs_.size(); ++i) {
        Overlap o;
        if (!overlap(regs_[i], offset, size, o)) continue;
        const unsigned roff = regs_[i].offset;
        const std::uint32_t v = read_one(i, byte_mask(o.lo - roff, o.hi - roff));
        for (unsigned b = o.lo; b < o.hi; ++b)
            value |= ((v >> (8 * (b - roff))) & 0xFFu) << (8 * (b - offset));
    }
    peeking_ = false;
    return true;
}

// Reads the full register for internal use. The earlier peeking_ is put back, so a call made
// during peek() does not end the peek.
std::uint32_t Model::look(std::size_t index) {
    const bool was = peeking_;
    peeking_ = true;
    const std::uint32_t v = read_reg(index, byte_mask(0, regs_[index].width / 8u));
    peeking_ = was;
    return v;
}

std::uint32_t Model::read_one(std::size_t index, std::uint32_t mask) {
    switch (regs_[index].access) {
    case RegAccess::Set:
    case RegAccess::Clear:
    case RegAccess::Toggle: return 0;  // write-only
    default: break;
    }
    const std::uint32_t v = read_reg(index, mask);
    // Only flags that were returned as 1, in bytes really accessed, may be cleared by a later
    // write of 0.
    if (!peeking_) seen_[index] |= v & mask & bits_[index].read_then_zero_clear;
    return v;
}

void Model::write_one(std::size_t index, std::uint32_t value, std::uint32_t mask) {
    const RegisterDesc& r = regs_[index];
    const Bits& b = bits_[index];
    if (r.access == RegAccess::Set || r.access == RegAccess::Clear ||
        r.access == RegAccess::Toggle) {
        // Set, clear and toggle registers hold nothing themselves: they change the register they
        // act on. With old 0b0110 and ones 0b0011, set gives 0b0111, clear 0b0100 and toggle
        // 0b0101. The result goes through write_one() again, so the target's own access rules
        // still apply.
        const std::uint32_t old = look(b.acts_on);
        const std::uint32_t ones = value & mask;
        const std::uint32_t now = r.access == RegAccess::Set     ? old | ones
                                  : r.access == RegAccess::Clear ? old & ~ones
                                                                 : old ^ ones;
        write_one(b.acts_on, now, mask);
        return;
    }
    // write_reg() never sees read-only bits in its mask.
    const std::uint32_t writable = mask & ~b.read_only;
    if (const std::uint32_t flags = writable & (b.write_one_clear | b.read_then_zero_clear)) {
        // First the register as it is now: bringing the model up to date may set a flag again,
        // and then an earlier read no longer counts.
        const std::uint32_t old = look(index);
        // Example for a read-then-zero flag 0x80 that is set: writing 0 after a read clears it.
        // Without that read cleared is 0, and the line below puts 0x80 back into value, so the
        // flag survives.
        const std::uint32_t cleared = (value & flags & b.write_one_clear) |
                                      (~value & flags & b.read_then_zero_clear & seen_[index]);
        // The read is used up: if the flag is set again, it must be read again before a 0 clears
        // it.
        seen_[index] &= ~cleared;
        value = (value & ~flags) | (old & flags & ~cleared);
    }
    if (writable)
        write_reg(index, value, writable);
    else
        write_ignored(index);
}

void Model::report_unmapped(std::uint32_t offset, unsigned size, std::uint32_t covered,
                            const char* what) {
    // One bit per access byte, so 4 bytes give 0xF. A partly covered access is reported as well.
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

// Acts on changes of level only; line must be below 32 for the shift.
void Model::drive_irq(unsigned line, bool level, Signal signal, Cycle at) {
    const std::uint32_t bit = 1u << line;
    if (((irq_levels_ & bit) != 0) == level) return;
    irq_levels_ ^= bit;
    if (irq_) irq_->set_irq_level(line, level);
    // A caller may date the change back to when it happened, but not ahead of the present.
    at = std::min(at, sched_.now());
    if (signals_) signals_->signal_changed({signal, level, clock_.time_at(at), at});
}

void Model::emit(Signal s, bool level, Picos time, Cycle cycle) {
    if (signals_) signals_->signal_changed({s, level, time, cycle});
}

// An id of 0 means no event is pending, so cancelling twice is harmless.
void Model::cancel(Scheduler::EventId& id) {
    if (id) sched_.cancel(id);
    id = 0;
}

void Model::save(StateWriter& w) const {
    auto s = w.section(name_, 1);
    w.u64(seen_.size());
    for (std::uint32_t v : seen_) w.u32(v);
    w.u32(irq_levels_);
    // The addresses already reported are kept, so a restored run does not repeat those messages.
    w.u64(reported_.size());
    for (std::uint32_t a : reported_) w.u32(a);
    save_own(w);
}

void Model::load(StateReader& r) {
    auto s = r.section(name_, 1);
    // seen_ runs parallel to regs_, so a different count cannot be loaded.
    if (r.count(4) != seen_.size()) r.fail("the register count is not this model's");
    for (std::uint32_t& v : seen_) v = r.u32();
    // Set without drive_irq(): loading announces no change of level.
    irq_levels_ = r.u32();
    reported_.clear();
    for (std::uint64_t n = r.count(4); n > 0; --n) reported_.insert(r.u32());
    peeking_ = false;
    load_own(r);
}

}  // namespace orvex
