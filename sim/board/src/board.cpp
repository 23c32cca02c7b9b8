#include "orvex/board/board.hpp"
#include "orvex/common/hex.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace orvex {

namespace {
constexpr std::uint32_t bit(Signal s) { return 1u << static_cast<unsigned>(s); }
constexpr std::uint32_t kAllSignals = (1u << kSignalCount) - 1;
// The changes known ahead, which a listener may hear deferred.
constexpr std::uint32_t kAhead = bit(Signal::PulseInput) | bit(Signal::Uart2Tx);
}  // namespace

std::string exception_name(unsigned n) {
    switch (n) {
    case 0: return "Thread mode";
    case 2: return "NMI";
    case 3: return "HardFault";
    case 11: return "SVCall";
    case 14: return "PendSV";
    case 15: return "SysTick";
    default: return n >= 16 ? "IRQ " + std::to_string(n - 16) : "exception " + std::to_string(n);
    }
}

// The models' signal changes come through here to the board.
class Board::Signals final : public SignalSink {
public:
    explicit Signals(Board& b) : board_(b) {}
    bool wants(Signal s) const override { return board_.wanted_ & bit(s); }
    void signal_changed(const SignalChange& c) override { board_.on_signal(c); }
    bool wants_deferred(Signal s) const override { return board_.deferred_wanted_ & bit(s); }
    void take_deferred() override { board_.announce_deferred(); }

private:
    Board& board_;
};

Board::Board(std::shared_ptr<const SignalSource> pulse_input)
    : clock_(sched_, kResetHz),
      cpu_(std::make_unique<Cpu>(bus_, sched_)),
      signals_(std::make_unique<Signals>(*this)),
      pulse_(pulse_input ? std::move(pulse_input) : std::make_shared<ConstantSource>(false)) {
    diag_ = [](std::string_view msg) { std::cerr << "orvex-sim: " << msg << '\n'; };
    const ModelEnv env{sched_, clock_, &cpu_->irq(), signals_.get(),
                       [this](std::string_view m) { diag_(m); }};
    sim_ = std::make_unique<SimModel>(env);
    ics_ = std::make_unique<IcsModel>(env);
    wdog_ = std::make_unique<WdogModel>(env);
    uart_ = std::make_unique<UartModel>(env);
    rtc_ = std::make_unique<RtcModel>(env, *sim_);
    pwt_ = std::make_unique<PwtModel>(env);
    gpio_ = std::make_unique<GpioModel>(env);
    models_ = {sim_.get(), ics_.get(), wdog_.get(), uart_.get(),
               rtc_.get(), pwt_.get(), gpio_.get()};
    for (Model* m : models_) bus_.attach(m->base(), *m);
    rtc_->set_clock_gate(sim_.get(), SimModel::kGateRtc);
    pwt_->set_clock_gate(sim_.get(), SimModel::kGatePwt);
    uart_->set_clock_gate(sim_.get(), SimModel::kGateUart2);

    uart_->set_console([this](std::uint8_t b, Picos t, Cycle c) {
        tail_[console_bytes_ % kConsoleTail] = b;
        ++console_bytes_;
        if (muted_) return;
        const ConsoleByte cb{b, t, c};
        for (const auto& fn : console_listeners_)
            if (fn) fn(cb);
    });
    // The time-out fires inside the core's run loop; the reset happens once the core is out.
    wdog_->on_timeout([this] {
        watchdog_fired_ = true;
        cpu_->request_halt();
    });
    // Edge times are exact; their cycles move with the bus frequency.
    // Deferred pulse edges before a new clock segment take their cycles from the one they are
    // in: the new one starts later and cannot tell them.
    clock_.before_change([this] { announce_deferred(); });
    clock_.on_change([this] {
        if (pulse_event_) arm_pulse_events();
        if (deferred_next_) deferred_cycle_ = clock_.first_cycle_at_or_after(deferred_next_->time);
        if (end_event_) arm_end_event();
        if (time_event_) arm_time_points();
        if (pulse_given_) check_pulse_gap(*pulse_given_);  // a slower clock: longer cycles
    });
    levels_[static_cast<std::size_t>(Signal::Uart2Tx)] = true;
    pwt_->set_input(pulse_);
    cpu_->set_skip_enabled(true);
    chip_reset();
    pulse_given_ = pulse_;
    check_pulse_gap(*pulse_);
}

