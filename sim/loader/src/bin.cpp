// Raw binary: the bytes of flash from a load address on (objcopy -O binary writes them from
// the image's lowest address, 0 for an Orvex image).
#include "orvex/common/hex.hpp"
#include "raw_images.hpp"

namespace orvex::detail {

RawImage read_raw_binary(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         std::uint32_t load_address) {
    if (bytes.empty())
        image_fail(path, "the raw binary is empty",
                   "make it again with `make firmware` (build/firmware/pulsemeter.bin), or "
                   "pass the .elf");
    // Summed in 64 bits, so an address near 0xffffffff cannot wrap round to a small end.
    const std::uint64_t end = std::uint64_t{load_address} + bytes.size();
    // The subtraction is unsigned: an address below the base would become huge, so one comparison
    // covers both ends of flash.
    if (load_address - kFlashBase >= kFlashSize)
        image_fail(path,
                   "its load address " + hex(load_address) +
                       " lies outside flash (0x00000000-0x0001ffff), the only memory an "
                       "image can program",
                   "give a --load-address in flash, or leave it out to load at 0x00000000");
    // With 0x20000 bytes of flash, 32 bytes from 0x1fff0 end at 0x20010, which is 16 bytes too
    // far.
    if (end > kFlashBase + kFlashSize)
        image_fail(path,
                   "its " + bytes_text(bytes.size()) + " from " + hex(load_address) +
                       " run past the end of flash (0x0001ffff) by " +
                       bytes_text(end - (kFlashBase + kFlashSize)),
                   load_address == kFlashBase
                       ? "check that this is an Orvex image (flash holds 128 KiB)"
                       : "give a lower --load-address, or check that this is an Orvex image");
    // The 0xff filler reaches no segment, because flash_segments copies given bytes alone.
    std::vector<std::uint8_t> flash(kFlashSize, 0xff);
    std::vector<bool> given(kFlashSize, false);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        flash[load_address - kFlashBase + i] = bytes[i];
        given[load_address - kFlashBase + i] = true;
    }
    return {flash_segments(flash, given), std::nullopt};
}

std::string bytes_text(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Each unbroken run of given bytes becomes one segment, in address order. With given = 1,1,0,1 the
// result is two bytes at offset 0 and one byte at offset 3; with nothing given it is empty.
std::vector<Segment> flash_segments(const std::vector<std::uint8_t>& flash,
                                    const std::vector<bool>& given) {
    std::vector<Segment> out;
    for (std::size_t a = 0; a < given.size();) {
        if (!given[a]) {
            ++a;
            continue;
        }
        std::size_t b = a;
        while (b < given.size() && given[b]) ++b;
        const auto addr = static_cast<std::uint32_t>(kFlashBase + a);
        // Run and load address are equal, and memsz equals the number of file bytes, which leaves
        // no zero tail to clear.
        Segment s{addr, addr, static_cast<std::uint32_t>(b - a), 0x5 /* PF_R | PF_X */, {}};
        s.bytes.assign(flash.begin() + static_cast<std::ptrdiff_t>(a),
                       flash.begin() + static_cast<std::ptrdiff_t>(b));
        out.push_back(std::move(s));
        a = b;
    }
    return out;
}

}  // namespace orvex::detail
