// The bash completion (packaging/orvex-sim.bash) as bash runs it: the script sourced, the
// words of a command line in COMP_WORDS split as bash splits them (at ':' and '=' too), the
// function called, COMPREPLY read back. Options and subcommands come from the built
// orvex-sim's --help, so a new option is completed without touching the script.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvex/testing/child_process.hpp"
#include "orvex/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kScript = std::string(ORVEX_SOURCE_DIR) + "/packaging/orvex-sim.bash";

// Wraps a string in single quotes so that a shell reads it back unchanged. A quote inside closes
// the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'. An empty string becomes
// '', which is still a word.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// COMPREPLY for the command line `words` (words[0] is replaced by the built orvex-sim) with
// the cursor in word `cword`, run in `dir`.
std::vector<std::string> complete(const fs::path& dir, std::vector<std::string> words, int cword) {
    words[0] = ORVEX_SIM;
    std::string array;
    // The quoting keeps an empty last word as an array element of its own, which is how a cursor
    // after a space is represented; unquoted, it would vanish and COMP_CWORD would point past the
    // end.
    for (const auto& w : words) array += quoted(w) + " ";
    // The steps are joined with &&, so if any of them fails, including the completion function
    // itself, nothing is printed and the reply reads as empty.
    const std::string script = "cd " + quoted(dir.string()) + " && source " + quoted(kScript) +
                               " && COMP_WORDS=(" + array +
                               ") && COMP_CWORD=" + std::to_string(cword) +
                               " && _orvex_sim && printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The script already holds quoted words; quoting it once more as a whole passes it to bash -c
    // as a single argument.
    std::istringstream out(testing_support::run_command("bash -c " + quoted(script)));
    std::vector<std::string> reply;
    // With an empty COMPREPLY, printf still prints one blank line. Dropping blank lines turns that
    // into an empty vector, which the cases expecting {} compare against.
    for (std::string line; std::getline(out, line);)
        if (!line.empty()) reply.push_back(line);
    // Candidates are compared as a sorted list, so their order in COMPREPLY is irrelevant, but a
    // duplicate still makes a case fail.
    std::sort(reply.begin(), reply.end());
    return reply;
}

struct Case {
    const char* what;
    std::vector<std::string> words;  // as bash splits them; the last is the one completed
    std::vector<std::string> reply;  // exactly, sorted
};

// GoogleTest builds a new fixture for each test, so each one completes against its own directory,
// filled with the same names.
class Completion : public ::testing::Test {
protected:
    void SetUp() override {
        // The extensions differ so that each filter has something to accept and something to
        // reject; notes.txt should appear only where any file will do. The files are empty because
        // only their names matter.
        for (const char* f : {"fw.elf", "fw.hex", "fw.bin", "notes.txt", "run.vcd", "step.yaml",
                              "shard1.csv", "shard2.csv", "run.info"})
            std::ofstream(dir_ / f) << "";
        fs::create_directory(dir_ / "images");
    }
    // The cursor is put in the last word: for orvex-sim, --signal, vcd, ":" the index is 3, the
    // colon itself.
    void check(const Case& c) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(complete(dir_.path(), c.words, static_cast<int>(c.words.size()) - 1), c.reply);
    }
    testing_support::TempDir dir_{"completion"};
};

