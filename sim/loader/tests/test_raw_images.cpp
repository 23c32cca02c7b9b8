// Images as a flash programmer takes them: Intel HEX files and raw binaries. Every record type,
// the ways a file is damaged or does not fit the chip, and how an image's format is told; each
// bad file must be refused with a message that names what is wrong, never loaded half.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "orvex/bus/bus.hpp"
#include "orvex/loader/image.hpp"
#include "orvex/testing/temp_dir.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// One record with its byte count and checksum worked out.
std::string record(unsigned type, unsigned offset, const std::vector<std::uint8_t>& data) {
    // The count and type must fit one byte and the offset 16 bits, since the casts drop higher
    // bits without a word; addresses beyond 64 KiB need a type 02 or 04 record in front.
    std::vector<std::uint8_t> bytes = {
        static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
        static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    // The checksum is the two's complement of the low byte of the sum, so that all bytes of a
    // record add up to 0 modulo 256. For kVectors at offset 0 the sum is 0x08 + 0x30 + 0x20 + 0x01
    // + 0x08 = 0x61, which gives 0x9F. A low byte of 0 gives 0x100, which the cast turns into 0.
    bytes.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xff)));
    std::string out = ":";
    // Room for two hex digits and the terminating NUL that snprintf writes.
    char buf[3];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out + "\n";
}

// Ends in a newline like the output of record(), so the pieces can be joined in any order and the
// line numbers in messages stay predictable.
const std::string kEof = ":00000001FF\n";
// A vector table: the initial SP and the reset vector (0x801, Thumb).
const std::vector<std::uint8_t> kVectors = {0x00, 0x30, 0x00, 0x20, 0x01, 0x08, 0x00, 0x00};

class RawImages : public ::testing::Test {
protected:
    // Returns the path of the file written, ready to hand to Image.
    std::string write(const std::string& name, const std::string& content) const {
        return dir_.write(name, content);
    }
    // GoogleTest builds a new fixture object for each test, so the directory object is not shared
    // between tests. Within a test the loops reuse one file name, so each write has to replace the
    // content of the case before.
    testing_support::TempDir dir_{"raw-images"};
};

struct Good {
    const char* what;
    std::string text;
    // In ascending address order, as the checks compare segment i with entry i.
    std::vector<std::pair<std::uint32_t, std::size_t>> segments;  // address, length
    // 0 where the image has neither a start address record nor a complete reset vector at bytes 4
    // to 7.
    std::uint32_t entry;
};

