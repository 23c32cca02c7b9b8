// What makes gdb treat the target as a probe treats a board: a memory map
// (qXfer:memory-map:read) that marks flash as flash, so that gdb's `load` programs it with
// vFlashErase, vFlashWrite and vFlashDone and gdb uses hardware breakpoints there (Z1).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvex/gdb/target.hpp"

namespace orvex::gdb {

// The memory map document for `regions`.
std::string memory_map_xml(const std::vector<MemoryRegion>& regions);

// Programs the flash regions of a target's memory map as a probe does: a block must be erased
// (every byte 0xFF) before it is written.
class FlashProgrammer {
public:
    explicit FlashProgrammer(GdbTarget& target) : target_(target), map_(target.memory_map()) {}
    // Answers one vFlashErase, vFlashWrite or vFlashDone packet (its whole payload): "OK" or
    // an error reply that says what is wrong ("E.text").
    std::string handle(std::string_view packet);

private:
    // The flash region that holds [addr, addr + len), or null.
    const MemoryRegion* flash_at(std::uint32_t addr, std::uint64_t len) const;
    std::string erase(std::string_view args);
    std::string write(std::string_view args);

    GdbTarget& target_;
    std::vector<MemoryRegion> map_;
};

}  // namespace orvex::gdb
