// The system control space at 0xE000E000: SysTick, NVIC and SCB.
//
// Registers are words; a byte or halfword access reaches the lanes of its word (a narrow write
// of a plain register merges, a narrow write of a set/clear register acts on its own lanes).
// SysTick is event driven: the counter is computed from the cycle at which it next reaches 0,
// and one scheduler event per wrap sets COUNTFLAG and pends the exception.
#include <bit>
#include <cstdio>

#include "core_impl.hpp"

namespace orvex {

namespace {

enum : std::uint32_t {
    kActlr = 0xE000E008,
    kSystCsr = 0xE000E010,
    kSystRvr = 0xE000E014,
    kSystCvr = 0xE000E018,
    kSystCalib = 0xE000E01C,
    kIser = 0xE000E100,
    kIcer = 0xE000E180,
    kIspr = 0xE000E200,
    kIcpr = 0xE000E280,
    kIpr0 = 0xE000E400,
    kIpr7 = 0xE000E41C,
    kCpuid = 0xE000ED00,
    kIcsr = 0xE000ED04,
    kVtor = 0xE000ED08,
    kAircr = 0xE000ED0C,
    kScr = 0xE000ED10,
    kCcr = 0xE000ED14,
    kShpr2 = 0xE000ED1C,
    kShpr3 = 0xE000ED20,
    kShcsr = 0xE000ED24,
};

constexpr std::uint32_t kCpuidValue = 0x410CC601;  // Cortex-M0+ r0p1
constexpr std::uint32_t kCcrValue = 0x00000208;    // STKALIGN, UNALIGN_TRP
constexpr std::uint32_t kCalibValue = 0xC0000000;  // no reference clock, TENMS unknown
constexpr std::uint32_t kCsrClkSource = 0x4;       // the processor clock, fixed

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

bool Cpu::Impl::scs_read_is_stable(std::uint32_t addr) const {
    const std::uint32_t a = addr & ~3u;
    return a != kSystCsr && a != kSystCvr;  // COUNTFLAG clears on read; the counter counts
}

bool Cpu::Impl::scs_read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
    const std::uint32_t a = addr & ~3u;
    std::uint32_t w = 0;
    if (a >= kIpr0 && a <= kIpr7) {
        const unsigned first = (a - kIpr0);
        for (unsigned i = 0; i < 4; ++i) w |= std::uint32_t{irq_prio[first + i]} << (8 * i);
    } else {
        switch (a) {
        case kActlr: w = 0; break;
        case kSystCsr:
            w = (st_csr & 3) | kCsrClkSource | (st_countflag ? 0x10000u : 0);
            st_countflag = false;
            break;
        case kSystRvr: w = st_rvr; break;
        case kSystCvr: w = systick_cvr(); break;
        case kSystCalib: w = kCalibValue; break;
        case kIser:
        case kIcer: w = irq_enabled; break;
        case kIspr:
        case kIcpr: w = irq_pending; break;
        case kCpuid: w = kCpuidValue; break;
        case kIcsr: {
            int prio;
            const unsigned pend = highest_pending(prio);
            w = (nmi_pending ? 1u << 31 : 0) | (pendsv_pending ? 1u << 28 : 0) |
                (systick_pending ? 1u << 26 : 0) | (irq_pending ? 1u << 22 : 0) |
                (std::uint32_t{pend} << 12) | ipsr;
            break;
        }
        case kVtor: w = vtor; break;
        case kAircr: w = 0xFA050000u; break;
        case kScr: w = scr; break;
        case kCcr: w = kCcrValue; break;
        case kShpr2: w = std::uint32_t{prio_svc} << 24; break;
        case kShpr3:
            w = (std::uint32_t{prio_systick} << 24) | (std::uint32_t{prio_pendsv} << 16);
            break;
        case kShcsr: w = svc_pending ? 1u << 15 : 0; break;
        default:
            if (scs_warned.insert(a).second)
                std::fprintf(stderr,
                             "orvex-sim: read of %s in the system control space: no such "
                             "register on this core; it reads 0\n",
                             hex(a).c_str());
            break;
        }
    }
    const unsigned shift = 8 * (addr & 3);
    value = size == 4 ? w : (w >> shift) & ((1u << (8 * size)) - 1);
    return true;
}

bool Cpu::Impl::scs_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    const std::uint32_t a = addr & ~3u;
    const unsigned shift = 8 * (addr & 3);
    const std::uint32_t lanes = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1) << shift;
    const std::uint32_t v = (value << shift) & lanes;
    auto merge = [&](std::uint32_t old) { return (old & ~lanes) | v; };
    mark_exc_dirty();

    if (a >= kIpr0 && a <= kIpr7) {
        const unsigned first = a - kIpr0;
        for (unsigned i = 0; i < 4; ++i)
            if ((lanes >> (8 * i)) & 0xFF)
                irq_prio[first + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xC0);
        return true;
    }
    switch (a) {
    case kActlr: break;
    case kSystCsr: {
        const std::uint32_t old = st_csr;
        const std::uint32_t now_cvr = systick_cvr();
        st_csr = merge(st_csr) & 3;
        if ((old & 1) && !(st_csr & 1)) {  // stopping: the counter holds its value
            st_frozen = now_cvr;
        } else if (!(old & 1) && (st_csr & 1)) {  // starting from the held value
            const Cycle now = sched.now() > cyc ? sched.now() : cyc;
            st_zero = st_frozen != 0 ? now + st_frozen : (st_rvr != 0 ? now + st_rvr + 1 : now);
        }
        systick_schedule();
        break;
    }
    case kSystRvr: {
        const bool was_idle = (st_csr & 1) && st_rvr == 0 && st_event == 0;
        st_rvr = merge(st_rvr) & 0x00FFFFFF;
        if (was_idle && st_rvr != 0) {  // the counter sat at 0; it loads on the next cycle
            const Cycle now = sched.now() > cyc ? sched.now() : cyc;
            st_zero = now + st_rvr + 1;
            systick_schedule();
        }
        break;
    }
    case kSystCvr: {  // any write clears the counter and COUNTFLAG, without an exception
        st_countflag = false;
        st_frozen = 0;
        const Cycle now = sched.now() > cyc ? sched.now() : cyc;
        st_zero = st_rvr != 0 ? now + st_rvr + 1 : now;
        systick_schedule();
        break;
    }
    case kIser: irq_enabled |= v; break;
    case kIcer: irq_enabled &= ~v; break;
    case kIspr:
        for (std::uint32_t p = v & ~irq_pending; p; p &= p - 1)
            set_pending(kExcIrq0 + static_cast<unsigned>(std::countr_zero(p)), true);
        break;
    case kIcpr: {
        // A line that is still asserted (and not being handled) stays pending.
        const std::uint32_t held = irq_level & ~static_cast<std::uint32_t>(active >> kExcIrq0);
        irq_pending &= ~(v & ~held);
        break;
    }
    case kCpuid: break;
    case kIcsr:
        if (v & (1u << 31)) set_pending(kExcNmi, true);
        if (v & (1u << 28))
            set_pending(kExcPendSv, true);
        else if (v & (1u << 27))
            set_pending(kExcPendSv, false);
        if (v & (1u << 26))
            set_pending(kExcSysTick, true);
        else if (v & (1u << 25))
            set_pending(kExcSysTick, false);
        break;
    case kVtor: vtor = merge(vtor) & 0xFFFFFF80u; break;
    case kAircr:
        if (size == 4 && (v >> 16) == 0x05FA) {
            if (v & 0x4) {
                reset_requested = true;
                break_loop();
            }
            if (v & 0x2) active = 0;  // VECTCLRACTIVE
        }
        break;
    case kScr: scr = merge(scr) & 0x16; break;
    case kCcr: break;
    case kShpr2:
        prio_svc = static_cast<std::uint8_t>((merge(std::uint32_t{prio_svc} << 24) >> 24) & 0xC0);
        break;
    case kShpr3: {
        const std::uint32_t w =
            merge((std::uint32_t{prio_systick} << 24) | (std::uint32_t{prio_pendsv} << 16));
        prio_pendsv = static_cast<std::uint8_t>((w >> 16) & 0xC0);
        prio_systick = static_cast<std::uint8_t>((w >> 24) & 0xC0);
        break;
    }
    case kShcsr: set_pending(kExcSvc, (merge(svc_pending ? 1u << 15 : 0) >> 15) & 1); break;
    default:
        if (scs_warned.insert(a).second)
            std::fprintf(stderr,
                         "orvex-sim: write of %s to %s in the system control space: no "
                         "such register on this core; the write is ignored\n",
                         hex(value).c_str(), hex(a).c_str());
        break;
    }
    return true;
}

