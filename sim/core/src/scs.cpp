// The system control space at 0xE000E000: SysTick, NVIC and SCB.
//
// Registers are words, each a row of one table (below); a byte or halfword access reaches the
// lanes of its word (a narrow write of a store merges, a handler acts on its own lanes).
// SysTick is event driven: the counter is computed from the cycle at which it next reaches 0,
// and one scheduler event per wrap sets COUNTFLAG and pends the exception.
#include <array>
#include <bit>
#include <cstdio>

#include "core_impl.hpp"

namespace orvex {

namespace {

constexpr std::uint32_t kCsrClkSource = 0x4;  // SYST_CSR.CLKSOURCE: the processor clock

}  // namespace

// ---- SysTick ----

std::uint32_t Cpu::Impl::systick_cvr() const {
    if (!(st_csr & 1)) return st_frozen;
    const Cycle t = sched.now() > cyc ? sched.now() : cyc;
    if (t <= st_zero) return static_cast<std::uint32_t>(st_zero - t);
    const Cycle period = Cycle{st_rvr} + 1;
    const Cycle into = (t - st_zero) % period;
    return into == 0 ? 0 : static_cast<std::uint32_t>(period - into);
}

// Arms the event for the next 1 -> 0 step of the counter (st_zero), if there is one ahead.
void Cpu::Impl::systick_schedule() {
    if (st_event) sched.cancel(st_event);
    st_event = 0;
    if (!(st_csr & 1)) return;
    const Cycle now = sched.now() > cyc ? sched.now() : cyc;
    if (st_zero > now) st_event = sched.at(st_zero, [this] { systick_fire(); });
}

void Cpu::Impl::systick_fire() {
    st_event = 0;
    st_countflag = true;
    if (st_csr & 2) set_pending(kExcSysTick, true);
    if (st_rvr != 0) {  // reload on the next cycle, count down to 0 again
        st_zero += Cycle{st_rvr} + 1;
        systick_schedule();
    }
}

// ---- Register access ----
//
// Every register is one row of kScs: what traces and debuggers see of it (its RegisterDesc:
// name, offset, reset value, access, fields, stability) and how it behaves: a constant (it reads
// its reset value), a store (a word of the core's state), or a pair of handlers. The dispatch
// reads every column: the offset finds the row; the access column and the fields' keep a write
// from the bits that are read-only (a read-only register from all of them), so a store or a
// handler only ever sees bits it may change; the reset value is what a constant reads and what
// reset puts in a store; the stability answers read_is_stable.

namespace {

constexpr RegAccess RW = RegAccess::ReadWrite, RO = RegAccess::ReadOnly;
constexpr Stability kSteady = Stability::Steady, kChanges = Stability::Changes;

// (A template on the core's private type, which the functions that use it name.)
template <class Impl>
struct ScsRow {
    RegisterDesc desc;
    std::uint32_t Impl::*store = nullptr;  // a store: the word it is
    // Handlers (`index`: which of a group of registers, the IPRs): the register's value, and
    // a write of `bits` (the value in its lanes, writable bits only) to `lanes` (the bits the
    // access covers that may be written). A register without them reads its reset value.
    std::uint32_t (Impl::*read)(unsigned index) = nullptr;
    void (Impl::*write)(unsigned index, std::uint32_t bits, std::uint32_t lanes) = nullptr;
    unsigned index = 0;
};

constexpr FieldDesc kCsrFields[] = {{"ENABLE", 1u << 0},
                                    {"TICKINT", 1u << 1},
                                    {"CLKSOURCE", 1u << 2, RO},  // the processor clock, fixed
                                    {"COUNTFLAG", 1u << 16, RO}};
constexpr FieldDesc kRvrFields[] = {{"RELOAD", 0x00FFFFFF}};
constexpr FieldDesc kCvrFields[] = {{"CURRENT", 0x00FFFFFF}};
// No reference clock, TENMS unknown.
constexpr FieldDesc kCalibFields[] = {
    {"NOREF", 1u << 31, RO}, {"SKEW", 1u << 30, RO}, {"TENMS", 0x00FFFFFF, RO}};
// Two priority bits an interrupt, the top of each byte.
constexpr FieldDesc kIprFields[8][4] = {
#define ORVEX_IPR_FIELDS(n)                                                        \
    {{"PRI_" #n "_0", 0xC0u}, {"PRI_" #n "_1", 0xC000u}, {"PRI_" #n "_2", 0xC00000u}, \
     {"PRI_" #n "_3", 0xC0000000u}}
    ORVEX_IPR_FIELDS(0), ORVEX_IPR_FIELDS(1), ORVEX_IPR_FIELDS(2), ORVEX_IPR_FIELDS(3),
    ORVEX_IPR_FIELDS(4), ORVEX_IPR_FIELDS(5), ORVEX_IPR_FIELDS(6), ORVEX_IPR_FIELDS(7),
#undef ORVEX_IPR_FIELDS
};
constexpr FieldDesc kIcsrFields[] = {
    {"NMIPENDSET", 1u << 31}, {"PENDSVSET", 1u << 28},   {"PENDSVCLR", 1u << 27},
    {"PENDSTSET", 1u << 26},  {"PENDSTCLR", 1u << 25},   {"ISRPENDING", 1u << 22, RO},
    {"VECTPENDING", 0x3Fu << 12, RO}, {"VECTACTIVE", 0x3Fu, RO}};
constexpr FieldDesc kVtorFields[] = {{"TBLOFF", 0xFFFFFF80u}};
constexpr FieldDesc kAircrFields[] = {{"VECTKEY", 0xFFFF0000u},  // reads VECTKEYSTAT, 0xFA05
                                      {"ENDIANNESS", 1u << 15, RO},
                                      {"SYSRESETREQ", 1u << 2},
                                      {"VECTCLRACTIVE", 1u << 1}};
constexpr FieldDesc kScrFields[] = {
    {"SLEEPONEXIT", 1u << 1}, {"SLEEPDEEP", 1u << 2}, {"SEVONPEND", 1u << 4}};
constexpr FieldDesc kCcrFields[] = {{"UNALIGN_TRP", 1u << 3, RO}, {"STKALIGN", 1u << 9, RO}};
constexpr FieldDesc kShpr2Fields[] = {{"PRI_11", 0xC0000000u}};
constexpr FieldDesc kShpr3Fields[] = {{"PRI_14", 0xC00000u}, {"PRI_15", 0xC0000000u}};
constexpr FieldDesc kShcsrFields[] = {{"SVCALLPENDED", 1u << 15}};

// clang-format off
template <class Impl>
constexpr ScsRow<Impl> kScs[] = {
    {{"ACTLR", 0x008, 32, 0, RO, {}, kSteady}},  // no auxiliary controls on this core
    {{"SYST_CSR", 0x010, 32, 0x00000004, RW, kCsrFields, kChanges},  // COUNTFLAG clears on read
     nullptr, &Impl::systick_csr, &Impl::write_systick_csr},
    {{"SYST_RVR", 0x014, 32, 0, RW, kRvrFields, kSteady},
     nullptr, &Impl::systick_rvr, &Impl::write_systick_rvr},
    {{"SYST_CVR", 0x018, 32, 0, RW, kCvrFields, kChanges},  // the counter counts
     nullptr, &Impl::systick_cvr_reg, &Impl::write_systick_cvr},
    {{"SYST_CALIB", 0x01C, 32, 0xC0000000, RO, kCalibFields, kSteady}},
    {{"NVIC_ISER", 0x100, 32, 0, RW, {}, kSteady}, nullptr, &Impl::nvic_enabled, &Impl::nvic_enable},
    {{"NVIC_ICER", 0x180, 32, 0, RW, {}, kSteady}, nullptr, &Impl::nvic_enabled, &Impl::nvic_disable},
    {{"NVIC_ISPR", 0x200, 32, 0, RW, {}, kSteady}, nullptr, &Impl::nvic_pending, &Impl::nvic_pend},
    {{"NVIC_ICPR", 0x280, 32, 0, RW, {}, kSteady}, nullptr, &Impl::nvic_pending, &Impl::nvic_unpend},
#define ORVEX_IPR_ROW(n)                                                                   \
    {{"NVIC_IPR" #n, 0x400 + 4 * (n), 32, 0, RW, kIprFields[n], kSteady},                  \
     nullptr, &Impl::nvic_priorities, &Impl::write_nvic_priorities, (n)}
    ORVEX_IPR_ROW(0), ORVEX_IPR_ROW(1), ORVEX_IPR_ROW(2), ORVEX_IPR_ROW(3),
    ORVEX_IPR_ROW(4), ORVEX_IPR_ROW(5), ORVEX_IPR_ROW(6), ORVEX_IPR_ROW(7),
#undef ORVEX_IPR_ROW
    {{"SCB_CPUID", 0xD00, 32, 0x410CC601, RO, {}, kSteady}},  // Cortex-M0+ r0p1
    {{"SCB_ICSR", 0xD04, 32, 0, RW, kIcsrFields, kSteady}, nullptr, &Impl::icsr, &Impl::write_icsr},
    {{"SCB_VTOR", 0xD08, 32, 0, RW, kVtorFields, kSteady}, &Impl::vtor},
    {{"SCB_AIRCR", 0xD0C, 32, 0xFA050000, RW, kAircrFields, kSteady},
     nullptr, nullptr, &Impl::write_aircr},
    {{"SCB_SCR", 0xD10, 32, 0, RW, kScrFields, kSteady}, &Impl::scr},
    {{"SCB_CCR", 0xD14, 32, 0x00000208, RO, kCcrFields, kSteady}},
    {{"SCB_SHPR2", 0xD1C, 32, 0, RW, kShpr2Fields, kSteady},
     nullptr, &Impl::system_priorities, &Impl::write_system_priorities, 2},
    {{"SCB_SHPR3", 0xD20, 32, 0, RW, kShpr3Fields, kSteady},
     nullptr, &Impl::system_priorities, &Impl::write_system_priorities, 3},
    {{"SCB_SHCSR", 0xD24, 32, 0, RW, kShcsrFields, kSteady},
     nullptr, &Impl::shcsr, &Impl::write_shcsr},
};
// clang-format on

template <class Impl>
constexpr auto kScsRegs = [] {
    std::array<RegisterDesc, std::size(kScs<Impl>)> regs{};
    for (std::size_t i = 0; i < regs.size(); ++i) regs[i] = kScs<Impl>[i].desc;
    return regs;
}();

// The bits of a register a write may change: none of a read-only one; of the others, those
// of its writable fields (all of them where it names none).
constexpr std::uint32_t writable_bits(const RegisterDesc& r) {
    if (r.access == RO) return 0;
    if (r.fields.empty()) return ~0u;
    std::uint32_t bits = 0;
    for (const FieldDesc& f : r.fields)
        if (f.access != RO) bits |= f.mask;
    return bits;
}

// By word offset in the page: the row of the register there, or -1.
template <class Impl>
constexpr auto kRowAt = [] {
    static_assert(std::size(kScs<Impl>) < 128);
    std::array<std::int8_t, kPageSize / 4> at{};
    at.fill(-1);
    for (std::size_t i = 0; i < std::size(kScs<Impl>); ++i)
        at[kScs<Impl>[i].desc.offset / 4] = static_cast<std::int8_t>(i);
    return at;
}();

template <class Impl>
const ScsRow<Impl>* row_at(std::uint32_t offset) {
    const int i = kRowAt<Impl>[(offset & (kPageSize - 1)) / 4];
    return i < 0 ? nullptr : &kScs<Impl>[i];
}

}  // namespace

std::span<const RegisterDesc> Cpu::Impl::Scs::registers() const {
    static_assert(table_is_sound(kScsRegs<Impl>));
    return kScsRegs<Impl>;
}

// ---- The registers' handlers ----

std::uint32_t Cpu::Impl::systick_csr(unsigned) {
    const std::uint32_t w = (st_csr & 3) | kCsrClkSource | (st_countflag ? 0x10000u : 0);
    st_countflag = false;
    return w;
}

void Cpu::Impl::write_systick_csr(unsigned, std::uint32_t bits, std::uint32_t lanes) {
    const std::uint32_t old = st_csr;
    const std::uint32_t now_cvr = systick_cvr();
    st_csr = (st_csr & ~lanes) | bits;
    if ((old & 1) && !(st_csr & 1)) {  // stopping: the counter holds its value
        st_frozen = now_cvr;
    } else if (!(old & 1) && (st_csr & 1)) {  // starting from the held value
        const Cycle now = sched.now() > cyc ? sched.now() : cyc;
        st_zero = st_frozen != 0 ? now + st_frozen : (st_rvr != 0 ? now + st_rvr + 1 : now);
    }
    systick_schedule();
}

std::uint32_t Cpu::Impl::systick_rvr(unsigned) { return st_rvr; }

void Cpu::Impl::write_systick_rvr(unsigned, std::uint32_t bits, std::uint32_t lanes) {
    const bool was_idle = (st_csr & 1) && st_rvr == 0 && st_event == 0;
    st_rvr = (st_rvr & ~lanes) | bits;
    if (was_idle && st_rvr != 0) {  // the counter sat at 0; it loads on the next cycle
        const Cycle now = sched.now() > cyc ? sched.now() : cyc;
        st_zero = now + st_rvr + 1;
        systick_schedule();
    }
}

std::uint32_t Cpu::Impl::systick_cvr_reg(unsigned) { return systick_cvr(); }

// Any write clears the counter and COUNTFLAG, without an exception.
void Cpu::Impl::write_systick_cvr(unsigned, std::uint32_t, std::uint32_t) {
    st_countflag = false;
    st_frozen = 0;
    const Cycle now = sched.now() > cyc ? sched.now() : cyc;
    st_zero = st_rvr != 0 ? now + st_rvr + 1 : now;
    systick_schedule();
}

std::uint32_t Cpu::Impl::nvic_enabled(unsigned) { return irq_enabled; }
void Cpu::Impl::nvic_enable(unsigned, std::uint32_t bits, std::uint32_t) { irq_enabled |= bits; }
void Cpu::Impl::nvic_disable(unsigned, std::uint32_t bits, std::uint32_t) { irq_enabled &= ~bits; }
std::uint32_t Cpu::Impl::nvic_pending(unsigned) { return irq_pending; }

void Cpu::Impl::nvic_pend(unsigned, std::uint32_t bits, std::uint32_t) {
    for (std::uint32_t p = bits & ~irq_pending; p; p &= p - 1)
        set_pending(kExcIrq0 + static_cast<unsigned>(std::countr_zero(p)), true);
}

// A line that is still asserted (and not being handled) stays pending.
void Cpu::Impl::nvic_unpend(unsigned, std::uint32_t bits, std::uint32_t) {
    const std::uint32_t held = irq_level & ~static_cast<std::uint32_t>(active >> kExcIrq0);
    irq_pending &= ~(bits & ~held);
}

std::uint32_t Cpu::Impl::nvic_priorities(unsigned n) {
    std::uint32_t w = 0;
    for (unsigned i = 0; i < 4; ++i) w |= std::uint32_t{irq_prio[4 * n + i]} << (8 * i);
    return w;
}

void Cpu::Impl::write_nvic_priorities(unsigned n, std::uint32_t bits, std::uint32_t lanes) {
    for (unsigned i = 0; i < 4; ++i)
        if ((lanes >> (8 * i)) & 0xFF)
            irq_prio[4 * n + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

std::uint32_t Cpu::Impl::icsr(unsigned) {
    int prio;
    const unsigned pend = highest_pending(prio);
    return (nmi_pending ? 1u << 31 : 0) | (pendsv_pending ? 1u << 28 : 0) |
           (systick_pending ? 1u << 26 : 0) | (irq_pending ? 1u << 22 : 0) |
           (std::uint32_t{pend} << 12) | ipsr;
}

void Cpu::Impl::write_icsr(unsigned, std::uint32_t bits, std::uint32_t) {
    if (bits & (1u << 31)) set_pending(kExcNmi, true);
    if (bits & (1u << 28))
        set_pending(kExcPendSv, true);
    else if (bits & (1u << 27))
        set_pending(kExcPendSv, false);
    if (bits & (1u << 26))
        set_pending(kExcSysTick, true);
    else if (bits & (1u << 25))
        set_pending(kExcSysTick, false);
}

// A write with the whole key, 0x05FA: a reset request, or the active exceptions cleared.
void Cpu::Impl::write_aircr(unsigned, std::uint32_t bits, std::uint32_t lanes) {
    if ((lanes >> 16) != 0xFFFF || (bits >> 16) != 0x05FA) return;
    if (bits & 0x4) {
        reset_requested = true;
        break_loop();
    }
    if (bits & 0x2) active = 0;  // VECTCLRACTIVE
}

// SHPR2 (SVCall's priority in its top byte) and SHPR3 (PendSV's in byte 2, SysTick's in 3).
std::uint32_t Cpu::Impl::system_priorities(unsigned n) {
    return n == 2 ? std::uint32_t{prio_svc} << 24
                  : (std::uint32_t{prio_systick} << 24) | (std::uint32_t{prio_pendsv} << 16);
}

void Cpu::Impl::write_system_priorities(unsigned n, std::uint32_t bits, std::uint32_t lanes) {
    const std::uint32_t w = (system_priorities(n) & ~lanes) | bits;
    if (n == 2) {
        prio_svc = static_cast<std::uint8_t>(w >> 24);
    } else {
        prio_pendsv = static_cast<std::uint8_t>(w >> 16);
        prio_systick = static_cast<std::uint8_t>(w >> 24);
    }
}

std::uint32_t Cpu::Impl::shcsr(unsigned) { return svc_pending ? 1u << 15 : 0; }

void Cpu::Impl::write_shcsr(unsigned, std::uint32_t bits, std::uint32_t lanes) {
    if (lanes & (1u << 15)) set_pending(kExcSvc, (bits >> 15) & 1);
}

// ---- Dispatch ----

bool Cpu::Impl::scs_read_is_stable(std::uint32_t addr) const {
    const auto* row = row_at<Impl>(addr);
    return !row || row->desc.stability == Stability::Steady;  // an unknown word reads 0
}

bool Cpu::Impl::scs_read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
    std::uint32_t w = 0;
    if (const auto* row = row_at<Impl>(addr)) {
        w = row->store ? this->*row->store
            : row->read ? (this->*row->read)(row->index)
                        : row->desc.reset;
    } else if (scs_warned.insert(addr & ~3u).second) {
        std::fprintf(stderr,
                     "orvex-sim: read of %s in the system control space: no such register on "
                     "this core; it reads 0\n",
                     hex(addr & ~3u).c_str());
    }
    const unsigned shift = 8 * (addr & 3);
    value = size == 4 ? w : (w >> shift) & ((1u << (8 * size)) - 1);
    return true;
}

// A byte or halfword reaches the lanes of its word: a store merges them, a handler gets them.
bool Cpu::Impl::scs_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    const unsigned shift = 8 * (addr & 3);
    const std::uint32_t lanes = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1) << shift;
    mark_exc_dirty();
    const auto* row = row_at<Impl>(addr);
    if (!row) {
        if (scs_warned.insert(addr & ~3u).second)
            std::fprintf(stderr,
                         "orvex-sim: write of %s to %s in the system control space: no such "
                         "register on this core; the write is ignored\n",
                         hex(value).c_str(), hex(addr & ~3u).c_str());
        return true;
    }
    const std::uint32_t writable = lanes & writable_bits(row->desc);
    const std::uint32_t bits = (value << shift) & writable;
    if (row->store)
        this->*row->store = (this->*row->store & ~writable) | bits;
    else if (row->write)
        (this->*row->write)(row->index, bits, writable);
    return true;
}

void Cpu::Impl::reset_scs() {
    irq_enabled = irq_pending = 0;
    irq_prio.fill(0);
    prio_svc = prio_pendsv = prio_systick = 0;
    nmi_pending = pendsv_pending = systick_pending = svc_pending = false;
    active = 0;
    for (const auto& row : kScs<Impl>)
        if (row.store) this->*row.store = row.desc.reset;
    if (st_event) sched.cancel(st_event);
    st_event = 0;
    st_csr = 0;
    st_rvr = 0;
    st_zero = 0;
    st_frozen = 0;
    st_countflag = false;
    exc_dirty = true;
}

}  // namespace orvex
