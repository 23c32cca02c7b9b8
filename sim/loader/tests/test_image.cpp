/*
 * Loads a firmware ELF named by ORVEX_FIXTURE_ELF through Image and checks what comes out: memory
 * contents on a Bus, symbol lookups, variable types, name suggestions and error texts. Tests of
 * good input open that ELF directly. Tests of bad input take its bytes from the shared fixture,
 * cut or patch a copy, write it to a per-test temporary directory and open it by path, since Image
 * is constructed from a path. The ELF itself is never modified.
 */
#include "orvex/loader/image.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "orvex/bus/bus.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes through stream-buffer iterators, which skip no whitespace. A file that cannot be
// opened yields an empty vector, not an error, so callers have to check the size.
std::vector<std::uint8_t> read_all(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Assembles the word little-endian by hand, independent of the host: bytes 78 56 34 12 give
// 0x12345678. A failed peek is reported with EXPECT because ASSERT cannot be used in a function
// that returns a value.
std::uint32_t peek32(const Bus& bus, std::uint32_t addr) {
    std::uint8_t b[4];
    EXPECT_TRUE(bus.peek(addr, b));
    return static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
}

class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal; dir_ is taken from it only afterwards.
        char tmpl[] = "/tmp/orvex-image-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fixture_ = read_all(ORVEX_FIXTURE_ELF);
        // Catches a missing file, which read_all turns into an empty vector, before patched()
        // copies an ELF header out of these bytes without a bounds check. A fatal failure here
        // keeps the test body from running.
        ASSERT_GT(fixture_.size(), sizeof(Elf32_Ehdr)) << "fixture missing: " ORVEX_FIXTURE_ELF;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string p = (dir_ / name).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    // A copy of the fixture with its ELF header or first program header changed.
    std::vector<std::uint8_t> patched(const std::function<void(Elf32_Ehdr&, Elf32_Phdr&)>& fn) {
        std::vector<std::uint8_t> b = fixture_;
        Elf32_Ehdr eh;
        std::memcpy(&eh, b.data(), sizeof eh);
        Elf32_Phdr ph;
        // The program header is found through the header's own e_phoff, and written back through
        // the same field after fn has run, so fn must leave e_phoff unchanged. Copying with memcpy
        // avoids any alignment demand on the byte buffer.
        std::memcpy(&ph, b.data() + eh.e_phoff, sizeof ph);
        fn(eh, ph);
        std::memcpy(b.data(), &eh, sizeof eh);
        std::memcpy(b.data() + eh.e_phoff, &ph, sizeof ph);
        return b;
    }

    fs::path dir_;
    std::vector<std::uint8_t> fixture_;
};

TEST_F(ImageFiles, FixtureSegmentsGoWhereAFlashProgrammerPutsThem) {
    const Image img(ORVEX_FIXTURE_ELF);
    Bus bus;
    // Filling SRAM before the load separates three outcomes: a word the loader skipped still reads
    // 0xAAAAAAAA, a zeroed one reads 0, and a copied one holds file data. Poking after load_into
    // would erase that evidence.
    std::vector<std::uint8_t> marker(kSramSize, 0xAA);
    ASSERT_TRUE(bus.poke(kSramBase, marker));
    img.load_into(bus);

    // The entry point carries the Thumb bit while symbol addresses have it cleared, hence the OR.
    // Vector 1, at address 4, must hold the same odd value.
    EXPECT_EQ(img.entry(), img.symbol("reset_handler").addr | 1u);
    EXPECT_EQ(peek32(bus, 0), 0x20003000u) << "initial stack pointer in vector 0";
    EXPECT_EQ(peek32(bus, 4), img.entry());

    // `seed` is initialised data: its bytes go to its load address in flash ...
    const Symbol& seed = img.symbol("seed");
    const Symbol& sidata = img.symbol("_sidata");
    EXPECT_EQ(peek32(bus, sidata.addr), 0x12345678u);
    // ... and its RAM copy is the start-up code's business, not the loader's.
    EXPECT_EQ(peek32(bus, seed.addr), 0xAAAAAAAAu);
    // The zero tail of that segment (.bss) lies at the run address, not after the flash copy.
    EXPECT_EQ(peek32(bus, img.symbol("counter").addr), 0u);
    EXPECT_EQ(peek32(bus, sidata.addr + 4), 0xFFFFFFFFu) << "flash past the image stays erased";
    // The heap reservation is zeroed too (a NOLOAD segment with no file bytes).
    EXPECT_EQ(peek32(bus, img.symbol("__heap_addr").addr + 0xFC), 0u);
}