Board::~Board() = default;

// ---- Image and reset ----

void Board::load(std::shared_ptr<const Image> image) {
    image->load_into(bus_);
    // Exceptions that land in the start-up's catch-all handler have no handler of their own.
    const Symbol* catch_all = image->find("Default_Handler");
    counts_unexpected_ = catch_all && catch_all->type == Symbol::Type::Function;
    cpu_->set_catch_all_handler(counts_unexpected_ ? std::optional<std::uint32_t>(catch_all->addr)
                                                   : std::nullopt);
    image_ = std::move(image);
    paint_stack();
    image_flash_gen_ = bus_.flash_generation();
    reset();
}

// ---- Stack use ----

void Board::paint_stack() {
    stack_ = {};
    debugger_words_.clear();
    // Without the image's RAM layout (an Intel HEX file or a raw binary holds flash only) the
    // variables cannot be told from the stack: nothing is measured.
    if (image_->format() != ImageFormat::Elf) return;
    std::uint32_t top;  // vector 0, the initial stack pointer
    std::memcpy(&top, bus_.flash(), 4);
    top &= ~3u;
    // The stack runs down from `top` to the image's RAM below it; RAM the image places above
    // `top` (a stack in the middle of SRAM, with the data above it) is no limit.
    std::uint32_t floor = kSramBase;
    for (const Segment& s : image_->segments())
        if (s.vaddr >= kSramBase && s.vaddr - kSramBase < kSramSize && s.vaddr < top)
            floor = std::max(floor, std::min(top, s.vaddr + s.memsz));
    floor = (floor + 3) & ~3u;
    if (top > kSramBase + kSramSize || top <= floor) return;  // nowhere to paint
    stack_.top = top;
    stack_.floor = floor;
    std::uint8_t* ram = bus_.sram();
    for (std::uint32_t a = floor; a < top; a += 4)
        std::memcpy(ram + (a - kSramBase), &StackUse::kStackPaint, 4);
}

void Board::debugger_wrote(std::uint32_t addr, std::size_t len) {
    if (len == 0 || addr >= stack_.top || addr + len <= stack_.floor) return;
    if (debugger_words_.size() >= kMaxDebuggerWrites) return;  // the first ones are enough
    const std::uint32_t from = std::max(addr, stack_.floor) & ~3u;
    const std::uint64_t to = std::min<std::uint64_t>(addr + std::uint64_t{len}, stack_.top);
    for (std::uint64_t a = from; a < to; a += 4) debugger_words_.insert(static_cast<std::uint32_t>(a));
}

StackUse Board::stack_use() const {
    StackUse u = stack_;
    const std::uint8_t* ram = bus_.sram();
    for (std::uint32_t a = u.floor; a < u.top; a += 4) {
        if (debugger_words_.count(a)) continue;  // a debugger's write, not the stack's
        std::uint32_t w;
        std::memcpy(&w, ram + (a - kSramBase), 4);
        if (w != StackUse::kStackPaint) {
            u.deepest = u.top - a;
            break;
        }
    }
    return u;
}

void Board::load_file(const std::string& elf_path) {
    load(std::make_shared<const Image>(elf_path));
}

void Board::reset() { chip_reset(); }

void Board::chip_reset() {
    watchdog_fired_ = false;
    for (Model* m : models_) m->reset();  // the ICS puts the clock back to 19.375 MHz
    cpu_->reset();
}

// ---- Running ----

StopReason Board::run_until(Cycle target) {
    const StopReason r = run_loop(target);
    announce_deferred();
    return r;
}

