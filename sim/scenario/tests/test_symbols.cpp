// expect-symbol on the loader's fixture program: each kind of variable read at its size and
// type (signed values sign-extended, floats compared at their own precision), and the names,
// sizes and values that cannot be compared refused before the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "orvex/board/board.hpp"
#include "orvex/scenario/runner.hpp"
#include "orvex/scenario/scenario.hpp"

namespace orvex::scenario {
namespace {

class FixtureSymbols : public ::testing::Test {
protected:
    void SetUp() override {
        board.set_diagnostic_sink([](std::string_view) {});
        board.load_file(ORVEX_FIXTURE_ELF);
        // Values in RAM before the first instruction (which would clear .bss).
        poke("offset", std::int16_t{-5});
        poke("tiny", std::int8_t{-128});
        poke("gain", 0.1f);
        poke("counter", std::uint32_t{0xFFFFFFFF});
        poke("ready", std::uint8_t{1});
    }
    template <typename T>
    void poke(const char* name, T value) {
        std::uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        ASSERT_TRUE(board.bus().poke(board.image()->symbol(name).addr, bytes));
    }
    // Runs one expect-symbol step with `fields`; the outcome's message, "" when it passed.
    std::string expect(const std::string& fields) {
        Scenario s = parse_scenario("- expect-symbol: {" + fields + "}\n", "x.yaml");
        bind(s, *board.image());
        Runner runner(board, s);
        const Outcome o = runner.run();
        return o.kind == Outcome::Kind::Passed ? "" : o.message.substr(0, o.message.find('\n'));
    }
    Board board;
};

TEST_F(FixtureSymbols, ReadAtTheirSizeAndType) {
    struct Case {
        const char* fields;
        const char* fails;  // "" when it passes
    };
    const Case cases[] = {
        {"name: offset, equals: -5", ""},
        {"name: offset, equals: -6", "offset (short int) is -5 at 0.000000 s, not -6"},
        {"name: tiny, equals: -128", ""},
        {"name: counter, equals: 0xFFFFFFFF", ""},
        {"name: counter, equals: 4294967294",
         "counter (volatile u32 (unsigned int)) is 4294967295 at 0.000000 s, not 4294967294"},
        {"name: ready, equals: 1", ""},
        // 0.1 as the float holds it: equal without a tolerance.
        {"name: gain, equals: 0.1", ""},
        {"name: gain, equals: 0.10001",
         "gain (volatile float) is 0.100000001 at 0.000000 s, not 0.10001"},
        {"name: gain, equals: 0.10001, tolerance: 0.0001", ""},
        {"name: mode, equals: 0", ""},
    };
    for (const auto& c : cases) {
        const std::string m = expect(c.fields);
        if (*c.fails) {
            EXPECT_NE(m.find(c.fails), std::string::npos) << c.fields << ": " << m;
        } else {
            EXPECT_EQ(m, "") << c.fields;
        }
    }
}

// A pointer reads as an address with what the image has there; true and false stand for 1
// and 0 where a variable is a bool or an integer used as one.
TEST_F(FixtureSymbols, PointersInHexAndFlagsAsBools) {
    EXPECT_EQ(expect("name: cursor, equals: 0"), "");
    EXPECT_NE(expect("name: cursor, equals: 1").find("cursor (pointer) is 0x00000000 (null)"),
              std::string::npos);
    const std::uint32_t counter = board.image()->symbol("counter").addr;
    poke("cursor", counter);
    char want[64];
    std::snprintf(want, sizeof want, "cursor (pointer) is 0x%08x (counter) at", counter);
    EXPECT_NE(expect("name: cursor, equals: 0").find(want), std::string::npos)
        << expect("name: cursor, equals: 0");
    EXPECT_EQ(expect("name: cursor, equals: " + std::to_string(counter)), "");

    EXPECT_EQ(expect("name: ready, equals: true"), "");
    EXPECT_NE(expect("name: ready, equals: false")
                  .find("ready (_Bool) is true at 0.000000 s, "
                        "not false"),
              std::string::npos);
    poke("ready", std::uint8_t{0});
    EXPECT_EQ(expect("name: ready, equals: false"), "");
    poke("tiny", std::int8_t{1});
    EXPECT_EQ(expect("name: tiny, equals: true"), "") << "an integer used as a flag";
}

TEST_F(FixtureSymbols, WhatCannotBeComparedIsRefusedWithItsPlace) {
    struct Case {
        const char* fields;
        const char* says;
    };
    const Case cases[] = {
        {"name: conter, equals: 1",
         "x.yaml:1:25: expect-symbol: the image has no variable "
         "'conter'; did you mean 'counter'"},
        {"name: pair, equals: 1",
         "'pair' is struct pair of 8 bytes; expect-symbol reads "
         "integers, bools and floats"},
        {"name: greeting, equals: 1", "'greeting' is const array of 6 bytes"},
        {"name: add3, equals: 1", "'add3' is a function, not a variable"},
        {"name: tiny, equals: -129", "-129 does not fit 'tiny' (signed char, 1 byte)"},
        {"name: tiny, equals: 128", "128 does not fit 'tiny'"},
        {"name: counter, equals: -1",
         "-1 does not fit 'counter' (volatile u32 (unsigned int), 4 bytes)"},
        {"name: offset, equals: 1.5", "1.5 is not a whole number, and 'offset' is short int"},
        {"name: ready, equals: 2", "2 does not fit 'ready' (_Bool, 1 byte)"},
        {"name: counter, equals: 1, tolerance: 1", "tolerance is for float variables"},
        {"name: gain, equals: true",
         "true is for bools and integers used as flags; 'gain' is volatile float"},
        {"name: cursor, equals: false", "'cursor' is pointer"},
    };
    for (const auto& c : cases) {
        Scenario s = parse_scenario("- expect-symbol: {" + std::string(c.fields) + "}\n", "x.yaml");
        try {
            bind(s, *board.image());
            ADD_FAILURE() << c.fields << ": accepted";
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // An unbound scenario cannot run: it would read nothing.
    const Scenario unbound = parse_scenario("- expect-symbol: {name: tiny, equals: 0}\n", "x.yaml");
    EXPECT_THROW(Runner(board, unbound), std::invalid_argument);
}

}  // namespace
}  // namespace orvex::scenario