TEST_F(ImageFiles, SymbolsByNameAndByAddress) {
    const Image img(ORVEX_FIXTURE_ELF);
    const Symbol& add3 = img.symbol("add3");
    EXPECT_EQ(add3.type, Symbol::Type::Function);
    EXPECT_EQ(add3.binding, Symbol::Binding::Global);
    EXPECT_TRUE(add3.thumb);
    EXPECT_EQ(add3.addr % 2, 0u) << "the Thumb bit is not part of the address";
    EXPECT_GT(add3.size, 0u);

    // Comparing pointers checks that both lookups return the very same Symbol object, not merely
    // an equal one.
    EXPECT_EQ(img.function_at(add3.addr), &add3);
    // The range is half-open: the last halfword, at size - 2, still belongs to add3, and the
    // address at size does not. What follows add3 is left open, so the check below accepts another
    // function or null.
    EXPECT_EQ(img.function_at(add3.addr + add3.size - 2), &add3);
    EXPECT_EQ(img.function_at(add3.addr | 1u), &add3) << "a Thumb return address";
    EXPECT_NE(img.function_at(add3.addr + add3.size), &add3);
    EXPECT_EQ(img.describe(add3.addr + 2), "add3+0x2");

    // Weak aliases share the handler's address; the global name is the one reported.
    const Symbol& nmi = img.symbol("nmi_handler");
    EXPECT_EQ(nmi.binding, Symbol::Binding::Weak);
    EXPECT_EQ(nmi.addr, img.symbol("default_handler").addr);
    EXPECT_EQ(img.function_at(nmi.addr)->name, "default_handler");

    const Symbol& counter = img.symbol("counter");
    EXPECT_EQ(counter.type, Symbol::Type::Object);
    EXPECT_EQ(counter.size, 4u);
    // Offset 3 is the last byte of this 4-byte object. Functions and objects are looked up
    // separately, so the same variable's address finds no function.
    EXPECT_EQ(img.object_at(counter.addr + 3), &counter);
    EXPECT_EQ(img.function_at(counter.addr), nullptr);
    EXPECT_EQ(img.describe(counter.addr + 2), "counter+0x2");
    // An address that no symbol covers is printed as plain hexadecimal, padded to eight digits.
    EXPECT_EQ(img.describe(0x0001F000), "0x0001f000");

    EXPECT_EQ(img.symbol("file_local_counter").binding, Symbol::Binding::Local);
    EXPECT_EQ(img.symbol("__heap_size").type, Symbol::Type::NoType);
    // For this symbol the address field carries a value, the heap size of 0x100. That makes offset
    // 0xFC, read in the segment test, the last word of the heap.
    EXPECT_EQ(img.symbol("__heap_size").addr, 0x100u);
    EXPECT_EQ(img.symbol("__aeabi_fdiv").type, Symbol::Type::Function);
    EXPECT_EQ(img.find("$t"), nullptr) << "mapping symbols are not names";

    try {
        (void)img.symbol("ADD");
        FAIL() << "no exception";
    } catch (const ImageError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find(ORVEX_FIXTURE_ELF), std::string::npos) << m;
        EXPECT_NE(m.find("no symbol 'ADD'"), std::string::npos) << m;
        EXPECT_NE(m.find("did you mean 'add3'"), std::string::npos) << m;
    }
}