void Cpu::Impl::reset_scs() {
    irq_enabled = irq_pending = 0;
    irq_prio.fill(0);
    prio_svc = prio_pendsv = prio_systick = 0;
    nmi_pending = pendsv_pending = systick_pending = svc_pending = false;
    active = 0;
    vtor = 0;
    scr = 0;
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

namespace orvex {

namespace {
constexpr RegAccess RW = RegAccess::ReadWrite, RO = RegAccess::ReadOnly;
constexpr RegisterDesc kScsRegs[] = {
    {"SYST_CSR", 0x010, 32, 0x00000004, RW, {}},
    {"SYST_RVR", 0x014, 32, 0, RW, {}},
    {"SYST_CVR", 0x018, 32, 0, RW, {}},
    {"SYST_CALIB", 0x01C, 32, kCalibValue, RO, {}},
    {"NVIC_ISER", 0x100, 32, 0, RW, {}},
    {"NVIC_ICER", 0x180, 32, 0, RW, {}},
    {"NVIC_ISPR", 0x200, 32, 0, RW, {}},
    {"NVIC_ICPR", 0x280, 32, 0, RW, {}},
    {"NVIC_IPR0", 0x400, 32, 0, RW, {}},
    {"NVIC_IPR1", 0x404, 32, 0, RW, {}},
    {"NVIC_IPR2", 0x408, 32, 0, RW, {}},
    {"NVIC_IPR3", 0x40C, 32, 0, RW, {}},
    {"NVIC_IPR4", 0x410, 32, 0, RW, {}},
    {"NVIC_IPR5", 0x414, 32, 0, RW, {}},
    {"NVIC_IPR6", 0x418, 32, 0, RW, {}},
    {"NVIC_IPR7", 0x41C, 32, 0, RW, {}},
    {"SCB_CPUID", 0xD00, 32, kCpuidValue, RO, {}},
    {"SCB_ICSR", 0xD04, 32, 0, RW, {}},
    {"SCB_VTOR", 0xD08, 32, 0, RW, {}},
    {"SCB_AIRCR", 0xD0C, 32, 0xFA050000, RW, {}},
    {"SCB_SCR", 0xD10, 32, 0, RW, {}},
    {"SCB_CCR", 0xD14, 32, kCcrValue, RO, {}},
    {"SCB_SHPR2", 0xD1C, 32, 0, RW, {}},
    {"SCB_SHPR3", 0xD20, 32, 0, RW, {}},
    {"SCB_SHCSR", 0xD24, 32, 0, RW, {}},
};
}  // namespace

std::span<const RegisterDesc> Cpu::Impl::Scs::registers() const { return kScsRegs; }

}  // namespace orvex