TEST_F(Completion, OptionsComeFromTheCommandsHelp) {
    const auto main_options = complete(dir_.path(), {"orvex-sim", "--"}, 1);
    const auto help = testing_support::run_command(std::string(ORVEX_SIM) + " --help");
    // Every option --help lists, and nothing else.
    std::size_t listed = 0;
    // An option counts when its line starts with exactly two spaces and a dash, so deeper-indented
    // text is not counted. Searching on from at + 1 steps past the newline just matched.
    for (std::size_t at = help.find("\n  -"); at != std::string::npos;
         at = help.find("\n  -", at + 1))
        ++listed;
    EXPECT_EQ(main_options.size(), listed);
    for (const char* o : {"--signal", "--seconds", "--gdb", "--trace-bus", "--scenario", "--help",
                          "--version", "--no-skip"})
        EXPECT_NE(std::find(main_options.begin(), main_options.end(), o), main_options.end()) << o;

    const Case cases[] = {
        {"a prefix", {"orvex-sim", "--gdb"}, {"--gdb", "--gdb-exit-on-detach", "--gdb-wait"}},
        {"the sweep's own", {"orvex-sim", "sweep", "--sh"}, {"--shard"}},
        {"not the plain run's in the sweep", {"orvex-sim", "sweep", "--gdb"}, {}},
        {"sweep-merge's", {"orvex-sim", "sweep-merge", "--c"}, {"--csv"}},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Completion, SubcommandsAndImages) {
    // Option values must not be mistaken for the image: in the sweep case 50 belongs to --duty, so
    // fw.e is still completed as the image.
    const Case cases[] = {
        {"first word: subcommands and images",
         {"orvex-sim", ""},
         {"coverage-merge", "fw.bin", "fw.elf", "fw.hex", "images/", "sweep", "sweep-merge"}},
        {"a subcommand's prefix", {"orvex-sim", "sw"}, {"sweep", "sweep-merge"}},
        {"an image after options",
         {"orvex-sim", "--no-skip", "fw"},
         {"fw.bin", "fw.elf", "fw.hex"}},
        {"after a flag that takes no value",
         {"orvex-sim", "--realtime", "f"},
         {"fw.bin", "fw.elf", "fw.hex"}},
        {"the sweep's image", {"orvex-sim", "sweep", "--duty", "50", "fw.e"}, {"fw.elf"}},
        {"sweep-merge takes CSVs",
         {"orvex-sim", "sweep-merge", ""},
         {"images/", "shard1.csv", "shard2.csv"}},
        {"coverage-merge takes tracefiles",
         {"orvex-sim", "coverage-merge", ""},
         {"images/", "run.info"}},
        {"no subcommand after the first word", {"orvex-sim", "fw.elf", "sw"}, {}},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Completion, OptionValues) {
    // A reply replaces the whole word under the cursor, so in comma lists it repeats what was
    // already typed: "PWT,R" gives "PWT,RTC", and "1kHz,d" gives "1kHz,duty=".
    const Case cases[] = {
        {"--signal forms",
         {"orvex-sim", "--signal", ""},
         {"high", "low", "none", "pulses:", "square:", "vcd:"}},
        {"--signal prefix", {"orvex-sim", "--signal", "s"}, {"square:"}},
        // bash splits vcd:ru into vcd, :, ru; the reply replaces what follows the colon.
        {"--signal vcd: file", {"orvex-sim", "--signal", "vcd", ":", "ru"}, {"run.vcd"}},
        {"--signal vcd: right after the colon",
         {"orvex-sim", "--signal", "vcd", ":"},
         {"images/", "run.vcd"}},
        {"--signal square: a frequency is typed",
         {"orvex-sim", "--signal", "square", ":", "1"},
         {}},
        {"--signal square: its parameters",
         {"orvex-sim", "--signal", "square", ":", "1kHz,d"},
         {"1kHz,duty="}},
        {"--signal=form", {"orvex-sim", "--signal", "=", "pu"}, {"pulses:"}},
        {"--vcd-timescale", {"orvex-sim", "--vcd", "run.vcd", "--vcd-timescale", "1n"}, {"1ns"}},
        {"--trace-bus=LIST", {"orvex-sim", "--trace-bus", "=", "PWT,R"}, {"PWT,RTC"}},
        {"--trace-bus=all", {"orvex-sim", "--trace-bus", "=", "a"}, {"all-accesses"}},
        {"--serial", {"orvex-sim", "--serial", ""}, {"tcp:"}},
        {"--scenario: YAML files", {"orvex-sim", "--scenario", ""}, {"images/", "step.yaml"}},
        {"an output: any file", {"orvex-sim", "--serial-out", "n"}, {"notes.txt"}},
        {"the sweep's --plot", {"orvex-sim", "sweep", "--plot", "note"}, {"notes.txt"}},
        {"a free value: nothing", {"orvex-sim", "--seconds", ""}, {}},
        {"a free value of the sweep", {"orvex-sim", "sweep", "--freq", ""}, {}},
    };
    for (const Case& c : cases) check(c);
}

}  // namespace
