// libFuzzer: the bytes a debugger sends, framed and not, through the packet decoder and a
// whole session against a pretend target. Whatever they are, the session answers, runs the
// target within its limit and ends when the bytes do, with every point it set removed.
#include <cstdint>
#include <sstream>
#include <string>

#include "fake_target.hpp"
#include "orvex/gdb/packet.hpp"
#include "orvex/gdb/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvex::gdb;
    PacketDecoder decoder(512);
    std::vector<Frame> frames;
    decoder.feed(std::span(data, size), frames);
    for (const Frame& f : frames)
        if (f.payload.size() > 512) __builtin_trap();

    // The bytes in chunks, as reads would hand them over: each 0xFF ends one.
    fake::Target target;
    fake::Script conn;
    conn.chunks.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF)
            conn.chunks.emplace_back();
        else
            conn.chunks.back() += static_cast<char>(data[i]);
    }
    std::ostringstream log;
    GdbSession session(target, conn,
                       SessionOptions{.packet_size = 512,
                                      .slice_cycles = 50,
                                      .log = &log,
                                      .limit = RunLimit{.cycles = target.cycles + 5000}});
    session.run();
    if (!target.breakpoints.empty() || !target.watchpoints.empty() || target.attached)
        __builtin_trap();
    return 0;
}
