// The firmware as a flash programmer takes it: the build's Intel HEX file and raw binary run
// exactly as its ELF file does (the same console bytes, the same cycles and instructions), and
// what needs the ELF file's symbols says so and names it instead of failing obscurely.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli.hpp"

namespace orvex::e2e {
namespace {

// No trailing slash is assumed: each image name appended to this directory brings its own, as in
// "/pulsemeter.hex".
const std::string kFirmware = ORVEX_FIRMWARE_DIR;

struct Outcome {
    Result result;
    std::string console;
    // Stays null unless the command exited with 0, so a test asserts the code before it looks up
    // any key.
    nlohmann::json summary;
};

// Runs the command once and collects its exit, its serial bytes and its parsed summary. The
// argument goes last on the command line, with options ahead of the image path and a space after
// each option.
Outcome run_image(const std::string& image_and_options) {
    const std::string console = test_path("console.bin"), summary = test_path("summary.json");
    Outcome r;
    r.result = run("--seconds 6 --serial-out " + console + " --summary-json " + summary + " " +
                   image_and_options);
    r.console = slurp(console);
    if (r.result.code == 0) r.summary = nlohmann::json::parse(slurp(summary));
    return r;
}

TEST(ImageFormats, HexAndBinRunAsTheElfDoes) {
    ORVEX_NEED_IMAGE();
    const Outcome elf = run_image(kFirmware + "/pulsemeter.elf");
    ASSERT_EQ(elf.result.code, 0) << elf.result.err;
    // Guards the comparisons below against passing on two consoles that both lack a reading. Six
    // seconds are enough for it: the report with the measurement comes at tick 50, and 50 x 100.05
    // ms is about 5 s.
    ASSERT_NE(elf.console.find("Received: 125.0 Hz"), std::string::npos);
    for (const std::string image : {"/pulsemeter.hex", "/pulsemeter.bin"}) {
        // The raw binary runs without --load-address and then with 0x0. Both runs must equal the
        // ELF run, so leaving the option out has to place the image at 0.
        for (const std::string options :
             {"", image == "/pulsemeter.bin" ? "--load-address 0x0 " : ""}) {
            SCOPED_TRACE(options + image);
            const Outcome r = run_image(options + kFirmware + image);
            ASSERT_EQ(r.result.code, 0) << r.result.err;
            EXPECT_EQ(r.console, elf.console);
            for (const char* key : {"cycles", "instructions", "bytes_sent", "led_toggles"})
                EXPECT_EQ(r.summary[key], elf.summary[key]) << key;
            // What it cannot tell without symbols it says, up front and in the summary.
            const std::string kind =
                image == "/pulsemeter.hex" ? "an Intel HEX file" : "a raw binary";
            EXPECT_NE(r.result.err.find("orvex-sim: note: '" + kFirmware + image + "' is " + kind +
                                        ", which holds no symbols"),
                      std::string::npos)
                << r.result.err;
            EXPECT_NE(r.result.err.find("use the ELF file '" + kFirmware + "/pulsemeter.elf'"),
                      std::string::npos)
                << r.result.err;
            EXPECT_NE(r.result.err.find("unexpected interrupts not counted (no symbols)"),
                      std::string::npos)
                << r.result.err;
            // Null and not 0: a zero would read as a count that was taken and found nothing.
            EXPECT_TRUE(r.summary["exceptions"]["unexpected_interrupts"].is_null());
            EXPECT_EQ(r.summary["stack"]["measured"], false);
        }
    }
    // The counterpart of the checks above: with symbols present no note may appear.
    EXPECT_EQ(elf.result.err.find("note:"), std::string::npos) << elf.result.err;
}

TEST(ImageFormats, WhatNeedsSymbolsRefusesAnImageWithoutAndNamesTheElf) {
    ORVEX_NEED_IMAGE();
    const std::string hex = kFirmware + "/pulsemeter.hex";
    // The error position 2:25 expected below follows from this text: on its second line, "-
    // expect-symbol: {name: " fills 24 columns, so the symbol's name starts at column 25. Changing
    // the spacing here moves it.
    const std::string scenario =
        temp_file("s.yaml", "- run: 1s\n- expect-symbol: {name: counter_overflow, equals: 0}\n");
    // The first three cases fail for want of symbols, the last three over --load-address itself.
    const struct {
        std::string args, says;
    } cases[] = {
        {"--profile " + hex, "orvex-sim: --profile needs the image's symbols"},
        {"--profile-json " + test_path("p.json") + " " + hex,
         "orvex-sim: --profile-json needs the image's symbols"},
        {"--scenario " + scenario + " " + hex,
         "s.yaml:2:25: expect-symbol needs the image's symbols"},
        {"--load-address 0x800 " + kFirmware + "/pulsemeter.elf", "leave --load-address out"},
        {"--load-address 0x20000 " + kFirmware + "/pulsemeter.bin",
         "its load address 0x00020000 lies outside flash"},
        {"--load-address 12k " + kFirmware + "/pulsemeter.bin",
         "--load-address '12k' is not an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        // A substring match, so a directory may stand before "s.yaml" in the message.
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace orvex::e2e
