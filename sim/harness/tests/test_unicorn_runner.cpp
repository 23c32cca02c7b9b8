// The reference machine itself must be right before anything is compared with it: known
// answers from the fixture program.
#include "orvex/harness/unicorn_runner.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvex::testing {
namespace {

class UnicornFixture : public ::testing::Test {
protected:
    Image image{ORVEX_FIXTURE_ELF};
    UnicornRunner uc{image};
};

TEST_F(UnicornFixture, IntegerCallsFollowTheAapcs) {
    EXPECT_EQ(uc.call("add3", {1, 2, 3}).i32(), 6);
    EXPECT_EQ(uc.call("add3", {0xFFFFFFFFu, 0xFFFFFFFFu, 5}).i32(), 3);
    // Arguments five and six on the stack, weighted so that swapped slots show.
    EXPECT_EQ(uc.call("weigh6", {1, 10, 100, 1000, 10000, 100000}).i32(),
              1 + 20 + 300 + 4000 + 50000 + 600000);
    EXPECT_EQ(uc.call("mul64", {0xFFFFFFFFu, 0xFFFFFFFFu}).u64(), 0xFFFFFFFE00000001ull);
    EXPECT_EQ(uc.call("sp_misalignment").r0, 0u);
}

TEST_F(UnicornFixture, SoftFloatMatchesTheHost) {
    EXPECT_EQ(uc.call("fdiv", {float_bits(156250.0f), float_bits(1250.0f)}).f32(), 125.0f);
    EXPECT_EQ(uc.call("fmul", {float_bits(1.5f), float_bits(-3.0f)}).f32(), -4.5f);
    EXPECT_EQ(uc.call("u2f", {16777217u}).f32(), 16777216.0f) << "round to nearest even";
    EXPECT_EQ(uc.call("f2i", {float_bits(-2.75f)}).i32(), -2);
}

TEST_F(UnicornFixture, MemoryAndVariables) {
    const std::uint32_t s = 0x20000000;
    const std::string text = "pulse";
    uc.write_bytes(s,
                   std::span(reinterpret_cast<const std::uint8_t*>(text.c_str()), text.size() + 1));
    EXPECT_EQ(uc.call("length", {s}).r0, 5u);
    EXPECT_EQ(uc.read_string(s), "pulse");
    uc.call("fill", {s, 3, 'x'});
    EXPECT_EQ(uc.read_string(s), "xxxse");

    EXPECT_EQ(uc.read<std::uint32_t>("seed"), 0u) << "RAM copy of .data is the start-up's job";
    uc.write<std::uint32_t>("seed", 40);
    uc.call("bump_local");
    EXPECT_EQ(uc.call("read_seed").r0, 41u);
    EXPECT_THROW(uc.read<std::uint64_t>("seed"), HarnessError) << "seed is 4 bytes";
    EXPECT_THROW(uc.read<std::uint32_t>("add3"), HarnessError) << "a function";
    EXPECT_THROW(uc.read<std::uint32_t>(0x20003000u), HarnessError);
}

TEST_F(UnicornFixture, RunawayAndFaultingCallsAreReported) {
    try {
        uc.call("spin", {}, 1000);
        FAIL() << "no exception";
    } catch (const HarnessError& e) {
        EXPECT_NE(std::string(e.what()).find("did not return within 1000 instructions"),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("(spin+0x"), std::string::npos) << e.what();
    }
    try {
        uc.call("store_to_nowhere");
        FAIL() << "no exception";
    } catch (const HarnessError& e) {
        EXPECT_NE(std::string(e.what()).find("store_to_nowhere"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace orvex::testing
