/*
 * Answers gdb's flash packets and describes the target's memory to gdb as XML. A packet is parsed,
 * checked against the flash regions of the map and carried out at once through the target's
 * read_memory and write_memory, so vFlashDone has nothing left to do. Nothing is remembered from
 * one packet to the next: whether flash may be written is judged from the bytes it holds, which is
 * why an erase has to come before a write to used flash.
 */
#include "orvex/gdb/flash.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "orvex/gdb/packet.hpp"

namespace orvex::gdb {

namespace {

// Gives lower-case hex without padding, so 256 becomes 0x100. The 64-bit parameter takes lengths
// and data sizes without narrowing, and 24 bytes hold the longest result: 0x, 16 digits and the
// terminator.
std::string hex32(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

const char* kind_name(MemoryRegion::Kind k) {
    switch (k) {
    case MemoryRegion::Kind::Ram: return "ram";
    case MemoryRegion::Kind::Rom: return "rom";
    case MemoryRegion::Kind::Flash: return "flash";
    }
    return "ram";
}

// gdb prints the text that follows "E.", so the user sees the reason and not just a number.
std::string error(const std::string& text) { return "E." + text; }

}  // namespace

std::string memory_map_xml(const std::vector<MemoryRegion>& regions) {
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n"
         "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
         "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
         "<memory-map>\n";
    for (const MemoryRegion& r : regions) {
        x << "  <memory type=\"" << kind_name(r.kind) << "\" start=\"" << hex32(r.start)
          << "\" length=\"" << hex32(r.length) << "\"";
        // gdb takes the block size from this property to round its erase requests to whole blocks,
        // which erase() insists on.
        if (r.kind == MemoryRegion::Kind::Flash)
            x << ">\n    <property name=\"blocksize\">" << hex32(r.block_size)
              << "</property>\n  </memory>\n";
        else
            x << "/>\n";
    }
    x << "</memory-map>\n";
    return x.str();
}

std::string FlashProgrammer::handle(std::string_view packet) {
    // Both prefixes are 12 characters long. On a shorter packet substr gives what there is and the
    // comparison simply fails.
    if (packet.substr(0, 12) == "vFlashErase:") return erase(packet.substr(12));
    if (packet.substr(0, 12) == "vFlashWrite:") return write(packet.substr(12));
    if (packet == "vFlashDone") return "OK";  // every write went to flash at once
    return {};                                // not a flash packet: not supported
}

// The range must lie within a single flash region; one that runs over into a neighbouring region
// finds none. The end is computed in 64 bits, so 0xFFFFFF00 plus 0x200 gives 0x100000100 and not a
// small wrapped address that would pass.
const MemoryRegion* FlashProgrammer::flash_at(std::uint32_t addr, std::uint64_t len) const {
    for (const MemoryRegion& r : map_)
        if (r.kind == MemoryRegion::Kind::Flash && addr >= r.start &&
            std::uint64_t{addr} + len <= std::uint64_t{r.start} + r.length)
            return &r;
    return nullptr;
}

// vFlashErase:ADDR,LENGTH
std::string FlashProgrammer::erase(std::string_view args) {
    const auto comma = args.find(',');
    const auto addr = parse_hex(args.substr(0, comma));
    const auto len =
        comma == std::string_view::npos ? std::nullopt : parse_hex(args.substr(comma + 1));
    if (!addr || !len || *addr > 0xFFFFFFFFu || *len > 0xFFFFFFFFu) return "E01";
    const auto a = static_cast<std::uint32_t>(*addr);
    const MemoryRegion* r = flash_at(a, *len);
    if (!r) return error("vFlashErase " + hex32(a) + "+" + hex32(*len) + ": not inside flash");
    // Blocks are counted from the region's start, not from address 0. With a region at 0x10000000
    // and blocks of 0x1000, an erase at 0x10001000 passes, while one at 0x10000800 leaves a
    // remainder of 0x800 and is refused.
    if ((a - r->start) % r->block_size || *len % r->block_size)
        return error("vFlashErase " + hex32(a) + "+" + hex32(*len) + ": not whole blocks of " +
                     hex32(r->block_size) + " bytes");
    // 0xFF is the erased state that write() looks for, so the two values have to stay the same.
    const std::vector<std::uint8_t> erased(*len, 0xFF);
    return target_.write_memory(a, erased) ? "OK" : "E0e";
}

// vFlashWrite:ADDR:DATA (binary, escaped)
std::string FlashProgrammer::write(std::string_view args) {
    // The first colon ends the address; the data is binary and may hold further colons of its own.
    const auto colon = args.find(':');
    if (colon == std::string_view::npos) return "E01";
    const auto addr = parse_hex(args.substr(0, colon));
    const auto data = unescape_binary(args.substr(colon + 1));
    if (!addr || *addr > 0xFFFFFFFFu || !data) return "E01";
    const auto a = static_cast<std::uint32_t>(*addr);
    // The length checked is that of the data after unescaping, since that is what reaches the
    // flash.
    if (!flash_at(a, data->size()))
        return error("vFlashWrite " + hex32(a) + "+" + hex32(data->size()) + ": not inside flash");
    std::vector<std::uint8_t> now(data->size());
    if (!target_.read_memory(a, now)) return "E0e";
    // One used byte anywhere in the range refuses the whole packet, and this happens before
    // write_memory is called. It also holds where the new data equals the old.
    const auto programmed =
        std::find_if(now.begin(), now.end(), [](std::uint8_t b) { return b != 0xFF; });
    // The offset of the first used byte gives its address: for a write at 0x10000100 whose third
    // byte is in use, the message names 0x10000102.
    if (programmed != now.end())
        return error("vFlashWrite: flash at " + hex32(a + (programmed - now.begin())) +
                     " is not erased; erase its block first (vFlashErase)");
    const std::vector<std::uint8_t> bytes(data->begin(), data->end());
    return target_.write_memory(a, bytes) ? "OK" : "E0e";
}

}  // namespace orvex::gdb
