// Images as a flash programmer takes them, without the ELF file's sections and symbols: Intel
// HEX (hex.cpp) and raw binary (bin.cpp). Each gives the bytes it places in flash as segments,
// runs of consecutive addresses in address order, and throws ImageError for anything a
// programmer would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/device.hpp"
#include "orvex/loader/image.hpp"

namespace orvex::detail {

struct RawImage {
    std::vector<Segment> segments;
    std::optional<std::uint32_t> entry;  // from a start address record
};

// ImageError("firmware image 'PATH': PROBLEM; TODO"), the loader's one form of complaint.
[[noreturn]] void image_fail(const std::string& path, const std::string& problem,
                             const std::string& todo);

// The records of an Intel HEX file (types 00 to 05), which must all lie in flash.
RawImage read_intel_hex(const std::string& path, std::string_view text);

// `bytes` from `load_address` on, which must lie in flash.
RawImage read_raw_binary(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         std::uint32_t load_address);

// "1 byte", "4 bytes".
std::string bytes_text(std::uint64_t n);

// The segments of the bytes marked in `given` (one flag per flash byte) out of `flash`.
std::vector<Segment> flash_segments(const std::vector<std::uint8_t>& flash,
                                    const std::vector<bool>& given);

}  // namespace orvex::detail
