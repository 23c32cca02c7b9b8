// The simulated Orvex board: the core, the bus, every peripheral model, the signal source on
// the pulse input, the console, the LEDs and the watchdog-reset count, driven in simulated
// time.
//
// Simulated time never goes back, not even across a chip reset: console stamps, LED events and
// signal changes stay in one time line. A chip reset (power-on, watchdog, SYSRESETREQ) resets
// every model, which brings the bus clock back to 19.375 MHz, and then the core.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "orvex/board/signal_source.hpp"
#include "orvex/bus/bus.hpp"
#include "orvex/common/clock.hpp"
#include "orvex/common/scheduler.hpp"
#include "orvex/common/signals.hpp"
#include "orvex/core/cpu.hpp"
#include "orvex/loader/image.hpp"
#include "orvex/periph/gpio.hpp"
#include "orvex/periph/ics.hpp"
#include "orvex/periph/pwt.hpp"
#include "orvex/periph/rtc.hpp"
#include "orvex/periph/sim.hpp"
#include "orvex/periph/uart.hpp"
#include "orvex/periph/wdog.hpp"

namespace orvex {

// "Thread mode", "HardFault", "SysTick", "IRQ 5", ...: exception number `n` in words.
std::string exception_name(unsigned n);

// How deep the stack has reached. The board measures it as one measures a stack on a chip:
// load() paints the RAM between the image's last RAM byte and its initial stack pointer with
// kStackPaint, and the lowest word that no longer holds the paint is the deepest the stack has
// been written, at any time after. It costs a fill at load and a scan when asked, nothing
// while the core runs. The one blind spot: a word written with the paint's own value looks
// unwritten, so if the very deepest word written held 0xA5A5A5A5 the depth would read 4 bytes
// short.
struct StackUse {
    static constexpr std::uint32_t kStackPaint = 0xA5A5A5A5u;
    std::uint32_t top = 0;      // the initial stack pointer (vector 0)
    std::uint32_t floor = 0;    // the lowest painted address, just above the image's RAM
    std::uint32_t deepest = 0;  // bytes below `top` written since load()
    // False when the image leaves no room to paint (SP outside RAM, or below its data).
    bool measured() const { return top > floor; }
};

struct ConsoleByte {
    std::uint8_t byte;
    Picos time;  // end of the frame's stop bit
    Cycle cycle;
};

class Board {
public:
    static constexpr std::uint64_t kResetHz = 19'375'000;

    // `pulse_input` drives the PWT's channel 0; null is a constant low level.
    explicit Board(std::shared_ptr<const SignalSource> pulse_input = nullptr);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // ---- Image and reset ----
    // Writes the image into flash and RAM and resets the chip. Throws ImageError.
    void load(std::shared_ptr<const Image> image);
    void load_file(const std::string& elf_path);
    const Image* image() const { return image_.get(); }
    // Whether the image names its catch-all handler (Default_Handler), so that the exceptions
    // that have no handler of their own are counted (ExceptionCounts::into_catch_all).
    bool counts_unexpected() const { return counts_unexpected_; }

    // Chip reset, as at power-on: every model, then the core (MSP and PC from the vectors).
    void reset();
    unsigned watchdog_resets() const { return watchdog_resets_; }
    unsigned software_resets() const { return software_resets_; }
    // The stack's high-water mark since load() (see StackUse).
    StackUse stack_use() const;
    // A debugger wrote these bytes of RAM: they are its, not the stack's, and do not count
    // as stack use.
    void debugger_wrote(std::uint32_t addr, std::size_t len);

