// A line per device access: simulated time, cycle, PC, register name, width, direction,
// value and its named fields, e.g.
//   0.000123450 s  #2469  PWT_Init+0x1c         PWT  PWT_R1 w32 0x000000F0 PWTEN|PWTIE|PRDYIE|POVIE
// An access that repeats the one before it exactly (same PC, register, width, direction and
// value: a polling loop) joins its line, which then ends with the count and the time of the
// last one, as a logic analyser shows a run of identical samples:
//   0.000212300 s  #4246  Uart_SendChar+0x8     UART2  UART2_S1 r8 0x00  x1296 until 0.001236300 s
//   #24726
//
//   orvex::trace::BusTracer tracer(std::cerr, board.bus(), "PWT,RTC", &board.clock(),
//                                  [&](std::uint32_t pc) { return image.describe(pc); });
//   board.bus().add_device_hook([&](const orvex::BusAccess& a) { tracer.on_access(a); },
//                               tracer.devices(board.bus()));  // only what it writes
//   ... run ...
//   tracer.flush();  // the last line may still be open
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/bus/bus.hpp"
#include "orvex/common/clock.hpp"

namespace orvex::trace {

class BusTracer {
public:
    // The PC as a reader wants it, e.g. "Uart_SendChar+0x8" (Image::describe).
    using PcNamer = std::function<std::string(std::uint32_t pc)>;
    // The word in a device list that keeps a line per access, repeats included.
    static constexpr std::string_view kAllAccesses = "all-accesses";

    // `devices`: a comma list of names to trace; empty traces every device. A name is a
    // device's name (PWT, UART2, ...) or the prefix of its register names (NVIC, SCB, SYST
    // inside the core's system control space); kAllAccesses in the list turns the joining of
    // repeats off. Case does not matter. Throws std::invalid_argument for a name that matches
    // nothing on `bus`, listing the valid ones. `clock` (optional) adds the simulated time to
    // each line; `pc_name` (optional) shows the PC by name instead of "pc=0x...".
    BusTracer(std::ostream& out, const Bus& bus, std::string_view devices = {},
              const Clock* clock = nullptr, PcNamer pc_name = {});
    ~BusTracer();  // writes the open line
    BusTracer(const BusTracer&) = delete;
    BusTracer& operator=(const BusTracer&) = delete;

    void on_access(const BusAccess& access);
    // Writes the line still open for repeats, if any; call it at the end of a run.
    void flush();

    // The names a filter may use on this bus.
    static std::vector<std::string> known_names(const Bus& bus);
    // The devices on `bus` whose accesses this tracer writes (every one without a filter):
    // what Bus::add_device_hook() needs to watch for it.
    std::vector<Device*> devices(const Bus& bus) const;

    // "PWTEN|PWTIE|PRE(7)": the set fields of `reg` in `value` (a whole-register value),
    // highest bit first; multi-bit fields as NAME(value). Empty when no field is set.
    static std::string describe_fields(const RegisterDesc& reg, std::uint32_t value,
                                       std::uint32_t only_mask = 0xFFFFFFFFu);

    std::uint64_t lines() const { return lines_; }        // lines written
    std::uint64_t accesses() const { return accesses_; }  // accesses traced, repeats included
    // The output stream failed: lines from then on are not even formatted.
    bool failed() const;

private:
    bool wanted(const Device& dev, const RegisterDesc* reg) const;
    void write_line();
    // "0.000123450 s  #2469" (without a clock: "#2469"); times are taken at the access, as
    // the clock only converts cycles of its current frequency.
    std::string when(Picos time, Cycle cycle) const;

    std::ostream& out_;
    const Clock* clock_;
    PcNamer pc_name_;
    std::set<std::string> filter_;  // upper case; empty = everything
    bool join_repeats_ = true;
    // The access whose line is open, and how many identical ones it stands for.
    BusAccess open_{};
    std::uint64_t repeats_ = 0;  // 0: no line open
    Picos open_time_ = 0, last_time_ = 0;
    Cycle last_cycle_ = 0;
    std::uint64_t lines_ = 0, accesses_ = 0;
};

}  // namespace orvex::trace
