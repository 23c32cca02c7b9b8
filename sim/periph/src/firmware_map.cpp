// The firmware's device header (firmware/Project_Headers/Orvex.h, with the pin numbers of
// GPIO.h) against the models' register tables, at compile time. Every peripheral register the
// firmware names must sit where its model has it, with the model's width; every field mask and
// shift the firmware uses must equal the model's field of that name; the interrupt vectors and
// the LED pins must be the models' lines and bits. A change on one side only stops the build
// here, with the name of what differs. This file compiles to nothing.
#include "GPIO.h"
#include "Orvex.h"

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>

#include "orvex/periph/gpio.hpp"
#include "orvex/periph/ics.hpp"
#include "orvex/periph/pwt.hpp"
#include "orvex/periph/rtc.hpp"
#include "orvex/periph/sim.hpp"
#include "orvex/periph/uart.hpp"
#include "orvex/periph/wdog.hpp"

namespace orvex {
namespace {

// What a register name of Orvex.h stands for in the checks below: an absolute address and a width
// in bits, the unit RegisterDesc uses too.
struct FirmwareRegister {
    std::uint32_t addr;
    unsigned width;
};

// Orvex.h's register macros dereference an address; from here on they give the address and
// the width, so that a register's name is a constant to compare.
#undef ORVEX_REG8
#undef ORVEX_REG16
#undef ORVEX_REG32
// Macros expand where they are used, so redefining these after the header is included changes what
// its register names yield. The redefinition has to stay between the include and the first check.
#define ORVEX_REG8(addr) (FirmwareRegister{(addr), 8})
#define ORVEX_REG16(addr) (FirmwareRegister{(addr), 16})
#define ORVEX_REG32(addr) (FirmwareRegister{(addr), 32})

// A model's register table with the address its offsets count from. The span only refers to the
// table, which the model's header defines.
struct ModelMap {
    std::uint32_t base;
    std::span<const RegisterDesc> table;
};
// Base and table have to come from the same model, because register_at() adds the one to the
// offsets of the other.
constexpr ModelMap kSim{SimModel::kBase, sim_registers::kTable};
constexpr ModelMap kIcs{IcsModel::kBase, ics_registers::kTable};
constexpr ModelMap kWdog{WdogModel::kBase, wdog_registers::kTable};
constexpr ModelMap kUart{UartModel::kBase, uart_registers::kTable};
constexpr ModelMap kRtc{RtcModel::kBase, rtc_registers::kTable};
constexpr ModelMap kPwt{PwtModel::kBase, pwt_registers::kTable};
constexpr ModelMap kGpio{GpioModel::kBase, gpio_registers::kTable};

// Searches by exact name and returns null for a name the table lacks; both callers turn that into
// a failed check.
constexpr const RegisterDesc* find(const ModelMap& m, std::string_view name) {
    for (const RegisterDesc& r : m.table)
        if (name == r.name) return &r;
    return nullptr;
}

// A register the model lacks gives false here, so it fails like a wrong address. WDOG_TOVAL, for
// example, passes only as 0x40052000 + 4 = 0x40052004 with a width of 16.
constexpr bool register_at(const ModelMap& m, std::string_view name, FirmwareRegister fw) {
    const RegisterDesc* r = find(m, name);
    return r && m.base + r->offset == fw.addr && r->width == fw.width;
}

// The mask is in register position: "UPDATE" of WDOG_CS1 gives 0x20. An unknown register or field
// gives 0, which differs from any nonzero firmware mask and so stops the build.
constexpr std::uint32_t field_mask(const ModelMap& m, std::string_view reg,
                                   std::string_view field) {
    if (const RegisterDesc* r = find(m, reg))
        for (const FieldDesc& f : r->fields)
            if (field == f.name) return f.mask;
    return 0;
}

// #reg keeps the name as spelled, for the table lookup and the message, while the plain reg
// expands to the address and width. The table must therefore use the firmware's spelling of the
// name.
#define ORVEX_PIN_REGISTER(map, reg)                                     \
    static_assert(register_at(map, #reg, reg), "Orvex.h: " #reg          \
                                               " is not at the address " \
                                               "or of the width the model has")
// Compares the whole mask, so one bit too many fails just as one too few does. The mask is given
// as an expression and need not be named after the field.
#define ORVEX_PIN_FIELD(map, reg, field, mask)            \
    static_assert(field_mask(map, #reg, field) == (mask), \
                  "Orvex.h: " #mask " differs from the model's " #reg "." field)
// The shift is the position of the mask's lowest set bit: a mask of 0x700 gives 8. A missing field
// has mask 0, for which countr_zero gives 32, beyond any usable shift of a 32-bit register.
#define ORVEX_PIN_SHIFT(map, reg, field, shift)                              \
    static_assert(std::countr_zero(field_mask(map, #reg, field)) == (shift), \
                  "Orvex.h: " #shift " differs from the model's " #reg "." field)

// ---- WDOG ----
static_assert(WDOG_BASE == WdogModel::kBase, "Orvex.h: WDOG_BASE");
ORVEX_PIN_REGISTER(kWdog, WDOG_CS1);
ORVEX_PIN_REGISTER(kWdog, WDOG_CS2);
ORVEX_PIN_REGISTER(kWdog, WDOG_TOVAL);
ORVEX_PIN_FIELD(kWdog, WDOG_CS1, "EN", WDOG_CS1_EN_MASK);
ORVEX_PIN_FIELD(kWdog, WDOG_CS1, "UPDATE", WDOG_CS1_UPDATE_MASK);
ORVEX_PIN_FIELD(kWdog, WDOG_CS1, "WAIT", WDOG_CS1_WAIT_MASK);
ORVEX_PIN_FIELD(kWdog, WDOG_CS1, "STOP", WDOG_CS1_STOP_MASK);
ORVEX_PIN_FIELD(kWdog, WDOG_CS2, "CLK", WDOG_CS2_CLK_MASK);

// ---- SIM ----
static_assert(SIM_BASE == SimModel::kBase, "Orvex.h: SIM_BASE");
ORVEX_PIN_REGISTER(kSim, SIM_PINSEL0);
ORVEX_PIN_REGISTER(kSim, SIM_SCGC);
// RTCPS is also a field of RTC_SC with its own check below. The lookup stays within the named
// register, so the two are not confused.
ORVEX_PIN_FIELD(kSim, SIM_PINSEL0, "RTCPS", SIM_PINSEL_RTCPS_MASK);
// With a gate bit off, Model answers accesses to the gated device with a bus fault. If these bits
// differed, the firmware would switch on another gate than the one the model asks for.
ORVEX_PIN_FIELD(kSim, SIM_SCGC, "RTC", SIM_SCGC_RTC_MASK);
ORVEX_PIN_FIELD(kSim, SIM_SCGC, "PWT", SIM_SCGC_PWT_MASK);
ORVEX_PIN_FIELD(kSim, SIM_SCGC, "UART2", SIM_SCGC_UART2_MASK);

// ---- PWT ----
static_assert(PWT_BASE == PwtModel::kBase, "Orvex.h: PWT_BASE");
ORVEX_PIN_REGISTER(kPwt, PWT_R1);
ORVEX_PIN_REGISTER(kPwt, PWT_R2);
ORVEX_PIN_FIELD(kPwt, PWT_R1, "PWTOV", PWT_R1_PWTOV_MASK);
ORVEX_PIN_FIELD(kPwt, PWT_R1, "PWTRDY", PWT_R1_PWTRDY_MASK);
ORVEX_PIN_FIELD(kPwt, PWT_R1, "POVIE", PWT_R1_POVIE_MASK);
ORVEX_PIN_FIELD(kPwt, PWT_R1, "PRDYIE", PWT_R1_PRDYIE_MASK);
ORVEX_PIN_FIELD(kPwt, PWT_R1, "PWTIE", PWT_R1_PWTIE_MASK);
ORVEX_PIN_FIELD(kPwt, PWT_R1, "PWTEN", PWT_R1_PWTEN_MASK);
ORVEX_PIN_FIELD(kPwt, PWT_R1, "PRE", PWT_R1_PRE_MASK);
// PwtModel takes the divider as 1 << ((r1_ & kPre) >> 8), so a PRE of 3 has to arrive as 0x300 to
// divide by 8.
ORVEX_PIN_SHIFT(kPwt, PWT_R1, "PRE", PWT_R1_PRE_SHIFT);
ORVEX_PIN_FIELD(kPwt, PWT_R1, "EDGE", PWT_R1_EDGE_MASK);
ORVEX_PIN_SHIFT(kPwt, PWT_R1, "EDGE", PWT_R1_EDGE_SHIFT);
ORVEX_PIN_FIELD(kPwt, PWT_R1, "PINSEL", PWT_R1_PINSEL_MASK);
ORVEX_PIN_SHIFT(kPwt, PWT_R1, "PINSEL", PWT_R1_PINSEL_SHIFT);
ORVEX_PIN_FIELD(kPwt, PWT_R1, "PCLKS", PWT_R1_PCLKS_MASK);
ORVEX_PIN_FIELD(kPwt, PWT_R1, "PPW", PWT_R1_PPW_MASK);
// PwtModel returns this width in the upper half of PWT_R1, above the control bits and flags: a
// width of 100 reads as 0x0064 in bits 31:16.
ORVEX_PIN_SHIFT(kPwt, PWT_R1, "PPW", PWT_R1_PPW_SHIFT);
ORVEX_PIN_FIELD(kPwt, PWT_R2, "NPW", PWT_R2_NPW_MASK);
// Vector numbers lie 16 above the models' interrupt lines, so line n must be vector n + 16 in the
// firmware. The RTC and UART2 checks use the same offset.
static_assert(INT_PWT - 16 == PwtModel::kIrqLine, "Orvex.h: INT_PWT");

// ---- RTC ----
static_assert(RTC_BASE == RtcModel::kBase, "Orvex.h: RTC_BASE");
ORVEX_PIN_REGISTER(kRtc, RTC_SC);
ORVEX_PIN_REGISTER(kRtc, RTC_MOD);
ORVEX_PIN_FIELD(kRtc, RTC_SC, "RTIF", RTC_SC_RTIF_MASK);
ORVEX_PIN_FIELD(kRtc, RTC_SC, "RTIE", RTC_SC_RTIE_MASK);
ORVEX_PIN_FIELD(kRtc, RTC_SC, "RTCO", RTC_SC_RTCO_MASK);
ORVEX_PIN_FIELD(kRtc, RTC_SC, "RTCPS", RTC_SC_RTCPS_MASK);
ORVEX_PIN_SHIFT(kRtc, RTC_SC, "RTCPS", RTC_SC_RTCPS_SHIFT);
ORVEX_PIN_FIELD(kRtc, RTC_SC, "RTCLKS", RTC_SC_RTCLKS_MASK);
ORVEX_PIN_SHIFT(kRtc, RTC_SC, "RTCLKS", RTC_SC_RTCLKS_SHIFT);
ORVEX_PIN_FIELD(kRtc, RTC_MOD, "MOD", RTC_MOD_MOD_MASK);
static_assert(INT_RTC - 16 == RtcModel::kIrqLine, "Orvex.h: INT_RTC");

// ---- ICS ----
static_assert(ICS_BASE == IcsModel::kBase, "Orvex.h: ICS_BASE");
ORVEX_PIN_REGISTER(kIcs, ICS_C1);
ORVEX_PIN_REGISTER(kIcs, ICS_C2);
ORVEX_PIN_REGISTER(kIcs, ICS_C3);
ORVEX_PIN_REGISTER(kIcs, ICS_S);
ORVEX_PIN_FIELD(kIcs, ICS_C1, "IRCLKEN", ICS_C1_IRCLKEN_MASK);
ORVEX_PIN_FIELD(kIcs, ICS_C2, "BDIV", ICS_C2_BDIV_MASK);
// IcsModel shifts BDIV down by 5 and divides the bus clock by 1 << BDIV, so a BDIV of 1 is written
// as 0x20 and halves the frequency.
ORVEX_PIN_SHIFT(kIcs, ICS_C2, "BDIV", ICS_C2_BDIV_SHIFT);
ORVEX_PIN_FIELD(kIcs, ICS_C3, "SCTRIM", ICS_C3_SCTRIM_MASK);
ORVEX_PIN_FIELD(kIcs, ICS_S, "LOCK", ICS_S_LOCK_MASK);

// ---- UART2 ----
static_assert(UART2_BASE == UartModel::kBase, "Orvex.h: UART2_BASE");
ORVEX_PIN_REGISTER(kUart, UART2_BDH);
ORVEX_PIN_REGISTER(kUart, UART2_BDL);
ORVEX_PIN_REGISTER(kUart, UART2_C1);
ORVEX_PIN_REGISTER(kUart, UART2_C2);
ORVEX_PIN_REGISTER(kUart, UART2_S1);
ORVEX_PIN_REGISTER(kUart, UART2_D);
ORVEX_PIN_FIELD(kUart, UART2_BDH, "SBR", UART_BDH_SBR_MASK);
// This macro takes a value where the others are plain masks. Given all ones, it yields the bits it
// lets through, which must be the model's whole field. UART2_BDH has an SBR field too, checked
// separately above.
ORVEX_PIN_FIELD(kUart, UART2_BDL, "SBR", UART_BDL_SBR(0xFFFFFFFFu));
ORVEX_PIN_FIELD(kUart, UART2_C2, "RE", UART_C2_RE_MASK);
ORVEX_PIN_FIELD(kUart, UART2_C2, "TE", UART_C2_TE_MASK);
ORVEX_PIN_FIELD(kUart, UART2_C2, "RIE", UART_C2_RIE_MASK);
ORVEX_PIN_FIELD(kUart, UART2_S1, "RDRF", UART_S1_RDRF_MASK);
ORVEX_PIN_FIELD(kUart, UART2_S1, "TDRE", UART_S1_TDRE_MASK);
static_assert(INT_UART2 - 16 == UartModel::kIrqLine, "Orvex.h: INT_UART2");

// ---- GPIOA and the board's pins (GPIOB and GPIOC are not on this board) ----
static_assert(GPIOA_BASE == GpioModel::kBase, "Orvex.h: GPIOA_BASE");
ORVEX_PIN_REGISTER(kGpio, GPIOA_PDOR);
ORVEX_PIN_REGISTER(kGpio, GPIOA_PSOR);
ORVEX_PIN_REGISTER(kGpio, GPIOA_PCOR);
ORVEX_PIN_REGISTER(kGpio, GPIOA_PTOR);
ORVEX_PIN_REGISTER(kGpio, GPIOA_PDIR);
ORVEX_PIN_REGISTER(kGpio, GPIOA_PDDR);
ORVEX_PIN_REGISTER(kGpio, GPIOA_PIDR);
// GPIO_PIN_BIT turns the firmware's pin number into a register bit, so these lines check the
// numbering of GPIO.h as well as the bit. The LEDs are looked up in the output register, the PTD
// pins in the input register.
ORVEX_PIN_FIELD(kGpio, GPIOA_PDOR, "LED0", GPIO_PIN_BIT(PTC0));
ORVEX_PIN_FIELD(kGpio, GPIOA_PDOR, "LED1", GPIO_PIN_BIT(PTC1));
ORVEX_PIN_FIELD(kGpio, GPIOA_PDOR, "LED2", GPIO_PIN_BIT(PTC2));
ORVEX_PIN_FIELD(kGpio, GPIOA_PDOR, "LED3", GPIO_PIN_BIT(PTC3));
ORVEX_PIN_FIELD(kGpio, GPIOA_PDIR, "PTD0", GPIO_PIN_BIT(PTD0));
ORVEX_PIN_FIELD(kGpio, GPIOA_PDIR, "PTD1", GPIO_PIN_BIT(PTD1));

}  // namespace
}  // namespace orvex