StopReason Board::run_loop(Cycle target) {
    for (;;) {
        if (sched_.now() >= target) return StopReason::UntilReached;
        const StopReason r = cpu_->run(target);
        switch (r) {
        case StopReason::UntilReached: continue;
        case StopReason::ResetRequested:
            ++software_resets_;
            chip_reset();
            continue;
        case StopReason::HaltRequested: {
            // Several reasons can meet at one boundary. A watchdog time-out is never lost to
            // the others: the chip resets first, then the run ends if it was to end here.
            const bool watchdog = watchdog_fired_;
            if (watchdog) {
                ++watchdog_resets_;
                chip_reset();
            }
            const bool timed = time_due_;
            if (timed) run_time_points();
            if (stop_requested_) {
                stop_requested_ = false;
                return StopReason::HaltRequested;
            }
            if (end_reached_) return StopReason::UntilReached;
            if (watchdog || timed) continue;
            return r;  // someone else's halt: a debugger, Ctrl-C
        }
        case StopReason::SleepForever:
            // Nothing can ever wake the core: the rest of the time passes in sleep.
            if (target == kNever) return r;
            sched_.advance_to(target);
            continue;
        default: return r;
        }
    }
}

void Board::request_stop() {
    stop_requested_ = true;
    cpu_->request_halt();  // taken at this instruction boundary, like the end of run_for()
}

void Board::arm_end_event() {
    sched_.cancel(end_event_);
    end_event_ = sched_.at(clock_.first_cycle_at_or_after(end_ps_), [this] {
        end_event_ = 0;
        end_reached_ = true;
        cpu_->request_halt();  // taken at this instruction boundary
    });
}

StopReason Board::run_to_cycle(Cycle c) {
    if (sched_.now() >= c) return StopReason::UntilReached;
    end_reached_ = false;
    cycle_event_ = sched_.at(c, [this] {
        cycle_event_ = 0;
        end_reached_ = true;
        cpu_->request_halt();  // taken at this instruction boundary, before anything else
    });
    const StopReason r = run_until(kNever);
    sched_.cancel(cycle_event_);
    cycle_event_ = 0;
    end_reached_ = false;
    return r;
}

StopReason Board::run_for(Picos duration) {
    end_ps_ = clock_.now_ps() + duration;
    end_reached_ = false;
    if (duration == 0) return StopReason::UntilReached;
    // One run to the end event, not slices: a slice end would be a horizon for skip-ahead
    // too, and every horizon costs the loop a pass to prove itself again.
    arm_end_event();
    const StopReason r = run_until(kNever);
    sched_.cancel(end_event_);
    end_event_ = 0;
    end_reached_ = false;
    return r;
}

namespace {

// "0x000008a4 (Default_Handler)", or the bare address where no symbol holds it.
std::string where(const Image* image, std::uint32_t addr) {
    std::string out = hex(addr);
    if (image && (image->function_at(addr) || image->object_at(addr)))
        out += " (" + image->describe(addr) + ")";
    return out;
}

// The instruction at `addr` as text, or empty where no memory holds code.
std::string instruction_at(const Bus& bus, std::uint32_t addr) {
    std::uint8_t b[4] = {};
    const bool whole = bus.peek(addr & ~1u, std::span<std::uint8_t>(b, 4));
    if (!whole && !bus.peek(addr & ~1u, std::span<std::uint8_t>(b, 2))) return {};
    const auto hw1 = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    const auto hw2 = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
    // The last halfword of memory: a 32-bit instruction there has no second half.
    if (!whole && instruction_size(hw1) == 4) {
        char buf[96];
        std::snprintf(buf, sizeof buf,
                      ".short 0x%04x (the first half of a 32-bit instruction, at the end of memory)",
                      hw1);
        return buf;
    }
    return disassemble(addr & ~1u, hw1, hw2);
}

}  // namespace

std::string Board::describe_fault(const FaultInfo& f) const {
    const std::string insn = instruction_at(bus_, f.pc);
    return (insn.empty() ? std::string() : "`" + insn + "` ") + "at " + where(image_.get(), f.pc) +
           " in " + exception_name(f.exception) + ": " + f.cause;
}