TEST_F(RawImages, IntelHexRecordsOfEveryType) {
    // Worked addresses: the 04 record gives 0x0001 << 16, plus offset 0x10 is 0x10010; the 02
    // record gives 0x1000 * 16, plus 4 is 0x10004. A start record wins over the reset vector: 05
    // gives 0x901 instead of 0x801, and 03 gives 0x80 * 16 + 0x11 = 0x811. The CRLF case has data
    // at 0 but only 4 bytes, too few to reach the reset vector, so its entry is 0. In the last
    // case 0x1FFFC + 4 is 0x20000, exactly the end of flash.
    const Good cases[] = {
        {"data at 0, entry from the reset vector", record(0, 0, kVectors) + kEof, {{0, 8}}, 0x801},
        {"records that follow each other make one segment",
         record(0, 0, kVectors) + record(0, 8, {1, 2, 3, 4}) + kEof,
         {{0, 12}},
         0x801},
        {"a gap makes two",
         record(0, 0, kVectors) + record(0, 0x800, {0x70, 0x47}) + kEof,
         {{0, 8}, {0x800, 2}},
         0x801},
        {"extended linear address (04)",
         record(4, 0, {0x00, 0x01}) + record(0, 0x10, {0xAA}) + kEof,
         {{0x10010, 1}},
         0},
        {"extended segment address (02): base * 16",
         record(2, 0, {0x10, 0x00}) + record(0, 0x4, {0xAA, 0xBB}) + kEof,
         {{0x10004, 2}},
         0},
        {"start linear address (05)",
         record(0, 0, kVectors) + record(5, 0, {0x00, 0x00, 0x09, 0x01}) + kEof,
         {{0, 8}},
         0x901},
        {"start segment address (03): CS * 16 + IP",
         record(0, 0, kVectors) + record(3, 0, {0x00, 0x80, 0x00, 0x11}) + kEof,
         {{0, 8}},
         0x811},
        {"CRLF, lower-case digits, blank lines and trailing spaces",
         ":0400000001020304F2\r\n\r\n:00000001ff  \r\n\r\n",
         {{0, 4}},
         0},
        {"a record that ends at the last byte of flash",
         record(4, 0, {0x00, 0x01}) + record(0, 0xFFFC, {1, 2, 3, 4}) + kEof,
         {{0x1FFFC, 4}},
         0},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.what);
        const Image image(write("good.hex", c.text));
        EXPECT_EQ(image.format(), ImageFormat::IntelHex);
        // An ASSERT, because the loop below indexes the image's segments by the expected count; a
        // mismatch ends the whole test, not just this case.
        ASSERT_EQ(image.segments().size(), c.segments.size());
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(image.segments()[i].paddr, c.segments[i].first);
            // Intel HEX carries a single address per byte, so the load and run addresses must
            // agree.
            EXPECT_EQ(image.segments()[i].vaddr, c.segments[i].first);
            EXPECT_EQ(image.segments()[i].bytes.size(), c.segments[i].second);
        }
        EXPECT_EQ(image.entry(), c.entry);
        EXPECT_FALSE(image.has_symbols());
    }
}

struct Bad {
    const char* what;
    std::string content;
    // A part of the expected message, not the whole of it.
    std::string says;
};