TEST_F(ImageFiles, VariableTypesComeFromTheDebugInformation) {
    const Image img(ORVEX_FIXTURE_ELF);
    using K = ValueType::Kind;
    struct Case {
        const char* name;
        K kind;
        std::uint32_t size;
        const char* type;
    };
    // The expected names show the format: qualifiers are kept, a typedef is followed by its
    // underlying type in brackets, and pointers count as unsigned words. Structs and arrays are
    // Other, with their full size in bytes.
    const Case cases[] = {
        {"counter", K::Unsigned, 4, "volatile u32 (unsigned int)"},
        {"seed", K::Unsigned, 4, "u32 (unsigned int)"},
        {"file_local_counter", K::Unsigned, 4, "u32 (unsigned int)"},
        {"gain", K::Float, 4, "volatile float"},
        {"offset", K::Signed, 2, "short int"},
        {"tiny", K::Signed, 1, "signed char"},
        {"ready", K::Bool, 1, "_Bool"},
        {"mode", K::Unsigned, 1, "enum mode"},  // arm-none-eabi packs enums (-fshort-enums)
        {"cursor", K::Unsigned, 4, "pointer"},
        {"pair", K::Other, 8, "struct pair"},
        {"greeting", K::Other, 6, "const array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup goes by address, so the symbol table supplies the location and the debug
        // information the type.
        const ValueType* t = img.variable_type(img.symbol(c.name).addr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->kind, c.kind);
        EXPECT_EQ(t->size, c.size);
        EXPECT_EQ(t->name, c.type);
    }
    EXPECT_EQ(img.variable_type(img.symbol("add3").addr), nullptr) << "a function";

    // Without debug information the symbols remain and the types are unknown.
    const std::string stripped = (dir_ / "stripped.elf").string();
    // Removes the debug sections but keeps the symbol table, so symbol("counter") still works
    // below. The command runs through the shell and needs the ARM objcopy on the PATH.
    ASSERT_EQ(
        std::system(
            ("arm-none-eabi-objcopy --strip-debug " ORVEX_FIXTURE_ELF " " + stripped).c_str()),
        0);
    const Image bare(stripped);
    EXPECT_EQ(bare.variable_type(bare.symbol("counter").addr), nullptr);
}

TEST_F(ImageFiles, SimilarNamesForASlip) {
    const Image img(ORVEX_FIXTURE_ELF);
    struct Case {
        const char* typed;
        // Restricts suggestions to one symbol type; nullopt admits them all.
        std::optional<Symbol::Type> type;
        const char* first;
    };
    const Case cases[] = {
        {"COUNTER", std::nullopt, "counter"},                // case
        {"file_local", std::nullopt, "file_local_counter"},  // a prefix
        {"conuter", Symbol::Type::Object, "counter"},        // two letters swapped
        {"gian", Symbol::Type::Object, "gain"},
        {"add", Symbol::Type::Function, "add3"},
    };
    for (const Case& c : cases) {
        const auto near = img.similar_names(c.typed, c.type);
        ASSERT_FALSE(near.empty()) << c.typed;
        EXPECT_EQ(near.front(), c.first) << c.typed;
        // With a filter set, each suggestion must have the wanted type, not just the first one
        // checked above.
        if (c.type) {
            for (const auto& n : near)
                EXPECT_EQ(img.find(n)->type, *c.type) << c.typed << ": " << n;
        }
    }
    // Nothing close enough gives an empty list instead of the least bad match.
    EXPECT_TRUE(img.similar_names("zzzzzzzzzz").empty());
}

TEST_F(ImageFiles, BadFilesAreRefusedWithTheReason) {
    const std::size_t n = fixture_.size();
    auto prefix = [&](std::size_t len) {
        return std::vector<std::uint8_t>(fixture_.begin(),
                                         fixture_.begin() + static_cast<std::ptrdiff_t>(len));
    };
    // 64 bytes is exactly one ELF64 header. Only the identification bytes and the low bytes of
    // e_type (offset 16) and e_machine (offset 18) are set; both values fit in one byte, and the
    // data is little-endian.
    std::vector<std::uint8_t> x86_64(64, 0);
    std::memcpy(x86_64.data(), ELFMAG, SELFMAG);
    x86_64[EI_CLASS] = ELFCLASS64;
    x86_64[EI_DATA] = ELFDATA2LSB;
    x86_64[EI_VERSION] = EV_CURRENT;
    x86_64[16] = ET_EXEC;
    x86_64[18] = EM_X86_64;

    struct Case {
        const char* what;
        std::string path;
        const char* expect;
    };
    const std::string dir = dir_.string();
    fs::create_directory(dir_ / "a-directory");
    // Building this table writes the files, so they all exist before the loop starts. Each case
    // needs its own file name, or a later one would overwrite an earlier one.
    const Case cases[] = {
        {"missing", dir + "/missing.elf", "cannot open it: No such file"},
        {"directory", dir + "/a-directory", "it is a directory"},
        {"empty", write("empty.elf", {}), "the file is empty"},
        {"text", write("text.elf", {'h', 'e', 'l', 'l', 'o', '\n'}), "not an ELF file"},
        {"ident only", write("ident.elf", prefix(EI_NIDENT + 4)), "truncated"},
        {"headers only", write("headers.elf", prefix(0x200)), "truncated"},
        {"half", write("half.elf", prefix(n / 2)), "truncated"},
        {"all but one byte", write("short.elf", prefix(n - 1)), "truncated"},
        {"x86-64", write("x86-64.elf", x86_64), "64-bit"},
        {"i386",
         write("i386.elf", patched([](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_machine = EM_386; })),
         "not ARM"},
        {"big-endian", write("be.elf", patched([](Elf32_Ehdr& e, Elf32_Phdr&) {
                                 // Only the identification byte changes and the other fields stay
                                 // little-endian, so the loader must report the byte order itself,
                                 // not a field misread because of it.
                                 e.e_ident[EI_DATA] = ELFDATA2MSB;
                             })),
         "big-endian"},
        {"object", write("obj.o", patched([](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_type = ET_REL; })),
         "relocatable object"},
        {"shared", write("lib.so", patched([](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_type = ET_DYN; })),
         "shared object"},
        {"linked elsewhere", write("far.elf", patched([](Elf32_Ehdr&, Elf32_Phdr& p) {
                                       // Run and load address move together. The expected text
                                       // stops at 0x3000 because the remaining digits of the end
                                       // address depend on the segment's size.
                                       p.p_vaddr = p.p_paddr = 0x30000000;
                                   })),
         "run address range 0x30000000-0x3000"},
        {"past the end of flash", write("edge.elf", patched([](Elf32_Ehdr&, Elf32_Phdr& p) {
                                            p.p_vaddr = p.p_paddr = 0x1FC00;
                                        })),
         "lies outside flash"},
        {"segment past the file",
         write("seg.elf", patched([](Elf32_Ehdr&, Elf32_Phdr& p) { p.p_offset = 0x7FFFF000; })),
         "truncated: segment 0"},
        {"no loadable segment",
         write("nolo.elf", patched([](Elf32_Ehdr& e, Elf32_Phdr&) { e.e_phnum = 0; })),
         "no loadable segments"},
    };
    for (const Case& c : cases) {
        try {
            const Image img(c.path);
            // Non-fatal, unlike FAIL, so the remaining cases still run after one file is wrongly
            // accepted.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ImageError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find(c.expect), std::string::npos) << c.what << ": " << m;
            EXPECT_NE(m.find("'" + c.path + "'"), std::string::npos) << c.what << ": " << m;
            // The semicolon separates the reason from the advice, so finding it shows that the
            // message has both parts.
            EXPECT_NE(m.find("; "), std::string::npos) << c.what << " says what to do: " << m;
        }
    }
}

TEST_F(ImageFiles, UnreadableFile) {
    // Permission bits do not stop root, so the open would succeed and the test would fail for no
    // good reason.
    if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
    const std::string p = write("locked.elf", fixture_);
    // TearDown can still delete the locked file, because removal depends on the directory's
    // permissions and not on the file's.
    ASSERT_EQ(chmod(p.c_str(), 0), 0);
    try {
        const Image img(p);
        FAIL() << "accepted";
    } catch (const ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read it: Permission denied"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace orvex
