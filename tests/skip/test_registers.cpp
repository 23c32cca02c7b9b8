// Skip-ahead trusts what each model declares about its registers (RegisterDesc::stability). For
// every model on the board, from reset and from busy set-ups, a loop polls each register until
// it reads something new, again and again, with and without skip-ahead: every change must come
// at the same cycle with the same value. A register that is declared Steady but moves between
// events shows here as a change seen late. A model joins by being on the board; one without a
// busy set-up below fails until it has one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvex/board/board.hpp"

namespace orvex {
namespace {

constexpr Cycle kRunCycles = 400'000;
constexpr std::size_t kMaxChanges = 64;

// The poll loops, one per access width, and a BKPT for any exception.
//   loop: ldr/ldrh/ldrb r1, [r0]   ; 0x6801 / 0x8801 / 0x7801
//         cmp  r1, r4              ; 0x42A1
//         beq  loop                ; 0xD0FC
//         bkpt #0                  ; 0xBE00: something new in r1
constexpr std::uint32_t kLoop32 = 0x100, kLoop16 = 0x110, kLoop8 = 0x120, kTrap = 0x130;
constexpr std::uint32_t kSpInit = kSramBase + kSramSize;

std::vector<std::uint8_t> program() {
    std::vector<std::uint8_t> image(0x140, 0);
    auto word = [&](std::uint32_t at, std::uint32_t v) {
        for (unsigned i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto half = [&](std::uint32_t at, std::uint16_t v) {
        image[at] = static_cast<std::uint8_t>(v);
        image[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    word(0, kSpInit);
    for (std::uint32_t v = 1; v < 48; ++v) word(4 * v, kTrap | 1u);
    for (const auto& [at, load] :
         {std::pair{kLoop32, std::uint16_t{0x6801}}, std::pair{kLoop16, std::uint16_t{0x8801}},
          std::pair{kLoop8, std::uint16_t{0x7801}}}) {
        half(at, load);
        half(at + 2, 0x42A1);
        half(at + 4, 0xD0FC);
        half(at + 6, 0xBE00);
    }
    half(kTrap, 0xBE01);  // bkpt #1
    return image;
}

struct Write {
    std::string reg;
    std::uint32_t value;
};

struct Scenario {
    std::string model;  // whose registers are polled
    std::string what;
    std::vector<Write> writes;          // after reset, in this order; registers of any model
    const char* signal = nullptr;       // the pulse input
    std::vector<std::uint8_t> rx = {};  // bytes for the console's receiver
    bool user_input = false;            // PTD0 driven high
};

const RegisterDesc* find_register(const Board& b, std::string_view name, Model** owner) {
    for (Model* m : b.models())
        for (const RegisterDesc& r : m->registers())
            if (name == r.name) {
                if (owner) *owner = m;
                return &r;
            }
    return nullptr;
}

// Every gate of SIM_SCGC open, from its named fields.
Write all_gates(const Board& b) {
    std::uint32_t gates = 0;
    if (const RegisterDesc* scgc = find_register(b, "SIM_SCGC", nullptr))
        for (const FieldDesc& f : scgc->fields) gates |= f.mask;
    return {"SIM_SCGC", gates};
}

// Set-ups in which each model's registers move: counters running, frames on the wire, edges on
// the input, flags set by events.
std::vector<Scenario> busy(const Board& b) {
    const Write gates = all_gates(b);
    constexpr std::uint32_t kPwtIrqs = PwtModel::kPovie | PwtModel::kPrdyie | PwtModel::kPwtie;
    constexpr std::uint32_t kRising = 0x800;  // EDGE 1
    return {
        {"SIM", "RTC output routed", {{"SIM_PINSEL0", SimModel::kPinselRtcps}}},
        {"ICS", "trimmed and undivided: 40 MHz, locking again", {{"ICS_C3", 0x90}, {"ICS_C2", 0}}},
        {"WDOG",
         "counting bus cycles, never timing out",
         {{"WDOG_CS2", 0}, {"WDOG_TOVAL", 0xFFFF}, {"WDOG_CS1", WdogModel::kUpdate}}},
        {"UART2",
         "frames out at SBR 1 and bytes coming in",
         {gates,
          {"UART2_BDH", 0},
          {"UART2_BDL", 1},
          {"UART2_C2", UartModel::kTe | UartModel::kRe | UartModel::kRie},
          {"UART2_D", 0x55},
          {"UART2_D", 0xAA}},
         nullptr,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"RTC",
         "bus clock / 128, a tick every 21 counts, routed out",
         {gates,
          {"RTC_MOD", 20},
          {"RTC_SC", RtcModel::kRtclks | 0x100 | RtcModel::kRtie | RtcModel::kRtco},
          {"SIM_PINSEL0", SimModel::kPinselRtcps}}},
        {"PWT",
         "PRE 0 on a 37 kHz square wave, interrupts off",
         {gates, {"PWT_R1", PwtModel::kPwten | kRising}},
         "square:37kHz"},
        {"PWT",
         "PRE 0 on a 37 kHz square wave, interrupts on",
         {gates, {"PWT_R1", PwtModel::kPwten | kRising | kPwtIrqs}},
         "square:37kHz"},
        {"PWT",
         "PRE 1 on 3 MHz pulses, several edges per count",
         {gates, {"PWT_R1", PwtModel::kPwten | kRising | 0x100 | kPwtIrqs}},
         "pulses:100ns,233ns"},
        {"GPIOA",
         "LEDs lit, PTD0 high with its input on",
         {{"GPIOA_PIDR", 0},
          {"GPIOA_PDDR", GpioModel::kLedMask},
          {"GPIOA_PSOR", GpioModel::kLedMask}},
         nullptr,
         {},
         true},
    };
}

struct Change {
    Cycle cycle;
    std::uint32_t value;
    bool operator==(const Change&) const = default;
    friend void PrintTo(const Change& c, std::ostream* os) {
        *os << "[cycle " << c.cycle << ": " << c.value << "]";
    }
};

struct Polled {
    std::vector<Change> changes;
    Cycle skipped = 0;
};

Polled poll(const Scenario& sc, const RegisterDesc& reg, bool skip) {
    Polled out;
    Board b;
    b.set_diagnostic_sink([](std::string_view) {});
    EXPECT_TRUE(b.bus().poke(0, program()));
    b.reset();
    b.set_skip_enabled(skip);
    b.cpu().set_debugger_attached(true);
    if (sc.signal) b.set_pulse_input(parse_signal(sc.signal));
    for (const Write& w : sc.writes) {
        Model* m = nullptr;
        const RegisterDesc* r = find_register(b, w.reg, &m);
        if (!r) {
            ADD_FAILURE() << "no register " << w.reg << " on the board";
            return out;
        }
        EXPECT_TRUE(b.bus().write(m->base() + r->offset, r->width / 8u, w.value)) << w.reg;
    }
    if (!sc.rx.empty()) b.send_to_console(sc.rx);
    if (sc.user_input) b.set_user_input(0, true);

    Model* owner = nullptr;
    find_register(b, reg.name, &owner);
    std::uint32_t first = 0;
    if (!owner->peek(reg.offset, reg.width / 8u, first)) {
        ADD_FAILURE() << reg.name << " cannot be read in this set-up (a closed clock gate?)";
        return out;
    }
    const std::uint32_t loop = reg.width == 32 ? kLoop32 : reg.width == 16 ? kLoop16 : kLoop8;
    Cpu& cpu = b.cpu();
    cpu.set_reg(0, owner->base() + reg.offset);
    cpu.set_reg(4, first);
    cpu.set_reg(15, loop);
    while (out.changes.size() < kMaxChanges) {
        const StopReason r = b.run_until(kRunCycles);
        if (r == StopReason::UntilReached) break;
        if (r != StopReason::Bkpt || cpu.reg(15) != loop + 6) {
            ADD_FAILURE() << reg.name << ": the poll loop stopped (" << to_string(r) << ") at PC 0x"
                          << std::hex << cpu.reg(15);
            break;
        }
        out.changes.push_back({b.scheduler().now(), cpu.reg(1)});
        cpu.set_reg(4, cpu.reg(1));
        cpu.set_reg(15, loop);
    }
    out.skipped = cpu.skipped_cycles();
    return out;
}

std::string show(const std::vector<Change>& v, std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < std::min(v.size(), from + 4); ++i) {
        s += ' ';
        s += ::testing::PrintToString(v[i]);
    }
    return s.empty() ? " (none)" : s;
}

TEST(SkipAheadRegisters, EveryModelsRegistersChangeAtTheSameCyclesWithAndWithoutSkipping) {
    const Board board;
    std::vector<Scenario> scenarios;
    for (const Model* m : board.models())
        scenarios.push_back(
            {std::string(m->name()), "reset, every clock gate open", {all_gates(board)}});
    const std::vector<Scenario> busy_ones = busy(board);
    for (const Model* m : board.models()) {
        const bool has = std::any_of(busy_ones.begin(), busy_ones.end(),
                                     [&](const Scenario& s) { return s.model == m->name(); });
        EXPECT_TRUE(has) << m->name() << " has no busy set-up here: add one that makes its "
                         << "registers move, so that what it declares about them is checked";
    }
    scenarios.insert(scenarios.end(), busy_ones.begin(), busy_ones.end());

    Cycle skipped = 0;
    std::size_t polled = 0, moving = 0;
    for (const Scenario& sc : scenarios) {
        const Model* model = nullptr;
        for (const Model* m : board.models())
            if (m->name() == sc.model) model = m;
        ASSERT_NE(model, nullptr) << "no model " << sc.model;
        for (const RegisterDesc& reg : model->registers()) {
            SCOPED_TRACE(sc.model + " (" + sc.what + "): " + reg.name);
            const Polled slow = poll(sc, reg, false);
            const Polled fast = poll(sc, reg, true);
            ASSERT_EQ(slow.skipped, 0u);
            std::size_t first = 0;
            while (first < slow.changes.size() && first < fast.changes.size() &&
                   slow.changes[first] == fast.changes[first])
                ++first;
            EXPECT_TRUE(fast.changes == slow.changes)
                << "first difference at change " << first << ": stepped"
                << show(slow.changes, first) << ", skipped" << show(fast.changes, first);
            skipped += fast.skipped;
            ++polled;
            if (!slow.changes.empty()) ++moving;
        }
    }
    // The fixture only proves something if registers moved and loops were skipped.
    EXPECT_GT(moving, 0u);
    EXPECT_GT(skipped, 0u);
    RecordProperty("registers_polled", std::to_string(polled));
    RecordProperty("skipped_cycles", std::to_string(skipped));
}

}  // namespace
}  // namespace orvex