TEST_F(RawImages, IntelHexFilesThatAreRefused) {
    std::string bad_sum = record(0, 0, kVectors);
    // The last character is the newline, so size() - 2 is the low checksum digit. Here 9F becomes
    // 90; the choice between '0' and '1' makes sure the digit really changes, whatever it was.
    bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
    // Each text is meant to have one fault, so the message can only come from the check under
    // test. In the count case the checksum F1 is right for a count of 5 (5 + 1 + 2 + 3 + 4 =
    // 0x0F), which leaves the count as the only error. Columns count from 1 with the colon
    // included, which puts the G at 16. Data past the end starts at 0x1FFFE, so 2 of its 4 bytes
    // still fit, yet the record is refused.
    const Bad cases[] = {
        {"empty", "", "the Intel HEX file is empty"},
        {"only blank lines", "\n\r\n", "the Intel HEX file is empty"},
        {"a damaged checksum", bad_sum + kEof, "line 1 of the Intel HEX file: its checksum is"},
        {"an odd number of digits", ":0400000001020304F\n" + kEof, "odd number of hex digits"},
        {"a count that does not match", ":0500000001020304F1\n" + kEof,
         "its byte count says 5 data bytes, but it has 4"},
        {"shorter than a record", ":0000\n" + kEof, "shorter than a record's count"},
        {"not a hex digit", ":04000000010203G4F2\n" + kEof, "column 16 is not a hex digit"},
        {"no colon", "0400000001020304F2\n" + kEof, "not the ':' every record starts with"},
        {"an unknown record type", record(6, 0, {}) + kEof, "record type 0x06"},
        {"no end-of-file record", record(0, 0, kVectors), "without its end-of-file record"},
        {"a record after the end", kEof + record(0, 0, kVectors),
         "line 2 of the Intel HEX file: a record follows the end-of-file record of line 1"},
        {"an end-of-file record with data", record(1, 0, {0}),
         "the end-of-file record takes 0 bytes of data, this one has 1 byte"},
        {"an address record of the wrong size", record(4, 0, {1}) + kEof,
         "the extended linear address record takes 2 bytes of data, this one has 1 byte"},
        {"no data at all", kEof, "holds no data records"},
        {"data in SRAM", record(4, 0, {0x1F, 0xFF}) + record(0, 0xF000, {1}) + kEof,
         "its 1 byte at 0x1ffff000 lie outside flash"},
        {"data past the end of flash",
         record(4, 0, {0x00, 0x01}) + record(0, 0xFFFE, {1, 2, 3, 4}) + kEof,
         "its 4 bytes at 0x0001fffe lie outside flash"},
        {"a byte given twice", record(0, 0, kVectors) + record(0, 4, {9}) + kEof,
         "line 2 of the Intel HEX file: the byte at 0x00000004 was given already, by line 1"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        // Kept in a variable because the message must quote this very path.
        const std::string path = write("bad.hex", c.content);
        try {
            const Image image(path);
            // Reached only if the constructor did not throw. ADD_FAILURE does not leave the test,
            // so the remaining cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const ImageError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
            // With position 0, rfind can match only at the start, so this checks that the message
            // begins with the file's name.
            EXPECT_EQ(msg.rfind("firmware image '" + path + "': ", 0), 0u) << msg;
        }
    }
}

TEST_F(RawImages, RawBinariesAtTheStartOfFlashOrTheirLoadAddress) {
    std::string bytes(kVectors.begin(), kVectors.end());
    // The explicit length keeps the trailing zero byte, at which a plain C string would end. The
    // file is then 8 + 3 = 11 bytes long.
    bytes.append("\x70\x47\x00", 3);  // an odd length is fine: flash takes bytes
    const std::string path = write("fw.bin", bytes);
    {
        const Image image(path);
        EXPECT_EQ(image.format(), ImageFormat::RawBinary);
        ASSERT_EQ(image.segments().size(), 1u);
        EXPECT_EQ(image.segments()[0].paddr, 0u);
        EXPECT_EQ(image.segments()[0].bytes.size(), 11u);
        EXPECT_EQ(image.entry(), 0x801u);
        EXPECT_TRUE(image.warnings().empty());
        Bus bus;
        image.load_into(bus);
        std::uint8_t b[3];
        // Address 8 is the first byte after the vector table, so the code bytes 0x70 0x47 must
        // appear there once the image is loaded at 0.
        ASSERT_TRUE(bus.peek(8, b));
        EXPECT_EQ(b[0], 0x70);
        EXPECT_EQ(b[1], 0x47);
    }
    {
        // The same file moved to 0x800, so its own vector table no longer lies at address 0.
        const Image image(path, LoadOptions{0x800});
        ASSERT_EQ(image.segments().size(), 1u);
        EXPECT_EQ(image.segments()[0].paddr, 0x800u);
        // Nothing at 0 any more: a flash programmer would leave the vector table erased.
        ASSERT_EQ(image.warnings().size(), 1u);
        EXPECT_NE(image.warnings()[0].find("vector table is erased"), std::string::npos);
    }
    const Bad cases[] = {
        {"empty", "", "the raw binary is empty"},
        {"one byte more than flash", std::string(kFlashSize + 1, '\0'),
         "its 131073 bytes from 0x00000000 run past the end of flash (0x0001ffff) by 1 byte"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        // The inner catch checks the message and then rethrows, as EXPECT_THROW must still see the
        // ImageError to pass.
        EXPECT_THROW(
            try { const Image image(write("bad.bin", c.content)); } catch (const ImageError& e) {
                EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
                throw;
            },
            ImageError);
    }
    // The file has 11 bytes: from 0x1FFFC it would end at 0x20007, 7 bytes beyond 0x20000. The
    // other two addresses lie outside flash themselves and get a different message, whatever the
    // file's length.
    const std::pair<std::uint32_t, const char*> addresses[] = {
        {0x1FFFC, "run past the end of flash (0x0001ffff) by 7 bytes"},
        {0x20000, "its load address 0x00020000 lies outside flash"},
        {0x1FFFF000, "its load address 0x1ffff000 lies outside flash"},
    };
    for (const auto& [addr, says] : addresses) {
        SCOPED_TRACE(says);
        try {
            const Image image(path, LoadOptions{addr});
            ADD_FAILURE() << "loaded";
        } catch (const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
        }
    }
}

TEST_F(RawImages, TheFormatComesFromTheContentThenTheName) {
    const std::string hex_text = record(0, 0, kVectors) + kEof;
    const std::string elf = ORVEX_FIXTURE_ELF;
    // An ELF file under a raw binary's name: going by the extension would load its headers into
    // flash as if they were code.
    const std::string elf_named_bin = (dir_ / "fw.bin").string();
    fs::copy_file(elf, elf_named_bin);
    EXPECT_EQ(Image(elf_named_bin).format(), ImageFormat::Elf);  // the magic wins
    EXPECT_EQ(Image(write("fw.ihex", hex_text)).format(), ImageFormat::IntelHex);
    EXPECT_EQ(Image(write("fw.IHX", hex_text)).format(), ImageFormat::IntelHex);
    EXPECT_EQ(Image(write("flash.img", hex_text)).format(), ImageFormat::IntelHex);  // ':' first
    try {
        // Neither the content nor the extension settles the format here, so the image is refused
        // rather than taken for a raw binary.
        const Image image(write("notes.txt", "hello\n"));
        ADD_FAILURE() << "loaded";
    } catch (const ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("not an ELF file (no ELF magic at its start), and "
                                             "its name does not say Intel HEX (.hex) or raw "
                                             "binary (.bin)"),
                  std::string::npos)
            << e.what();
    }
    // A load address is for raw binaries only.
    for (const std::string& path : {elf, write("x.hex", hex_text)}) {
        SCOPED_TRACE(path);
        try {
            // Even 0, where a raw binary goes by default, is refused: giving the option is what
            // counts, not its value.
            const Image image(path, LoadOptions{0});
            ADD_FAILURE() << "loaded";
        } catch (const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find("leave --load-address out"), std::string::npos)
                << e.what();
        }
    }
}

