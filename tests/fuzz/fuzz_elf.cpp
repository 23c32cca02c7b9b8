// libFuzzer: firmware images as orvex-sim loads them (ELF with its symbols and DWARF types,
// Intel HEX, raw binaries). Whatever the bytes, loading ends with an image or an ImageError,
// never a crash or memory out of bounds; an image loaded answers for its symbols.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvex/loader/image.hpp"

namespace {

// The fuzzer's input as a file of its own (the loader reads files, as orvex-sim does).
const std::string& scratch(const char* ext) {
    static std::string base = [] {
        char dir[] = "/tmp/orvex-fuzz-elf-XXXXXX";
        return std::string(::mkdtemp(dir) ? dir : "/tmp");
    }();
    static std::string paths[3] = {base + "/image.elf", base + "/image.hex", base + "/image.bin"};
    return paths[ext[0] == 'e' ? 0 : ext[0] == 'h' ? 1 : 2];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvex;
    if (size == 0) return 0;
    // The first byte picks the file's name, so that each format is tried.
    static const char* kExt[] = {"elf", "hex", "bin"};
    const std::string& path = scratch(kExt[data[0] % 3]);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const bool written = ::write(fd, data + 1, size - 1) == static_cast<ssize_t>(size - 1);
    ::close(fd);
    if (!written) return 0;
    try {
        const Image image(path);
        (void)image.warnings();
        (void)image.describe(image.entry());
        for (const Segment& s : image.segments()) (void)image.describe(s.vaddr);
        (void)image.find("main");
        (void)image.find("counter_overflow");
    } catch (const ImageError&) {
    }
    return 0;
}
