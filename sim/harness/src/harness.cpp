/*
 * Drives a simulated Cortex-M core through a firmware image: runs it to an address or for a number
 * of cycles, calls single functions in it, and turns faults into exceptions carrying a disassembly
 * and register dump. run_to, run_cycles and call all go through run_until_target, which sets
 * temporary breakpoints, runs the core and sorts out why it stopped. The image has to be loaded
 * before the first reset, since a Cortex-M takes its SP and PC from the vector table; the run
 * methods do that reset on first use. Test data goes into a scratch region between the image's RAM
 * segments and its stack.
 */
#include "orvex/harness/harness.hpp"
#include "orvex/common/hex.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace orvex {
namespace {

// Breakpoints the harness sets for one run, removed however the run ends.
class TempBreakpoints {
public:
    explicit TempBreakpoints(Cpu& cpu) : cpu_(cpu) {}
    ~TempBreakpoints() {
        for (std::uint32_t a : addrs_) cpu_.remove_breakpoint(a);
    }
    // A copy would remove the same breakpoints when it was destroyed, while the original still
    // relied on them.
    TempBreakpoints(const TempBreakpoints&) = delete;
    TempBreakpoints& operator=(const TempBreakpoints&) = delete;
    void add(std::uint32_t a) {
        // The target can itself be the fault handler, and run_until_target then adds one address
        // twice. It is set, and later removed, once.
        if (std::find(addrs_.begin(), addrs_.end(), a) != addrs_.end()) return;
        cpu_.add_breakpoint(a);
        addrs_.push_back(a);
    }

private:
    Cpu& cpu_;
    std::vector<std::uint32_t> addrs_;
};

constexpr std::uint32_t kNoTarget = 0xFFFFFFFFu;  // odd, so never a Thumb PC

// The end address counts as inside, because a descending stack may start one past the last byte
// and an initial SP of kSramBase + kSramSize has to pass. Testing the lower bound first keeps the
// unsigned subtraction from wrapping.
constexpr bool in_sram(std::uint32_t a) { return a >= kSramBase && a - kSramBase <= kSramSize; }

}  // namespace

Harness::Harness(Cpu& cpu, Bus& bus, Scheduler& sched, const Image& image)
    : cpu_(cpu), bus_(bus), sched_(sched), image_(image) {
    // Scratch: above every RAM segment, below the initial stack and its allowance.
    std::uint32_t top_of_image = kSramBase;
    // Fallback for an image whose vector table gives no plausible stack pointer.
    std::uint32_t initial_sp = kSramBase + kSramSize;
    for (const Segment& s : image_.segments()) {
        // memsz covers the zero-filled part of a segment too, so scratch data cannot land on
        // variables that have no bytes in the file.
        if (in_sram(s.vaddr)) top_of_image = std::max(top_of_image, s.vaddr + s.memsz);
        // The segment at the start of flash begins with the vector table, whose first word is the
        // initial SP.
        if (s.paddr == kFlashBase && s.bytes.size() >= 4) {
            std::uint32_t sp0 = 0;
            std::memcpy(&sp0, s.bytes.data(), 4);
            if (in_sram(sp0) && sp0 > kSramBase) initial_sp = sp0;
        }
    }
    // Rounds up to 8 bytes: 0x20000005 + 7 is 0x2000000C, and clearing the low three bits gives
    // 0x20000008.
    scratch_begin_ = scratch_next_ = (top_of_image + 7u) & ~7u;
    // If the stack allowance reaches down to the image's data, the region becomes empty (end
    // equals begin) and reserve rejects any request of one byte or more.
    scratch_end_ = initial_sp - kStackAllowance > scratch_begin_ ? initial_sp - kStackAllowance
                                                                 : scratch_begin_;
}

Harness::~Harness() = default;

void Harness::fail(const std::string& what, const std::string& problem, const std::string& todo) {
    throw HarnessError(what + ": " + problem + "\n" + todo);
}

void Harness::load() { image_.load_into(bus_); }

void Harness::reset() {
    cpu_.reset();
    reset_done_ = true;
}