    // ---- Running ----
    // Runs until cycle `target` or a stop. Handles what the board handles itself: a
    // watchdog time-out or SYSRESETREQ resets the chip and goes on. Returns UntilReached at
    // the target, or the core's reason for any other stop (Lockup: see lockup_report()).
    StopReason run_until(Cycle target);
    // Runs for `duration` of simulated time from now (across clock changes).
    StopReason run_for(Picos duration);
    // Runs to the first instruction boundary at or after cycle `c` and stops there before
    // the core does anything more at it (no exception is entered there): the place a cycle
    // names in a history. Returns UntilReached there, or the reason of an earlier stop.
    StopReason run_to_cycle(Cycle c);
    // Ends the run in progress at the current instruction boundary: run_until() and
    // run_for() return HaltRequested there. For listeners that have seen what they waited
    // for: the run stops at the boundary of the event that called them, the same boundary
    // with and without skip-ahead. Called outside a run, the next run stops at once.
    void request_stop();
    // The lock-up: the fault that started it (instruction, PC, access and reason), its
    // escalation to HardFault and the fault there that locked the core, the code around the PC.
    std::string lockup_report() const;
    // "`str r1, [r0, #0]` at 0x00000812 (main+0x12) in Thread mode: bus fault writing ...".
    std::string describe_fault(const FaultInfo& f) const;

    void set_skip_enabled(bool on) { cpu_->set_skip_enabled(on); }

    // ---- The outside world ----
    // Switches the pulse input to `source` from now on, with the source's time zero now: a
    // square wave starts its high phase at this instant. The line takes the new level at
    // once; that is an edge exactly when the level changes. Null is a constant low level.
    // A source whose edges come closer together than one bus cycle is worth a warning on the
    // diagnostic stream (the PWT sees its input only at its counter clock), given once.
    void set_pulse_input(std::shared_ptr<const SignalSource> source);
    // The same from time `at` (now or later; an earlier time means now), to the picosecond:
    // until then the input goes on as it is. A run stops only at instruction boundaries, so
    // a switch meant for the end of a run is made before it.
    void set_pulse_input(std::shared_ptr<const SignalSource> source, Picos at);
    const SignalSource& pulse_input() const { return *pulse_; }
    // The board's user inputs PTD0 (0) and PTD1 (1).
    void set_user_input(unsigned which, bool level);
    // Bytes for the console's receiver, one frame apart from now.
    void send_to_console(std::span<const std::uint8_t> bytes);
    // Bytes sent to the console that its receiver has yet to get (they arrive a frame apart).
    std::size_t console_input_waiting() const { return uart_->receive_waiting(); }

    // ---- Inputs, for a history of the board (history.hpp) ----
    // `input` is called before each input from outside is applied (set_pulse_input,
    // send_to_console, set_user_input) with what applies it again; `replaced` after a
    // snapshot was loaded into the board.
    struct InputObserver {
        std::function<void(std::function<void()> redo)> input;
        std::function<void()> replaced;
    };
    void set_input_observer(InputObserver o) { observer_ = std::move(o); }

    // ---- Observation ----
    // Listeners see the changes of the signals they name (all of them without a list), in
    // time order, as they happen.
    std::size_t add_signal_listener(SignalListener fn);
    std::size_t add_signal_listener(std::initializer_list<Signal> signals, SignalListener fn);
    // How a listener hears the changes known ahead: the pulse input's edges and the bits of
    // UART2's frames. Prompt: each one as it happens, from an event of its own, which is a
    // point where skip-ahead has to stop. Deferred: late, all those up to the present at
    // once, in time order and with their own times and cycles: before any other change
    // reaches the listeners, when a run returns, when the clock is set (a new segment), when
    // listeners are added, removed, muted or unmuted, when a state is saved or loaded, and on
    // announce_deferred(). For recorders that sort what they hear by time (a VCD writer):
    // they get the same changes, and skip-ahead is not held up by them. A deferred listener
    // never hears such a change in time to stop the run there. UART2 TX's bits are kept for
    // deferred listeners from the first frame that starts with no prompt listener of the pin.
    enum class Delivery { Prompt, Deferred };
    std::size_t add_signal_listener(std::initializer_list<Signal> signals, SignalListener fn,
                                    Delivery delivery);
    void remove_signal_listener(std::size_t id);
    // Gives deferred listeners the changes up to now: for a reader of what they recorded
    // after the core ran without the board (a debugger's single steps).
    void announce_deferred();
    bool level(Signal s) const;