TEST_F(RawImages, WhatNeedsSymbolsSaysSoAndPointsAtTheElf) {
    const std::string hex_text = record(0, 0, kVectors) + kEof;
    const Image alone(write("alone.hex", hex_text));
    // The full text is compared, so a change of wording or of the suggested ELF path has to be
    // made here too. The caller's argument opens the sentence.
    EXPECT_EQ(alone.lacks_symbols("--profile"),
              "--profile needs the image's symbols, and '" + (dir_ / "alone.hex").string() +
                  "' is an Intel HEX file, which holds no symbols; use the ELF file the build "
                  "writes beside it (build/firmware/pulsemeter.elf)");
    // With the ELF beside it, that one is named.
    fs::copy_file(ORVEX_FIXTURE_ELF, dir_ / "fw.elf");
    const Image bin(write("fw.bin", std::string(kVectors.begin(), kVectors.end())));
    EXPECT_NE(bin.lacks_symbols("x").find("is a raw binary, which holds no symbols; use the ELF "
                                          "file '" +
                                          (dir_ / "fw.elf").string() + "'"),
              std::string::npos);
    try {
        // Looking up a symbol in an image without any must throw and name the symbol, not return
        // some address.
        bin.symbol("main");
        ADD_FAILURE() << "found";
    } catch (const ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("'main' needs the image's symbols"), std::string::npos)
            << e.what();
    }
    // An empty string means that nothing is lacking, so a caller can tell from it that the symbols
    // are there.
    EXPECT_EQ(Image(ORVEX_FIXTURE_ELF).lacks_symbols("--profile"), "");
}

}  // namespace
}  // namespace orvex