// Entry 3 of the vector table, at byte offset 12, is the HardFault vector. The stored word carries
// the Thumb bit, so 0x411 becomes 0x410, which can be compared with a PC. Zero means no handler,
// also when the word cannot be read, and the caller then sets no breakpoint for it.
std::uint32_t Harness::fault_handler() const {
    std::uint32_t v = 0;
    if (!bus_.peek(3 * 4, std::span(reinterpret_cast<std::uint8_t*>(&v), 4))) return 0;
    if (v == 0 || v == 0xFFFFFFFFu) return 0;  // no handler (erased or empty vector)
    return v & ~1u;
}

// Returns Target on arrival and Budget when the cycles run out; the other stops throw through
// fail. Budget is not an error at this level because it is the normal end of run_cycles, while
// run_to and call turn it into one. A real target must have bit 0 clear, as it is compared with
// the PC directly. describe is called only to build a failure message.
Harness::Stop Harness::run_until_target(std::uint32_t target, Cycle budget,
                                        const std::function<std::string()>& describe) {
    // Already there: nothing executes and no cycles pass.
    if (cpu_.reg(15) == target) return Stop::Target;
    const Cycle start = sched_.now();
    TempBreakpoints bps(cpu_);
    // kNoTarget has no place to stop at, and arrival at kReturnAddress is reported as
    // StopReason::Returned, so neither needs a breakpoint.
    if (target != kNoTarget && target != kReturnAddress) bps.add(target);
    const std::uint32_t handler = catch_faults_ ? fault_handler() : 0;
    if (handler != 0) bps.add(handler);

    // The core takes an absolute time: at cycle 500 with a budget of 100 it runs until cycle 600.
    const StopReason r = cpu_.run(start + budget);
    const std::uint32_t pc = cpu_.reg(15);
    // Messages are built only when something went wrong: calls are made in tight loops.
    const auto used = [&] { return std::to_string(sched_.now() - start) + " cycles"; };
    const auto what = [&] { return describe(); };
    switch (r) {
    case StopReason::Breakpoint:
        // Tested before the handler, so running to the fault handler on purpose counts as arrival
        // and not as a fault.
        if (pc == target) return Stop::Target;
        if (pc == handler) {
            // The exception frame sits on the stack that was in use: EXC_RETURN bit 2.
            const std::uint32_t lr = cpu_.reg(14);
            // The stop comes before the handler's first instruction, so the chosen stack pointer
            // still points at the frame. 0xFFFFFFFD has bit 2 set and selects PSP; 0xFFFFFFF9 has
            // it clear and selects MSP.
            const std::uint32_t sp = (lr & 4u) ? cpu_.psp() : cpu_.msp();
            // The hardware stacks r0, r1, r2, r3, r12, lr, the return address and xPSR in
            // ascending order, so index 6 is the interrupted PC.
            std::uint32_t frame[8] = {};
            const bool have =
                bus_.peek(sp, std::span(reinterpret_cast<std::uint8_t*>(frame), sizeof frame));
            // The low six bits of xPSR hold the active exception number. It can differ from 3 when
            // other vectors share the handler's address.
            const unsigned exc = cpu_.xpsr() & 0x3Fu;
            std::string problem =
                (exc == 3 ? std::string("HardFault") : "exception " + std::to_string(exc)) +
                " entered after " + used();
            if (!have) {
                fail(what(),
                     problem + "; the exception frame at " + hex(sp) + " cannot be read\n" +
                         state_report(pc),
                     "check the stack pointer the code under test was given");
            }
            problem += "; the interrupted instruction is at " + hex(frame[6]) + " (" +
                       image_.describe(frame[6]) + ")\nstacked r0 " + hex(frame[0]) + "  r1 " +
                       hex(frame[1]) + "  r2 " + hex(frame[2]) + "  r3 " + hex(frame[3]) +
                       "  r12 " + hex(frame[4]) + "  lr " + hex(frame[5]) + "  xpsr " +
                       hex(frame[7]) + "\n" + state_report(frame[6]);
            fail(what(), problem,
                 "look at the access made by the instruction marked =>; set "
                 "catch_faults(false) to let the image's own handler run");
        }
        fail(what(),
             "stopped at a breakpoint the harness did not set, after " + used() + "\n" +
                 state_report(pc),
             "remove other breakpoints from the core before running through the harness");
    case StopReason::Returned:
        // A return is expected only while call is waiting for one; during run_to or run_cycles it
        // is an error.
        if (target == kReturnAddress) return Stop::Target;
        fail(what(), "the code returned to the harness's return address after " + used(),
             "only calls made with call() may return there");
    case StopReason::UntilReached: return Stop::Budget;
    case StopReason::Lockup: {
        const LockupInfo& l = cpu_.lockup();
        fail(what(),
             "the core locked up after " + used() + " (" + l.cause + " in exception " +
                 std::to_string(l.exception) + ")\n" + state_report(l.pc),
             "a fault or BKPT happened while HardFault was active; look at the instruction "
             "marked =>");
    }
    default:
        fail(what(),
             std::string("the core stopped: ") + to_string(r) + " after " + used() + "\n" +
                 state_report(pc),
             "run without a debugger, watchpoints or halt requests, or drive the core "
             "directly");
    }
}

