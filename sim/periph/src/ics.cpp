#include "orvex/periph/ics.hpp"
#include "orvex/common/state.hpp"

namespace orvex {

namespace {
using namespace ics_registers;
enum : std::size_t { kC1Reg, kC2Reg, kC3Reg, kSReg };
static_assert(table_is_sound(kTable) && std::size(kTable) == 4 &&
              table_entry(kTable, kC1Reg, "ICS_C1") && table_entry(kTable, kC2Reg, "ICS_C2") &&
              table_entry(kTable, kC3Reg, "ICS_C3") && table_entry(kTable, kSReg, "ICS_S"));
}  // namespace

IcsModel::Hz IcsModel::bus_hz(std::uint8_t sctrim, unsigned bdiv) {
    // 40 MHz x (512 + SCTRIM - 0x90) / 512 = 78125 Hz x (368 + SCTRIM).
    return {78125ull * (368u + sctrim), 1ull << bdiv};
}

IcsModel::IcsModel(const ModelEnv& env) : Model("ICS", kBase, kTable, env) {
    // A frequency change moves the cycle at which 1 ms after the last C3 write falls.
    clock_listener_ = clock_.on_change([this] {
        if (lock_event_) arm_lock();
    });
    reset();
}

void IcsModel::reset() {
    cancel(lock_event_);
    c1_ = static_cast<std::uint8_t>(kTable[kC1Reg].reset);
    c2_ = static_cast<std::uint8_t>(kTable[kC2Reg].reset);
    c3_ = static_cast<std::uint8_t>(kTable[kC3Reg].reset);
    locked_ = false;
    // The generator starts locking at reset just as after a trim write.
    lock_at_ = clock_.now_ps() + kLockTime;
    apply_frequency();
    arm_lock();
}

void IcsModel::apply_frequency() {
    const Hz hz = bus_hz(c3_, (c2_ & kBdivMask) >> 5);
    clock_.set_frequency(hz.num, hz.den);
}

void IcsModel::arm_lock() {
    cancel(lock_event_);
    lock_event_ = sched_.at(clock_.first_cycle_at_or_after(lock_at_), [this] { on_lock(); });
}

void IcsModel::on_lock() {
    lock_event_ = 0;
    locked_ = true;
}

std::uint32_t IcsModel::read_reg(std::size_t index, std::uint32_t) {
    switch (index) {
    case kC1Reg: return c1_;
    case kC2Reg: return c2_;
    case kC3Reg: return c3_;
    default: return locked_ ? kLock : 0;
    }
}

// ICS_S is read-only (LOCK cannot be forced): its writes never reach here.
void IcsModel::write_reg(std::size_t index, std::uint32_t value, std::uint32_t) {
    const auto v = static_cast<std::uint8_t>(value);
    switch (index) {
    case kC1Reg: c1_ = v; break;  // IRCLKEN is recorded and changes nothing
    case kC2Reg:
        c2_ = v;
        apply_frequency();
        break;
    default:  // ICS_C3
        c3_ = v;
        locked_ = false;
        lock_at_ = clock_.now_ps() + kLockTime;
        apply_frequency();
        arm_lock();
        break;
    }
}

// ---- Saved state ----

void IcsModel::save_own(StateWriter& w) const {
    w.u8(c1_);
    w.u8(c2_);
    w.u8(c3_);
    w.boolean(locked_);
    w.u64(lock_at_);
    sched_.save_event(w, lock_event_);
}

void IcsModel::load_own(StateReader& r) {
    c1_ = r.u8();
    c2_ = r.u8();
    c3_ = r.u8();
    locked_ = r.boolean();
    lock_at_ = r.u64();
    lock_event_ = 0;
    if (const auto e = Scheduler::read_event(r))
        lock_event_ = sched_.restore(*e, [this] { on_lock(); });
}

}  // namespace orvex