    // Console bytes as the port sends them, with their time. Listeners are called in the order
    // they were added; the id is for remove_console_listener(). The board itself keeps no
    // bytes, only counts (a long run must not grow): a consumer that wants them keeps them
    // (Recording, below).
    using ConsoleListener = std::function<void(const ConsoleByte&)>;
    std::size_t add_console_listener(ConsoleListener fn);
    void remove_console_listener(std::size_t id);
    std::uint64_t console_bytes() const { return console_bytes_; }
    // Changes of LED `led` (0..3) since construction.
    std::uint64_t led_toggles(unsigned led) const { return led_toggles_[led & 3]; }

    // Where the models report what they noticed (unimplemented registers, lost bytes, ...).
    // Default: stderr, prefixed with "orvex-sim: ".
    void set_diagnostic_sink(DiagnosticSink sink);
    // While muted, console and signal listeners are not called (the board's own counts and
    // levels go on): for runs over history that the listeners have seen already.
    void set_listeners_muted(bool muted);
    bool listeners_muted() const { return muted_; }
    // The console's last bytes (at most kConsoleTail), oldest first.
    static constexpr std::size_t kConsoleTail = 4096;
    std::string console_tail() const;

    // ---- Snapshots (board_state.cpp) ----
    // The whole board's state at an instruction boundary: the core with NVIC, SCB and
    // SysTick; SRAM, and flash when it no longer holds the image as loaded; every model's
    // registers, internal state and pending events; the pulse input and where its next edge
    // is; the console's count and its last bytes; LED and line levels; the time and the
    // counters. Events due at the present cycle fire first (settle()), so that a state is the
    // same however the run came to stop there. Listeners, breakpoints and hooks are not state.
    struct StateParts {
        bool sram = true;          // false: the caller keeps SRAM itself (checkpoints)
        bool console_tail = true;  // the console's last bytes
    };
    void save_state(StateWriter& w, const StateParts& parts);
    // The same board as saved, from the same image. Throws StateError; a half-read state
    // leaves the board in no useful state (load_snapshot() checks first).
    void load_state(StateReader& r, const StateParts& parts);
    // A snapshot file's bytes: a header (format version, the image's hash, the time) and the
    // state, with checksums. load_snapshot() checks everything on a board of its own before
    // it touches this one; its StateError says what is wrong.
    static constexpr std::uint32_t kSnapshotFormat = 1;
    std::vector<std::uint8_t> snapshot();
    void load_snapshot(std::span<const std::uint8_t> file);
    // The same through a file; errors name the file. Throws StateError.
    void save_snapshot_file(const std::string& path);
    void load_snapshot_file(const std::string& path);
    // The loaded image's identity as snapshots keep it (its loaded bytes and entry).
    std::uint64_t image_hash() const;
    // Fires the events due at the present cycle, as the next run would before anything else.
    void settle();
    // Calls `fn` when the run reaches simulated time `t` (the first instruction boundary at or
    // after it), from inside the run, at a settled boundary; the run then goes on. For
    // snapshots at given times. A time already past is called at the next run's start.
    void at_time(Picos t, std::function<void()> fn);

    // ---- Parts, for the harness, the debugger and the tools ----
    Cpu& cpu() { return *cpu_; }
    Bus& bus() { return bus_; }
    Scheduler& scheduler() { return sched_; }
    Clock& clock() { return clock_; }
    const Clock& clock() const { return clock_; }
    SimModel& sim() { return *sim_; }
    IcsModel& ics() { return *ics_; }
    WdogModel& wdog() { return *wdog_; }
    UartModel& uart() { return *uart_; }
    RtcModel& rtc() { return *rtc_; }
    PwtModel& pwt() { return *pwt_; }
    GpioModel& gpio() { return *gpio_; }
    // Every peripheral model on the board, in the order they are reset.
    std::span<Model* const> models() const { return models_; }

private:
    class Signals;
    void chip_reset();
    void arm_pulse_events();
    void arm_end_event();
    // Says once per source, on the diagnostic stream, when its edges come closer together
    // than one bus cycle of the present clock.
    void check_pulse_gap(const SignalSource& source);
    void on_signal(const SignalChange& c);
    void paint_stack();
    void arm_time_points();
    void run_time_points();
    void pulse_event(const Edge& e, Cycle when);
    StopReason run_loop(Cycle target);
    // The deferred listeners' pulse edges: the next one they have not heard; and delivery,
    // in time order with UART2's bits.
    void follow_deferred(const Edge& heard);
    void deliver_deferred(Cycle up_to, std::uint64_t order = ~std::uint64_t{0});
    void recount_listeners();

