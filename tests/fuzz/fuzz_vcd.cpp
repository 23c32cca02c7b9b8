// libFuzzer: VCD captures as --signal vcd: reads them. Whatever the bytes, reading ends with a
// source or a SignalError, never a crash, a hang or memory out of bounds; a source read has
// increasing edge times and answers every question about its level.
#include <cstdint>
#include <string>
#include <string_view>

#include "orvex/board/signal_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvex;
    // The first byte picks the signal= name, as a user might give it.
    static constexpr std::string_view kNames[] = {"", "D0", "top.D0", "pulse_in", "board.led0"};
    if (size == 0) return 0;
    const std::string_view name = kNames[data[0] % std::size(kNames)];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const auto src = VcdSource::parse(text, "fuzz.vcd", name);
        Picos last = 0;
        for (const Edge& e : src->edges()) {
            if (e.time <= last && last != 0) __builtin_trap();
            if (src->level_at(e.time) != e.level) __builtin_trap();
            last = e.time;
        }
        (void)src->next_edge(0);
        (void)src->shortest_gap();
        (void)capture_end_warning(*src, 0, ~Picos{0});
    } catch (const SignalError&) {
    }
    return 0;
}