std::string Board::lockup_report() const {
    const LockupInfo& info = cpu_->lockup();
    const ExceptionCounts& counts = cpu_->exception_counts();
    const Image* image = image_.get();
    std::string out;
    std::uint8_t reset_vector[4];
    if (bus_.peek(4, reset_vector) &&
        (reset_vector[0] & reset_vector[1] & reset_vector[2] & reset_vector[3]) == 0xFF)
        out +=
            "the vector table is erased: the reset vector (at 0x00000004) is 0xffffffff, so "
            "the image puts nothing at address 0; link it with its vector table there\n  ";
    const std::string lockup = "lock-up at " + where(image, info.pc) + " in " +
                               exception_name(info.exception) + ": " + info.cause;
    if (!info.has_origin) {
        out += lockup + "\n";
    } else {
        // How it came to this: the fault that entered HardFault, the handler it reached, and
        // the fault inside HardFault that could not escalate further.
        const FaultInfo& o = info.origin;
        out += "first fault: " + describe_fault(o) + "\n";
        if (o.exception != 0 && o.exception != 3 && o.exception < ExceptionCounts::kExceptions &&
            counts.into_catch_all[o.exception] > 0)
            out += "    " + exception_name(o.exception) +
                   " has no handler of its own: its vector points at Default_Handler\n";
        if (info.in_hardfault)
            out += "  escalated to HardFault, whose handler is at " +
                   where(image, info.hardfault_handler) + "\n  " + lockup +
                   ", which cannot escalate further\n";
        else
            out += "  escalating it to HardFault failed: " + lockup + "\n";
    }
    // A few instructions up to and after the PC.
    const std::uint32_t from = (info.pc & ~1u) >= 8 ? (info.pc & ~1u) - 8 : 0;
    for (std::uint32_t a = from; a < (info.pc & ~1u) + 8;) {
        std::uint8_t b[4];
        if (!bus_.peek(a, std::span<std::uint8_t>(b, 4))) break;
        const auto hw1 = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
        const auto hw2 = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
        out += std::string(a == (info.pc & ~1u) ? "  => " : "     ") + hex(a) + ":  " +
               disassemble(a, hw1, hw2) + "\n";
        a += instruction_size(hw1);
    }
    return out;
}

// ---- The outside world ----

void Board::check_pulse_gap(const SignalSource& source) {
    if (pulse_gap_said_) return;
    const std::optional<Picos> gap = source.shortest_gap();
    const double cycle_ps = static_cast<double>(kPicosPerSecond) / clock_.hz();
    if (!gap || static_cast<double>(*gap) >= cycle_ps) return;
    pulse_gap_said_ = true;
    char buf[160];
    if (*gap < 1000)
        std::snprintf(buf, sizeof buf, "%llu ps", static_cast<unsigned long long>(*gap));
    else
        std::snprintf(buf, sizeof buf, "%.3f ns", static_cast<double>(*gap) / 1000.0);
    std::string msg = "pulse input '" + source.describe() + "': edges " + buf + " apart, ";
    // The clock of this moment: until the firmware's clock set-up runs (the input is mostly
    // given at reset) that is the reset clock, slower than the one the firmware sets up.
    std::snprintf(buf, sizeof buf,
                  "closer than one bus cycle (%.3f ns at the bus clock of this moment, %.3f MHz%s)",
                  cycle_ps / 1000.0, clock_.hz() / 1e6,
                  clock_.now_ps() == 0 ? ": the clock from reset, before the firmware sets up its own"
                                       : "");
    diag_(msg + buf +
          ". The PWT sees its input at its counter clock only: the edges between two of its "
          "clocks all count at the second, so pulses shorter than one count measure 0");
}

void Board::set_pulse_input(std::shared_ptr<const SignalSource> source) {
    set_pulse_input(std::move(source), clock_.now_ps());
}

void Board::set_pulse_input(std::shared_ptr<const SignalSource> source, Picos at) {
    if (!source) source = std::make_shared<ConstantSource>(false);
    if (observer_.input)
        observer_.input([this, source, at] { set_pulse_input(source, at); });
    pulse_gap_said_ = false;
    pulse_given_ = source;
    check_pulse_gap(*source);
    const Picos now = clock_.now_ps();
    at = std::max(at, now);
    // Up to `at` the combined source is the old one: the PWT and the listeners take it at
    // once, and meet the switch when their time comes.
    pulse_ = std::make_shared<SwitchedSource>(pulse_, std::move(source), at);
    pwt_->set_input(pulse_);
    if (deferred_) follow_deferred(deferred_last_);  // the same edges up to `at`
    if (wanted_ & bit(Signal::PulseInput)) {
        if (at == now) {
            // Against the level last announced: an edge of the old source at this very
            // instant may have been announced already.
            const bool level = pulse_->level_at(now);
            if (level != levels_[static_cast<std::size_t>(Signal::PulseInput)])
                on_signal({Signal::PulseInput, level, now, sched_.now()});
            pulse_last_ = {now, level};
        }
        arm_pulse_events();
    }
}

