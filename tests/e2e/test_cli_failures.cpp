// orvex-sim when things go wrong: outputs that fail, outputs that would overwrite an input,
// faults in the firmware, inputs that would exhaust it, and images that load oddly. Each
// family runs the real command on a table of cases.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "cli.hpp"

namespace orvex::e2e {
namespace {

// For the tests that build their own shell line, or hand run() a different `program`; elsewhere
// run() uses the same path by default.
const std::string kSim = ORVEX_SIM_PATH;

// Only builds the path and checks nothing. The fixtures are complete firmware images, so a test
// that uses them alone does not need ORVEX_NEED_IMAGE.
std::string fixture(const std::string& name) {
    return std::string(ORVEX_FAULTS_DIR) + "/" + name + ".elf";
}

// Looks for each phrase anywhere in standard error, as plain text and in no particular order; a
// test that cares about order must compare positions itself. EXPECT rather than ASSERT lets one
// run list every missing phrase. `what` tells the cases of a table apart. A Merged run leaves
// r.err empty, so it cannot be checked this way.
void expect_says(const Result& r, const std::vector<std::string>& says, const std::string& what) {
    for (const auto& s : says)
        EXPECT_NE(r.err.find(s), std::string::npos) << what << ": '" << s << "' in:\n" << r.err;
}

// ---- Outputs that cannot be written ----

TEST(CliOutputs, AFailedWriteEndsTheRunNamingTheFileAndTheError) {
    ORVEX_NEED_IMAGE();
    struct Case {
        std::string args;
        // Left as {} this is Stdout's default, the test's own "out" file.
        Stdout to;
        std::vector<std::string> says;
    };
    // Long runs: a failure must end them early, not be found at the end.
    const std::string img = " --seconds 1000 " + kImagePath;
    // /dev/full opens normally and then fails each write with ENOSPC, so these cases get past the
    // opening of the output and reach the write path. The last two do the same to standard output,
    // once with a full device and once with a pipe that has no reader.
    const Case cases[] = {
        {"--serial-out /dev/full" + img,
         {},
         {"--serial-out '/dev/full': writing failed: No space left on device"}},
        {"--vcd /dev/full" + img,
         {},
         {"--vcd '/dev/full': writing failed: No space left on device"}},
        {"--trace-bus --trace-file /dev/full" + img,
         {},
         {"--trace-file '/dev/full': writing failed: No space left on device"}},
        {img,
         {Stdout::File, "/dev/full"},
         {"standard output: writing failed: No space left on device"}},
        {img, {Stdout::ClosedPipe, ""}, {"standard output: writing failed: Broken pipe"}},
    };
    for (const auto& c : cases) {
        // With a path in c.to, run() returns an empty `out` and does not read the file back. That
        // matters for /dev/full, which reads as an endless stream of zero bytes.
        const Result r = run(c.args, c.to);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        expect_says(r, c.says, c.args);
        // The summary prints the simulated time with three decimals, so this text belongs to the
        // --seconds 1000 in `img`: change the two together, or the check passes without proving
        // anything.
        EXPECT_EQ(r.err.find("1000.000 s simulated"), std::string::npos)
            << c.args << ": the run went on after the failure\n"
            << r.err;
    }
}

TEST(CliOutputs, AFileThatCannotBeWrittenIsABadOutput) {
    ORVEX_NEED_IMAGE();
    // /proc/version opens for root and then fails every write (EIO); others cannot open it.
    struct Case {
        std::string args, says;
    };
    // The first phrase stops at the colon because the reason after it depends on who runs the
    // test. test_path("") names the test's folder itself, which exists but cannot be opened as a
    // file.
    const Case cases[] = {
        {"--serial-out /proc/version", "--serial-out '/proc/version': "},
        {"--serial-out " + test_path(""), "cannot open it for writing: Is a directory"},
        {"--vcd /nonexistent/dir/run.vcd", "--vcd '/nonexistent/dir/run.vcd': cannot open it"},
        {"--profile-json /nonexistent/dir/p.json",
         "--profile-json '/nonexistent/dir/p.json': cannot open it"},
        // The profile is written at the end of the run: its failure is found there.
        {"--seconds 0.1 --profile-json /dev/full",
         "--profile-json '/dev/full': writing failed: No space left on device"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args + " " + kImagePath);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        expect_says(r, {c.says}, c.args);
    }
    // A FIFO that nobody reads: refused at once, never waited on.
    const std::string fifo = test_path("fifo");
    // ASSERT, because without the FIFO each option would just create an ordinary file of that name
    // and the loop would test nothing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A plain open() of a FIFO for writing blocks until a reader comes, and run() has no timeout,
    // so a command that waited would show up as a hanging test and not as a failed check.
    for (const char* option : {"--vcd", "--serial-out", "--summary-json", "--profile-json"}) {
        const Result r = run(std::string(option) + " " + fifo + " --seconds 0.1 " + kImagePath);
        EXPECT_EQ(r.code, 2) << option << "\n" << r.err;
        expect_says(r, {"a FIFO that no process reads"}, option);
    }
}

TEST(CliOutputs, ADashIsStandardOutputAndTwoOutputsThereAreRefused) {
    ORVEX_NEED_IMAGE();
    const std::string console = test_path("console.bin");
    // The console has to go to a file here, since it would otherwise share standard output with
    // the JSON. 5.1 s is long enough for the second report, the first one to read 125.0 Hz; the
    // report at the start reads 0.0.
    const Result json = run("--seconds 5.1 --serial-out " + console + " --summary-json - " + kImagePath);
    ASSERT_EQ(json.code, 0) << json.err;
    // The very first byte must open the JSON object: console bytes or a message ahead of it would
    // break a program that parses the output. substr(0, 1) of an empty string is empty, so no
    // output fails the check without throwing.
    EXPECT_EQ(json.out.substr(0, 1), "{");
    EXPECT_NE(json.out.find("\"bytes_sent\""), std::string::npos) << json.out;
    EXPECT_NE(slurp(console).find("Received: 125.0 Hz"), std::string::npos);
    const Result vcd = run("--seconds 0.1 --serial-out /dev/null --vcd - " + kImagePath);
    ASSERT_EQ(vcd.code, 0) << vcd.err;
    EXPECT_NE(vcd.out.find("$enddefinitions"), std::string::npos) << vcd.out.substr(0, 200);
    // Run where a file named '-' would be made.
    const Result console_dash =
        run("--seconds 5.1 --serial-out - " + kImagePath, {}, "cd " + test_path("") + " && " + kSim);
    // The `cd` comes first in the same shell line, so the command and the redirections that run()
    // appends are all resolved from the new folder. They work only as paths that do not depend on
    // the starting directory.
    EXPECT_NE(console_dash.out.find("Received: 125.0 Hz"), std::string::npos);
    // A file of this name would mean that the dash had been taken for a file name.
    EXPECT_FALSE(std::filesystem::exists(test_path("-")));

    // Two outputs on standard output, however they are named, and whatever it is (a file, a
    // pipe): refused before the run.
    const std::string err = test_path("err");
    // The console is the first output, on standard output by default; each of these options adds
    // the second, spelt as a dash, a /dev link or a descriptor under /proc. That makes four
    // spellings, each tried with a file and with a pipe.
    for (const std::string second : {"--summary-json -", "--summary-json /dev/stdout",
                                     "--vcd /proc/self/fd/1", "--trace-bus --trace-file -"})
        for (const bool piped : {false, true}) {
            // Built by hand because run() offers no pipe with a live reader. The 2> stands before
            // the pipe, so it catches the simulator's messages and not cat's, and it empties the
            // file for each case.
            const std::string line = kSim + " --seconds 0.1 " + second + " " + kImagePath + " 2>" +
                                     err + (piped ? " | cat >" : " >") + test_path("o");
            const int status = std::system(line.c_str());
            const std::string said = slurp(err);
            EXPECT_NE(said.find("are the same file"), std::string::npos) << second << said;
            EXPECT_EQ(said.find("simulated in"), std::string::npos) << second;
            // The status of a pipeline is that of its last command, here cat, so the simulator's
            // own exit code can be seen only without the pipe.
            if (!piped) EXPECT_EQ(WEXITSTATUS(status), 2) << second;
        }
}

TEST(CliOutputs, AReaderThatGoesAwayIsAFailedWriteAndTheSummaryIsStillWritten) {
    ORVEX_NEED_IMAGE();
    // SIGPIPE as the shell leaves it: the default, which would kill the run silently.
    const std::string json = test_path("summary.json"), err = test_path("err");
    // head takes one byte and leaves, so a later console write finds no reader. The pipeline's
    // status would be head's, so the braces keep the simulator and an echo of its exit code
    // together, and the code travels through a file of its own.
    const std::string cmd = "{ " + kSim + " --seconds 1000 --summary-json " + json + " " +
                            kImagePath + " 2>" + err + "; echo $? >" + test_path("code") +
                            "; } | head -c 1 >/dev/null";
    // The command is wrapped in single quotes, so nothing inside it, the paths included, may
    // contain one. The zero checked here is head's status; the simulator's is read from the "code"
    // file.
    ASSERT_EQ(std::system(("sh -c '" + cmd + "'").c_str()), 0);
    EXPECT_EQ(slurp(test_path("code")), "2\n") << slurp(err);
    EXPECT_NE(slurp(err).find("standard output: writing failed: Broken pipe"), std::string::npos)
        << slurp(err);
    const std::string summary = slurp(json);
    // The run has to record why it ended, not just leave a file behind: a reader of the JSON
    // learns from the reason that the output is cut short.
    EXPECT_NE(summary.find("\"reason\": \"output-failed\""), std::string::npos) << summary;
}

// ---- Outputs that are inputs ----

TEST(CliOutputs, AnOutputThatIsAnInputOrAnotherOutputIsRefusedBeforeAnythingIsWritten) {
    ORVEX_NEED_IMAGE();
    // The cases aim outputs at the image, so they work on a copy: if a refusal failed to happen,
    // the image shared by the other tests would still be whole.
    const std::string img = temp_file("img.elf", image_bytes());
    const std::string cap = temp_file("cap.vcd",
                                      "$timescale 1 us $end $var wire 1 ! D0 $end "
                                      "$enddefinitions $end #0 0! #10 1!\n");
    // Two names for the image and two for the capture that no comparison of path strings would
    // match. "sub" must exist because the system resolves "sub/../new.out" through it.
    std::filesystem::create_hard_link(img, test_path("link.elf"));
    std::filesystem::create_symlink(cap, test_path("sym.vcd"));
    std::filesystem::create_directory(test_path("sub"));
    const std::string dir = test_path("");
    struct Case {
        std::string args;
        Stdout to;
        std::string says;
    };
    // The console case uses Append because the shell opens the redirection before the simulator
    // starts: a plain > would empty the image first, and the command could no longer refuse in
    // time. The cases with new.out name a file that does not exist yet, so there is nothing on
    // disk to compare.
    const Case cases[] = {
        {"--vcd " + img + " " + img, {}, "--vcd '" + img + "' is the same file as the image"},
        {"--serial-out " + img + " " + img, {}, "is the same file as the image"},
        {"--profile-json " + img + " " + img,
         {},
         "--profile-json '" + img + "' is the same file as the image"},
        {"--vcd " + dir + "link.elf " + img, {}, "is the same file as the image"},
        {"--signal vcd:" + cap + " --vcd " + cap + " " + img,
         {},
         "is the same file as the --signal VCD file"},
        {"--signal vcd:" + cap + " --serial-out " + dir + "sym.vcd " + img,
         {},
         "is the same file as the --signal VCD file"},
        {img, {Stdout::Append, img}, "the console on standard output is the same file as the image"},
        // Two outputs, one file that does not exist yet, spelt two ways.
        {"--vcd " + dir + "new.out --trace-bus --trace-file " + dir + "sub/../new.out " + img,
         {},
         "are the same file: each output needs a file of its own"},
        {"--serial-out " + dir + "new.out --vcd " + dir + "./new.out " + img,
         {},
         "are the same file"},
        {"--profile-json " + dir + "new.out --summary-json " + dir + "sub/../new.out " + img,
         {},
         "are the same file"},
    };
    // Taken before the loop, so that every case is compared with the untouched contents and damage
    // done by an early case is not mistaken for the starting state.
    const std::string image_before = slurp(img), capture_before = slurp(cap);
    for (const auto& c : cases) {
        const Result r = run("--seconds 0.1 " + c.args, c.to);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        expect_says(r, {c.says}, c.args);
        EXPECT_EQ(slurp(img), image_before) << c.args << ": the image was written";
        EXPECT_EQ(slurp(cap), capture_before) << c.args << ": the capture was written";
        // Refusing is not enough: neither output may have been created by then. A leftover new.out
        // would also spoil the later cases, which rely on its absence.
        EXPECT_FALSE(std::filesystem::exists(test_path("new.out"))) << c.args;
    }
    // A device takes any number of outputs.
    const Result r = run("--seconds 0.1 --serial-out /dev/null --vcd /dev/null " + img,
                         {Stdout::File, "/dev/null"});
    EXPECT_EQ(r.code, 0) << r.err;
}

// ---- Faults in the firmware ----

TEST(CliFaults, TheReportNamesTheFaultThatStartedItThenTheEscalation) {
    struct Case {
        const char* program;
        int code;
        std::vector<std::string> says;
    };
    // Wording shared by several lock-ups. The handler's address is left out of the phrase, so that
    // a rebuilt fixture with a different layout still matches.
    const std::string escalation = "escalated to HardFault, whose handler is at 0x";
    const std::string locked =
        "in HardFault: BKPT #0 without a debugger, which cannot escalate further";
    // Exit code 3 is a lock-up, 0 a run that reached its time. In flash_write, the store to 0x100
    // faults, the fault becomes a HardFault, and the handler's BKPT, with no debugger, locks the
    // core. In "erased", the reset vector reads 0xffffffff; bit 0 only selects Thumb state, so the
    // fetch goes to 0xfffffffe. In "misaligned", 0x1ffff002 is 2 past a multiple of 4.
    const Case cases[] = {
        {"flash_write",
         3,
         {"the core locked up; first fault: `str ", "(reset_handler+0x",
          "in Thread mode: bus fault "
          "writing 0x00000100 (4 bytes): flash is read-only",
          escalation, "(Default_Handler)", locked}},
        {"unmapped_read",
         3,
         {"bus fault reading 0x30000000 (4 bytes): no memory or device is mapped there",
          escalation}},
        {"gated",
         3,
         {"`ldrb ", "bus fault reading 0x4006c004 (1 byte): UART2's clock gate (SIM_SCGC) is off"}},
        {"misaligned", 3, {"`ldr r0, [", "unaligned read of 4 bytes at 0x1ffff002"}},
        {"undefined", 3, {"`udf #7`", "undefined instruction 0xde07", escalation, locked}},
        {"unexpected_irq",
         3,
         {"first fault: `bkpt 0x0000` at 0x", "(Default_Handler) in IRQ 5: BKPT #0",
          "IRQ 5 has no handler of its own: its vector points at Default_Handler", escalation}},
        {"erased",
         3,
         {"warning: firmware image", "nothing loads at 0x00000004, so the vector table is erased",
          "the vector table is erased: the reset vector (at 0x00000004) is 0xffffffff",
          "bus fault fetching an instruction at 0xfffffffe",
          "escalating it to HardFault failed: lock-up at 0xfffffffe in Thread mode"}},
        // Faults the firmware survives are counted.
        {"hardfault_spins",
         0,
         {"1 HardFault, 0 unexpected interrupts", "the first HardFault: `str ",
          "bus fault writing 0x00000100 (4 bytes): flash is read-only"}},
        {"unexpected_returns",
         0,
         {"0 HardFaults, 3 unexpected interrupts",
          "interrupts without a handler of their own (they reached Default_Handler): IRQ 5 (3 "
          "times)"}},
        {"software_resets", 0, {"0 watchdog resets, 3 software resets"}},
    };
    // Matches an address followed by a second address in brackets, as in "0x00000800 (0x". The
    // brackets should hold a place by name, such as reset_handler+0x and an offset.
    const std::regex address_twice("0x[0-9A-Fa-f]{8} \\(0x");
    for (const auto& c : cases) {
        const Result r = run("--seconds 0.1 " + fixture(c.program));
        EXPECT_EQ(r.code, c.code) << c.program << "\n" << r.err;
        expect_says(r, c.says, c.program);
        EXPECT_FALSE(std::regex_search(r.err, address_twice)) << c.program << ": " << r.err;
        if (c.code == 0) {
            EXPECT_EQ(r.err.find("locked up"), std::string::npos) << c.program;
        } else {  // the first fault comes before the escalation and the lock-up
            // find() returns npos, the largest value, for missing text, so a report that never
            // says "first fault" fails here as well.
            EXPECT_LT(r.err.find("first fault"), r.err.find("lock-up at")) << r.err;
        }
    }
}

// ---- Inputs that would exhaust the simulator ----

TEST(CliLimits, DevicesPipesAndEndlessFilesEndQuicklyWithAClearMessage) {
    ORVEX_NEED_IMAGE();
    const std::string fifo = test_path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The word has 5000 characters against a limit of 4096, and it sits in a $comment, so its
    // length is the only thing to object to.
    const std::string long_word =
        temp_file("long.vcd", "$timescale 1 us $end $comment " + std::string(5000, 'x') + " $end");
    struct Case {
        std::string args, says;
    };
    // /dev/zero has no end, so a reader that looked for the end of the file would never finish.
    // Each message names the kind of thing it found: a device, a pipe or a folder.
    const Case cases[] = {
        {"/dev/zero", "firmware image '/dev/zero': it is not a regular file but a device"},
        {fifo, "it is not a regular file but a pipe"},
        {"--signal vcd:/dev/zero " + kImagePath,
         "VCD file '/dev/zero' is not a regular file but a device; give a file"},
        {"--signal vcd:" + long_word + " " + kImagePath, "a word of more than 4096 characters"},
        // Opened without waiting, then refused: a FIFO would block in open() for a writer.
        {"--signal vcd:" + fifo + " " + kImagePath, "is not a regular file but a pipe"},
        {"--signal vcd:" + test_path("") + " " + kImagePath,
         "is not a regular file but a folder: name the capture file in it"},
        // yaml-cpp reads a lone ',' as empty documents for ever (found by fuzz_scenario).
        {"--scenario " + temp_file("comma.yaml", ",") + " " + kImagePath,
         "a scenario is a list of steps"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        expect_says(r, {c.says}, c.args);
    }
}

TEST(CliLimits, OutOfMemoryIsItsOwnExitCode) {
    ORVEX_NEED_IMAGE();
    // The sanitizers' allocator aborts instead of failing an allocation, so this runs the
    // release build of the command, with its address space limited to 20 MB.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_SIM_UNDER_ASAN 1
#endif
#endif
#ifdef ORVEX_SIM_UNDER_ASAN
    // Under the address sanitizer ORVEX_SIM_PATH would be the wrong program to run, so the release
    // build is looked up at its fixed place in the source tree, and the test is skipped if it has
    // not been built.
    const std::string sim = std::string(ORVEX_SOURCE_DIR) + "/build/host/orvex-sim";
    if (!std::filesystem::exists(sim)) GTEST_SKIP() << "needs the release build at " << sim;
#else
    const std::string sim = kSim;
#endif
    // A capture of a million edges: 16 MB of them, which the limit does not leave.
    std::string vcd = "$timescale 1 ns $end $var wire 1 ! D0 $end $enddefinitions $end\n";
    // Odd times go high and even times low, so each line is a real change of level: #1 1!, #2 0!,
    // #3 1!. Repeated levels would not be edges and might not fill the memory. The whole capture
    // covers 1 ms.
    for (int i = 1; i <= 1'000'000; ++i) {  // appends: g++ 12 warns falsely about a + chain
        vcd += '#';
        vcd += std::to_string(i);
        vcd += i % 2 ? " 1!\n" : " 0!\n";
    }
    const std::string cap = temp_file("big.vcd", vcd);
    // ulimit -v counts KiB, so 20000 is about 20.5 MB. It is set in the shell that run() starts,
    // and so limits that command alone, not the test process or the run after it.
    const Result r = run("--seconds 0.1 --signal vcd:" + cap + " " + kImagePath, {},
                         "ulimit -v 20000; exec " + sim);
    // Code 4 keeps a lack of memory apart from bad input, which is 2. The second run below uses
    // the same capture without the limit and must succeed, which shows that the file itself is
    // valid.
    EXPECT_EQ(r.code, 4) << r.err;
    expect_says(r, {"orvex-sim: out of memory: the simulator could not get the memory it needed"},
                "a capture too large for the memory");
    // The same run with the memory it needs.
    EXPECT_EQ(run("--seconds 0.1 --signal vcd:" + cap + " " + kImagePath, {}, sim).code, 0);
}

// ---- Odd images, ranges and options that need others ----

// The image with bytes changed at `offset`; phdr(i, field) is the offset of a program header's
// field (4-byte fields: 0 type, 8 vaddr, 12 paddr, 16 filesz).
struct PatchedImage {
    // Every PatchedImage starts from a fresh copy, so the changes of one case do not leak into the
    // next.
    std::string bytes = image_bytes();
    // Reads the start of the table from the ELF header at 0x1C, then steps 32 bytes per header.
    // With a table at 52, phdr(1, 8) is 52 + 32 + 8 = 92. Neither `i` nor `field` is checked
    // against the table.
    std::uint32_t phdr(unsigned i, unsigned field) const {
        std::uint32_t phoff = 0;
        std::memcpy(&phoff, bytes.data() + 0x1C, 4);
        return phoff + 32 * i + field;
    }
    // Copies the first `width` bytes of the value, which are its low bytes on a little-endian
    // host. The width matters: the 2-byte field at 0x2A is followed directly by another, which a
    // 4-byte write would overwrite. offset + width must lie inside the image. Returning *this lets
    // changes be chained.
    PatchedImage& set(std::uint32_t offset, std::uint32_t value, unsigned width = 4) {
        std::memcpy(bytes.data() + offset, &value, width);
        return *this;
    }
};

TEST(CliImages, OddLayoutsAreWarnedAboutAndDamagedHeadersNamed) {
    ORVEX_NEED_IMAGE();
    // Left unchanged and used only to work out offsets. They hold for the patched copies too,
    // since no case moves the program header table.
    PatchedImage p;
    struct Case {
        const char* name;
        std::string bytes;
        // -1 leaves the exit code unchecked: for those images only the warning counts, not how the
        // moved code then runs.
        int code;
        // A '%' stands for the image's path, which is not known until the file is written.
        std::string says;
    };
    // Segment 1 holds the code from 0x800; moved onto the vector table, or into SRAM.
    const Case cases[] = {
        {"overlap", PatchedImage().set(p.phdr(1, 8), 0x40).set(p.phdr(1, 12), 0x40).bytes, -1,
         "warning: firmware image '%': the segments loaded at 0x00000000-0x000000bf and "
         "0x00000040-"},
        {"code in SRAM",
         PatchedImage().set(p.phdr(1, 8), 0x1FFFF400).set(p.phdr(1, 12), 0x1FFFF400).bytes, -1,
         "loads code straight into SRAM, which no flash programmer can do"},
        {"phentsize 0", PatchedImage().set(0x2A, 0, 2).bytes, 0,
         "warning: firmware image '%': its program header size (e_phentsize) is 0, not 32"},
        {"phentsize 40", PatchedImage().set(0x2A, 40, 2).bytes, 2,
         "its program headers are 40 bytes each (e_phentsize), not the 32"},
        {"ELF version 0", PatchedImage().set(6, 0, 1).bytes, 2,
         "its ELF identification gives version 0; the only ELF version is 1"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, which is fine because run() returns only after the
        // command has ended.
        const std::string path = temp_file("odd.elf", c.bytes);
        const Result r = run("--seconds 0.1 " + path);
        if (c.code >= 0) {
            EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
        }
        std::string says = c.says;
        if (const auto at = says.find('%'); at != std::string::npos) says.replace(at, 1, path);
        expect_says(r, {says}, c.name);
        EXPECT_EQ(r.err.find("no error"), std::string::npos) << c.name;
    }
}

TEST(CliRanges, OutOfRangeSaysTooLargeOrTooSmallWithTheLimit) {
    ORVEX_NEED_IMAGE();
    // Times are limited to 2^64 - 1 ps, which is 18446744.073709551615 s. At a timescale of 1 s
    // the last whole step that fits is therefore #18446744, and this capture goes one beyond it.
    const std::string far = temp_file("far.vcd",
                                      "$timescale 1 s $end $var wire 1 ! D0 $end "
                                      "$enddefinitions $end #0 0! #18446745 1!\n");
    struct Case {
        std::string args, says;
    };
    // The small values sit on both sides of nothing at all: 0, and 0.0000000000001 s, which is a
    // tenth of the 1 ps minimum. The last two cases are not ranges but options that mean nothing
    // without another one.
    const Case cases[] = {
        {"--seconds 0", "--seconds '0' is too small: at least 1 ps (0.000000000001 s)"},
        {"--seconds 0.0000000000001", "is too small: at least 1 ps"},
        {"--seconds 99999999999",
         "--seconds '99999999999' is too large: at most 18446744.073709551615 s"},
        {"--signal vcd:" + far,
         "time '#18446745' is too large: at most #18446744 at this file's timescale"},
        {"--signal pulses:999999999999999s,1s", "is too large: at most 18446744.073709551615 s"},
        {"--trace-file x.trace", "--trace-file requires --trace-bus"},
        {"--vcd-timescale 10ns", "--vcd-timescale requires --vcd"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args + " " + kImagePath);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        expect_says(r, {c.says}, c.args);
    }
}

}  // namespace
}  // namespace orvex::e2e