    Scheduler sched_;
    Clock clock_;
    Bus bus_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<Signals> signals_;
    DiagnosticSink diag_;
    std::unique_ptr<SimModel> sim_;
    std::unique_ptr<IcsModel> ics_;
    std::unique_ptr<WdogModel> wdog_;
    std::unique_ptr<UartModel> uart_;
    std::unique_ptr<RtcModel> rtc_;
    std::unique_ptr<PwtModel> pwt_;
    std::unique_ptr<GpioModel> gpio_;
    std::vector<Model*> models_;

    std::shared_ptr<const Image> image_;

    bool counts_unexpected_ = false;
    std::shared_ptr<const SignalSource> pulse_;
    StackUse stack_{};  // top and floor of the painted range; deepest is found when asked
    // Painted words a debugger wrote (debugger_wrote()), at most kMaxDebuggerWrites of them.
    std::set<std::uint32_t> debugger_words_;
    static constexpr std::size_t kMaxDebuggerWrites = 1 << 16;
    Scheduler::EventId pulse_event_ = 0;
    Edge pulse_last_{0, false};  // the pulse-input level last announced, and since when
    Edge pulse_next_{0, false};  // the edge pulse_event_ announces
    std::shared_ptr<const SignalSource> pulse_given_;  // the source last given (for its gap)
    bool pulse_gap_said_ = false;
    bool watchdog_fired_ = false;
    // run_for()'s end: an event at the cycle where the end time falls, moved when the clock
    // changes, so that skip-ahead sees it and the run stops exactly there.
    Scheduler::EventId end_event_ = 0;
    Scheduler::EventId cycle_event_ = 0;  // run_to_cycle()'s end
    Picos end_ps_ = 0;
    bool end_reached_ = false;
    bool stop_requested_ = false;  // request_stop() called, not yet reported
    unsigned watchdog_resets_ = 0, software_resets_ = 0;

    struct Listener {
        std::uint32_t mask;  // what it hears by on_signal() (never a deferred pulse input)
        SignalListener fn;
        std::uint32_t deferred = 0;  // the signals known ahead that it hears deferred
    };
    std::vector<Listener> listeners_;
    std::uint32_t wanted_ = 0;           // what the listeners want as it happens (the models')
    std::uint32_t deferred_wanted_ = 0;  // what they want deferred
    bool deferred_ = false;              // some listener hears the pulse input deferred
    Edge deferred_last_{0, false};       // the last edge they heard (or the level since when)
    std::optional<Edge> deferred_next_;  // the first edge they have not heard
    Cycle deferred_cycle_ = kNever;      // the first cycle at or after it (never: none)
    std::array<bool, kSignalCount> levels_{};

    std::vector<ConsoleListener> console_listeners_;  // removed ones stay as empty slots
    std::uint64_t console_bytes_ = 0;
    std::vector<std::uint8_t> tail_ = std::vector<std::uint8_t>(kConsoleTail);  // a ring
    bool muted_ = false;
    InputObserver observer_;
    std::uint64_t image_flash_gen_ = 0;  // the flash generation right after load()
    struct TimePoint {
        Picos at;
        std::uint64_t order;
        std::function<void()> fn;
    };
    std::vector<TimePoint> time_points_;
    std::uint64_t time_point_order_ = 0;
    Scheduler::EventId time_event_ = 0;
    bool time_due_ = false;
    std::array<std::uint64_t, 4> led_toggles_{};
};

// Everything a board sends on its console and every LED change, from the recording's
// construction on, kept in memory: for tests and short runs. Memory grows with run time.
// The board must outlive the recording.
class Recording {
public:
    explicit Recording(Board& board);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    const std::vector<ConsoleByte>& console() const { return console_; }
    std::string console_text() const;
    const std::vector<SignalChange>& led_events() const { return leds_; }

private:
    Board& board_;
    std::size_t console_id_, leds_id_;
    std::vector<ConsoleByte> console_;
    std::vector<SignalChange> leds_;
};

}  // namespace orvex