void Board::send_to_console(std::span<const std::uint8_t> bytes) {
    if (observer_.input)
        observer_.input([this, b = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] {
            send_to_console(b);
        });
    uart_->receive(bytes);
}

void Board::set_user_input(unsigned which, bool level) {
    if (observer_.input)
        observer_.input([this, which, level] { set_user_input(which, level); });
    gpio_->set_input(which ? GpioModel::kPtd1Bit : GpioModel::kPtd0Bit, level);
}

// ---- Observation ----

std::size_t Board::add_signal_listener(SignalListener fn) {
    return add_signal_listener({}, std::move(fn));
}

std::size_t Board::add_signal_listener(std::initializer_list<Signal> signals, SignalListener fn) {
    return add_signal_listener(signals, std::move(fn), Delivery::Prompt);
}

std::size_t Board::add_signal_listener(std::initializer_list<Signal> signals, SignalListener fn,
                                       Delivery delivery) {
    std::uint32_t mask = 0;
    for (Signal s : signals) mask |= bit(s);
    if (!mask) mask = kAllSignals;
    const std::uint32_t deferred = delivery == Delivery::Deferred ? mask & kAhead : 0;
    announce_deferred();  // the others hear the changes up to now; a new one, those after
    const bool pulse_was_wanted = wanted_ & bit(Signal::PulseInput);
    const bool pulse_was_deferred = deferred_;
    // A deferred pulse input never comes from the prompt edges' events; UART2 TX's frame
    // ends and the bits of frames kept as events do.
    listeners_.push_back({mask & ~(deferred & bit(Signal::PulseInput)), std::move(fn), deferred});
    recount_listeners();
    if (deferred & bit(Signal::Uart2Tx)) uart_->keep_tx_for_sink();
    if (deferred_ && !pulse_was_deferred)
        follow_deferred({clock_.now_ps(), pulse_->level_at(clock_.now_ps())});
    if (!pulse_was_wanted && (wanted_ & bit(Signal::PulseInput))) {
        // Announce the pulse input from now on: one event per edge, only while listened to.
        pulse_last_ = {clock_.now_ps(), pulse_->level_at(clock_.now_ps())};
        levels_[static_cast<std::size_t>(Signal::PulseInput)] = pulse_last_.level;
        arm_pulse_events();
    }
    return listeners_.size() - 1;
}

void Board::recount_listeners() {
    wanted_ = deferred_wanted_ = 0;
    for (const auto& l : listeners_) {
        wanted_ |= l.mask & ~l.deferred;
        deferred_wanted_ |= l.deferred;
    }
    deferred_ = deferred_wanted_ & bit(Signal::PulseInput);
}

void Board::remove_signal_listener(std::size_t id) {
    if (id >= listeners_.size()) return;
    announce_deferred();  // everything up to now, to the one that goes too
    listeners_[id] = {0, nullptr, 0};
    recount_listeners();
    if (!deferred_) {
        deferred_next_.reset();
        deferred_cycle_ = kNever;
    }
    if (!(wanted_ & bit(Signal::PulseInput))) {
        sched_.cancel(pulse_event_);
        pulse_event_ = 0;
    }
}

void Board::arm_pulse_events() {
    sched_.cancel(pulse_event_);
    pulse_event_ = 0;
    const auto edge = next_edge_after(*pulse_, pulse_last_);
    if (!edge) return;
    const Cycle when = std::max(clock_.first_cycle_at_or_after(edge->time), sched_.now());
    pulse_next_ = *edge;
    pulse_event_ = sched_.at(when, [this, e = *edge, when] { pulse_event(e, when); });
}

void Board::pulse_event(const Edge& e, Cycle when) {
    pulse_event_ = 0;
    pulse_last_ = e;
    on_signal({Signal::PulseInput, e.level, e.time, when});
    arm_pulse_events();
}

void Board::follow_deferred(const Edge& heard) {
    deferred_last_ = heard;
    deferred_next_ = pwt_->input_edge_after(*pulse_, heard);
    // As a prompt listener's event is armed: at the edge before, in the clock's segment then.
    deferred_cycle_ =
        deferred_next_ ? clock_.first_cycle_at_or_after(deferred_next_->time) : kNever;
}