Cycle Harness::run_to(std::string_view symbol, Cycle budget) {
    const Symbol& s = image_.symbol(symbol);
    return run_to(s.addr, budget);
}

// Continues from the core's present state once it has been reset, so successive calls move forward
// through the program. The cycle count starts after any reset done here and is 0 if the PC is
// already at addr.
Cycle Harness::run_to(std::uint32_t addr, Cycle budget) {
    if (!reset_done_) reset();
    const auto what = [&] {
        return "running to " + image_.describe(addr) + " (" + hex(addr) + ")";
    };
    const Cycle start = sched_.now();
    // Function symbols carry the Thumb bit, which the PC does not show, so it is cleared before
    // the comparison.
    if (run_until_target(addr & ~1u, budget, what) == Stop::Budget)
        fail(what(),
             "not reached within the budget of " + std::to_string(budget) + " cycles\n" +
                 state_report(cpu_.reg(15)),
             "raise the budget, or check why the program does not get there");
    return sched_.now() - start;
}

// Using up the cycles is the expected outcome, so the result is dropped. Faults, lockups and
// foreign breakpoints still throw.
void Harness::run_cycles(Cycle cycles) {
    if (!reset_done_) reset();
    (void)run_until_target(kNoTarget, cycles,
                           [&] { return "running for " + std::to_string(cycles) + " cycles"; });
}

CallResult Harness::call(std::string_view function, std::initializer_list<std::uint32_t> args,
                         Cycle budget) {
    const Symbol& s = image_.symbol(function);
    // Keeps a data symbol from being executed as code.
    if (s.type != Symbol::Type::Function)
        fail("calling '" + std::string(function) + "'", "it is not a function in the image",
             "call a function symbol (arm-none-eabi-nm shows type T or W)");
    return call(s.addr, std::span(args.begin(), args.size()), budget, function);
}

