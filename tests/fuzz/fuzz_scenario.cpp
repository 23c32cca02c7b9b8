// libFuzzer: scenario files as --scenario reads them. Whatever the bytes, reading ends with
// a scenario or a ScenarioError that says where, never a crash, a hang or an exception of
// another kind.
#include <cstdint>
#include <string>

#include "orvex/scenario/scenario.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvex::scenario;
    if (size > kMaxScenarioBytes) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)parse_scenario(text, "fuzz.yaml", "/nonexistent");
    } catch (const ScenarioError&) {
    }
    return 0;
}