void Board::deliver_deferred(Cycle up_to, std::uint64_t order) {
    // A change has come when its first cycle has: the first cycle at or after a time is at or
    // before the present one exactly when that time is at or before the present time. By
    // cycle, the edge first on a tie: a UART bit is at its cycle's start, no later than it.
    // Of cycle `up_to`, only the bits whose events would have come by `order`.
    for (;;) {
        Cycle tx = uart_->tx_due();
        if (tx == up_to && uart_->tx_order() > order) tx = kNever;
        SignalChange c;
        if (deferred_cycle_ <= tx && deferred_cycle_ <= up_to) {
            const Edge e = *deferred_next_;
            c = {Signal::PulseInput, e.level, e.time, deferred_cycle_};
            follow_deferred(e);
        } else if (tx <= up_to) {
            Cycle at;
            bool level;
            uart_->take_tx(at, level);
            c = {Signal::Uart2Tx, level, clock_.time_at(at), at};
            levels_[static_cast<std::size_t>(Signal::Uart2Tx)] = level;
        } else {
            return;
        }
        if (muted_) continue;
        // The edges to those who hear them deferred (the others have their events); a bit to
        // whoever hears the pin.
        const std::uint32_t b = bit(c.signal);
        for (std::size_t i = 0; i < listeners_.size(); ++i)
            if ((listeners_[i].deferred | (listeners_[i].mask & ~bit(Signal::PulseInput))) & b)
                listeners_[i].fn(c);
    }
}

void Board::announce_deferred() {
    if (deferred_ || uart_->tx_due() != kNever) deliver_deferred(sched_.now());
}

void Board::set_listeners_muted(bool muted) {
    if (muted != muted_) announce_deferred();  // heard, or not, as it was when they came
    muted_ = muted;
}

void Board::on_signal(const SignalChange& c) {
    // The deferred changes whose events would have fired before this change: those due up
    // to now when an instruction announces it, those before the event that announces it
    // (in order among its cycle's) when an event does. So changes at one instant keep the
    // order they had as events.
    if (std::min(deferred_cycle_, uart_->tx_due()) <= sched_.now()) {
        if (const auto& e = sched_.firing())
            deliver_deferred(e->when, e->seq);
        else
            deliver_deferred(sched_.now());
    }
    levels_[static_cast<std::size_t>(c.signal)] = c.level;
    if (c.signal >= Signal::Led0 && c.signal <= Signal::Led3)
        ++led_toggles_[static_cast<unsigned>(c.signal) - static_cast<unsigned>(Signal::Led0)];
    if (muted_) return;
    for (const auto& l : listeners_)
        if (l.mask & bit(c.signal)) l.fn(c);
}

bool Board::level(Signal s) const {
    if (s == Signal::PulseInput) return pulse_->level_at(clock_.now_ps());
    return levels_[static_cast<std::size_t>(s)];
}

std::size_t Board::add_console_listener(ConsoleListener fn) {
    console_listeners_.push_back(std::move(fn));
    return console_listeners_.size() - 1;
}

void Board::remove_console_listener(std::size_t id) {
    if (id < console_listeners_.size()) console_listeners_[id] = nullptr;
}

// ---- Recording ----

Recording::Recording(Board& board)
    : board_(board),
      console_id_(
          board.add_console_listener([this](const ConsoleByte& b) { console_.push_back(b); })),
      leds_id_(board.add_signal_listener({Signal::Led0, Signal::Led1, Signal::Led2, Signal::Led3},
                                         [this](const SignalChange& c) { leds_.push_back(c); })) {}

Recording::~Recording() {
    board_.remove_console_listener(console_id_);
    board_.remove_signal_listener(leds_id_);
}

std::string Recording::console_text() const {
    std::string s;
    s.reserve(console_.size());
    for (const auto& b : console_) s.push_back(static_cast<char>(b.byte));
    return s;
}

void Board::set_diagnostic_sink(DiagnosticSink sink) {
    diag_ =
        sink ? std::move(sink)
             : DiagnosticSink([](std::string_view m) { std::cerr << "orvex-sim: " << m << '\n'; });
}

}  // namespace orvex