// Borrows the core for one call: saves its registers, sets up arguments and a return address, runs
// until that address is reached, then puts the registers back. Memory written by the function and
// the cycles it took remain, so tests can look at its side effects afterwards.
CallResult Harness::call(std::uint32_t addr, std::span<const std::uint32_t> args, Cycle budget,
                         std::string_view label) {
    if (!reset_done_) reset();
    const auto what = [&] {
        std::string w =
            "call of " + (label.empty() ? image_.describe(addr) : std::string(label)) + "(";
        for (std::size_t i = 0; i < args.size(); ++i) w += (i ? ", " : "") + hex(args[i]);
        return w + ")";
    };

    if ((cpu_.xpsr() & 0x3Fu) != 0)
        fail(what(),
             "the core is in Handler mode (exception " + std::to_string(cpu_.xpsr() & 0x3Fu) +
                 " active at " + image_.describe(cpu_.reg(15)) + ")",
             "call functions while the program is paused in Thread mode, or after reset()");
    // Has to happen before any register is changed, since the paused program resumes from these
    // values.
    std::array<std::uint32_t, 16> saved{};
    for (unsigned i = 0; i < 16; ++i) saved[i] = cpu_.reg(i);
    const std::uint32_t saved_xpsr = cpu_.xpsr();
    const bool saved_primask = cpu_.primask();

    const CallFrame f = plan_call(saved[13], args);
    for (std::size_t i = 0; i < f.stack_words.size(); ++i) {
        const std::uint32_t w = f.stack_words[i];
        // Little-endian byte order: 0x11223344 is stored as 44 33 22 11.
        const std::array<std::uint8_t, 4> b{
            static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
            static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
        if (!bus_.poke(f.sp + static_cast<std::uint32_t>(4 * i), b))
            fail(what(),
                 "the stack argument slot at " + hex(f.sp + static_cast<std::uint32_t>(4 * i)) +
                     " lies outside SRAM (SP was " + hex(saved[13]) + ")",
                 "reset the core or run it to a point where SP is valid before calling");
    }
    for (unsigned i = 0; i < 4; ++i) cpu_.set_reg(i, f.regs[i]);
    cpu_.set_reg(13, f.sp);
    // Bit 0 keeps the core in Thumb state when the function returns through BX or POP; a Cortex-M
    // faults on a return address without it.
    cpu_.set_reg(14, kReturnAddress | 1u);
    cpu_.set_xpsr(saved_xpsr | (1u << 24));  // Thumb state
    cpu_.set_reg(15, addr & ~1u);

    const Cycle start = sched_.now();
    if (run_until_target(kReturnAddress, budget, what) == Stop::Budget)
        fail(what(),
             "did not return within the budget of " + std::to_string(budget) + " cycles\n" +
                 state_report(cpu_.reg(15)),
             "raise the budget, or check why the function does not return");
    // Read before the restore below, which overwrites r0 and r1.
    CallResult r{cpu_.reg(0), cpu_.reg(1), sched_.now() - start};

    for (unsigned i = 0; i < 16; ++i) cpu_.set_reg(i, saved[i]);
    cpu_.set_xpsr(saved_xpsr);
    cpu_.set_primask(saved_primask);
    return r;
}

// ---- Memory ----

void Harness::read_bytes(std::uint32_t addr, std::span<std::uint8_t> out) const {
    if (!bus_.peek(addr, out)) range_error("reading", addr, out.size());
}

void Harness::write_bytes(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
    if (!bus_.poke(addr, bytes)) range_error("writing", addr, bytes.size());
}

// ---- Scratch ----

std::uint32_t Harness::reserve(std::size_t n, std::uint8_t fill) {
    const std::uint32_t at = scratch_next_;
    // scratch_next_ stays at or below scratch_end_, so this subtraction cannot wrap.
    if (n > scratch_end_ - at)
        throw HarnessError("placing " + std::to_string(n) + " bytes in scratch RAM: only " +
                           std::to_string(scratch_end_ - at) + " of " +
                           std::to_string(scratch_end_ - scratch_begin_) + " bytes (" +
                           hex(scratch_begin_) + "-" + hex(scratch_end_) +
                           ") are left\ncall clear_scratch() between cases, or place less");
    const std::vector<std::uint8_t> bytes(n, fill);
    write_bytes(at, bytes);
    // Keeps the next block 8-byte aligned: a request for 5 bytes uses up 8. The rounding can step
    // past an end that is not a multiple of 8, hence the clamp that follows.
    scratch_next_ = at + ((static_cast<std::uint32_t>(n) + 7u) & ~7u);
    if (scratch_next_ > scratch_end_) scratch_next_ = scratch_end_;
    return at;
}

std::uint32_t Harness::place(std::span<const std::uint8_t> bytes) {
    const std::uint32_t at = reserve(bytes.size());
    write_bytes(at, bytes);
    return at;
}

std::uint32_t Harness::place_string(std::string_view s) {
    // Reserves one byte more than the text and writes just the text, so the last byte keeps
    // reserve's default fill, which has to be zero for the result to be a C string.
    const std::uint32_t at = reserve(s.size() + 1);
    write_bytes(at, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    return at;
}

// Only rewinds the position. Addresses handed out earlier will be given out again, so they must
// not be used after this.
void Harness::clear_scratch() { scratch_next_ = scratch_begin_; }

// ---- Diagnostics ----

std::string Harness::disassembly_around(std::uint32_t pc) const {
    constexpr std::size_t kBefore = 6, kAfter = 4;
    const Symbol* fn = image_.function_at(pc);
    // Thumb mixes 2-byte and 4-byte instructions, so decoding starts at the function's entry, a
    // known boundary. With no symbol it starts 8 bytes back and may begin in the middle of an
    // instruction.
    std::uint32_t at = fn != nullptr ? fn->addr : (pc >= 8 ? pc - 8 : 0);
    at &= ~1u;
    std::vector<std::pair<std::uint32_t, std::string>> lines;
    std::size_t after = 0;
    bool marked = false;
    // Runs one line past kAfter so the last pass can be dropped below; the guard bounds the scan
    // through a very long function.
    for (int guard = 0; guard < 20000 && after <= kAfter; ++guard) {
        if (!marked && at > pc) at = pc & ~1u;  // decoding went out of step (data in code)
        std::uint16_t hw[2] = {};
        if (!bus_.peek(at, std::span(reinterpret_cast<std::uint8_t*>(hw), 2))) break;
        const unsigned size = instruction_size(hw[0]);
        if (size == 4 && !bus_.peek(at + 2, std::span(reinterpret_cast<std::uint8_t*>(&hw[1]), 2)))
            break;
        const bool here = at == (pc & ~1u);
        char head[64];
        std::snprintf(head, sizeof head, "%s %s  %-24s ", here ? " =>" : "   ", hex(at).c_str(),
                      image_.describe(at).c_str());
        lines.emplace_back(at, head + disassemble(at, hw[0], hw[1]));
        if (here) marked = true;
        if (marked && !here) ++after;
        // Until pc is found, lines acts as a sliding window over the last six instructions.
        if (!marked && lines.size() > kBefore) lines.erase(lines.begin());
        at += size;
    }
    // The loop ends at the fifth line after the marked one, and four are wanted. If unreadable
    // memory ended it sooner, nothing is dropped.
    if (marked && after > kAfter) lines.pop_back();
    std::string out;
    for (const auto& l : lines) out += l.second + "\n";
    if (!marked) out += "    (no code readable at " + hex(pc) + ")\n";
    return out;
}

// pc chooses the code that is listed, while the register table shows the core as it stands now.
// After a fault the two differ: the listing is around the stacked PC and the table's pc is the
// handler's.
std::string Harness::state_report(std::uint32_t pc) const {
    std::string out = "pc " + hex(pc) + " (" + image_.describe(pc) + "), cycle " +
                      std::to_string(sched_.now()) + "\n" + disassembly_around(pc);
    static constexpr const char* names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                              "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    for (unsigned i = 0; i < 16; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%-4s %08x%s", names[i], cpu_.reg(i),
                      i % 4 == 3 ? "\n" : "   ");
        out += buf;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "xpsr %08x   primask %d   control %x", cpu_.xpsr(),
                  cpu_.primask() ? 1 : 0, cpu_.control());
    return out + buf;
}

