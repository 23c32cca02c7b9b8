// Build-host side of a peer workload: runs the same source on the host and writes the header
// that gives the image its expected checksum.
//
//   peer_expect_NAME PASSES OUT.h
//
// Fails (and so fails the build) when the workload's test vectors do not come out right on
// the host: then the source, not a simulator, is wrong.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "workload.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PASSES OUT.h\n", argv[0]);
        return 2;
    }
    if (!workload_vectors()) {
        std::fprintf(stderr, "%s: the workload's test vectors fail on the build host\n", argv[0]);
        return 1;
    }
    const auto passes = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const std::uint32_t sum = workload_run(passes);
    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    std::fprintf(out, "// %s, %u passes, on the build host\n#define WORKLOAD_EXPECTED 0x%08xu\n",
                 workload_about, passes, sum);
    return std::fclose(out) == 0 ? 0 : 1;
}