// ---- BareMachine ----

class BareMachine::StubPage : public Device {
public:
    // Keeps the pointer and not a copy, so the name must outlive the device; a string literal
    // does.
    explicit StubPage(const char* n) : name_(n) {}
    std::string_view name() const override { return name_; }
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override {
        // Assembles the value little-endian, so bytes 0x23 0x01 read with size 2 give 0x0123.
        // Writes are stored the same way and can be read back later.
        value = 0;
        for (unsigned i = 0; i < size; ++i)
            value |= static_cast<std::uint32_t>(mem_[offset + i]) << (8 * i);
        return true;
    }
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        for (unsigned i = 0; i < size; ++i)
            mem_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return true;
    }
    void reset() override { mem_.fill(0); }

private:
    const char* name_;
    std::array<std::uint8_t, kPageSize> mem_{};
};

BareMachine::BareMachine(const std::string& elf_path)
    : BareMachine(std::make_unique<Image>(elf_path), nullptr) {}

BareMachine::BareMachine(const Image& image) : BareMachine(nullptr, &image) {}

// Exactly one of the two arguments is set. An image built from a path is kept in owned_image_ so
// that it lives as long as the machine; a caller's image stays the caller's.
BareMachine::BareMachine(std::unique_ptr<Image> owned, const Image* image)
    : owned_image_(std::move(owned)), wdog_(std::make_unique<StubPage>("WDOG (stub)")) {
    bus_.attach(kWdogPage, *wdog_);
    bus_.set_scheduler(&sched_);
    cpu_ = std::make_unique<Cpu>(bus_, sched_);
    harness_ =
        std::make_unique<Harness>(*cpu_, bus_, sched_, image != nullptr ? *image : *owned_image_);
    // Loads without resetting; the harness resets the core on the first run or call, when the
    // vector table is in place.
    harness_->load();
}

BareMachine::~BareMachine() = default;

}  // namespace orvex
