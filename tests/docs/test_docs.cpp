// The documentation says what the tools do now. Every page (README.md, CONTRIBUTING.md,
// docs/**.md) is read as a reader reads it:
//   - a block after `<!-- output of: orvex-sim ARGS -->` is what `orvex-sim ARGS` prints
//     (scripts/docs-help.sh rewrites them);
//   - every option an `orvex-sim` command line in a code block uses is one its --help lists;
//   - a command under a comment that says `exit N` runs as written, from a folder laid out as
//     the repository is, and exits N (the lines before it in the same group exit 0); every
//     `yaml` block is a scenario that passes;
//   - the README's sample run is what the default run prints;
//   - every relative link leads to a file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "orvex/testing/child_process.hpp"
#include "orvex/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

const fs::path kSource = ORVEX_SOURCE_DIR;

struct Page {
    std::string name;  // relative to the source folder
    std::string text;
};

std::vector<Page> pages() {
    std::vector<Page> out;
    for (const char* top : {"README.md", "CONTRIBUTING.md"})
        if (fs::exists(kSource / top)) out.push_back({top, read_file(kSource / top)});
    std::vector<fs::path> docs;
    for (const auto& e : fs::recursive_directory_iterator(kSource / "docs"))
        if (e.is_regular_file() && e.path().extension() == ".md") docs.push_back(e.path());
    std::sort(docs.begin(), docs.end());
    for (const auto& p : docs) out.push_back({fs::relative(p, kSource).string(), read_file(p)});
    return out;
}

struct Block {
    std::string info;    // what follows the opening fence: "", "yaml", ...
    std::string before;  // the line above the opening fence
    std::vector<std::string> lines;
    int line = 0;  // of the opening fence, from 1
};

std::vector<Block> blocks(const std::string& text) {
    std::vector<Block> out;
    std::istringstream in(text);
    std::string line, previous;
    Block* open = nullptr;
    for (int n = 1; std::getline(in, line); ++n) {
        if (open) {
            if (line == "```")
                open = nullptr;
            else
                open->lines.push_back(line);
        } else if (line.rfind("```", 0) == 0) {
            out.push_back({line.substr(3), previous, {}, n});
            open = &out.back();
        }
        previous = line;
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// The words of a command line, as the shell splits them (quotes, no expansions).
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) out.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) out.push_back(word);
    return out;
}

// The command lines of a block: lines joined where they end in a backslash; a leading "$ "
// prompt dropped.
std::vector<std::string> commands(const Block& b) {
    std::vector<std::string> out;
    std::string pending;
    for (std::string line : b.lines) {
        if (pending.empty() && line.rfind("$ ", 0) == 0) line.erase(0, 2);
        const bool continued = !line.empty() && line.back() == '\\';
        if (continued) line.pop_back();
        pending += line;
        if (!continued) {
            out.push_back(pending);
            pending.clear();
        }
    }
    return out;
}

constexpr const char* kSimPath = "build/host/orvex-sim";

std::string help_of(const std::string& subcommand) {
    return testing_support::run_command(std::string(ORVEX_SIM) +
                                        (subcommand.empty() ? "" : " " + subcommand) + " --help");
}

TEST(DocsHelp, EveryOutputBlockIsWhatTheCommandPrintsNow) {
    const std::regex marker(R"(^<!-- output of: orvex-sim(.*) -->$)");
    std::set<std::string> shown;
    for (const Page& page : pages()) {
        for (const Block& b : blocks(page.text)) {
            std::smatch m;
            if (!std::regex_match(b.before, m, marker)) continue;
            SCOPED_TRACE(page.name + ":" + std::to_string(b.line));
            shown.insert(m[1]);
            std::string now = testing_support::run_command(std::string(ORVEX_SIM) + m[1].str());
            if (!now.empty() && now.back() != '\n') now += '\n';
            const std::string page_shows = joined(b.lines);
            if (page_shows == now) continue;
            // The first line that differs, rather than two whole screens.
            std::istringstream a(page_shows), c(now);
            std::string shows, prints;
            int n = 1;
            while (std::getline(a, shows) && std::getline(c, prints) && shows == prints) ++n;
            ADD_FAILURE() << "the page shows another output than `orvex-sim" << m[1]
                          << "` gives now, from line " << n
                          << " of the block:\n  page:    " << shows << "\n  command: " << prints
                          << "\nrun scripts/docs-help.sh to bring the page up to date";
        }
    }
    // The pages that must show the options in full.
    for (const char* args : {" --help", " sweep --help", " sweep-merge --help"})
        EXPECT_TRUE(shown.count(args)) << "no page shows `orvex-sim" << args << "`";
}

// The subcommands `orvex-sim --help` lists ("  orvex-sim NAME ...").
std::set<std::string> subcommands() {
    std::set<std::string> out;
    const std::string help = help_of("");
    const std::regex line(R"(\n  orvex-sim ([a-z][-a-z]*) )");
    for (std::sregex_iterator it(help.begin(), help.end(), line), end; it != end; ++it)
        out.insert((*it)[1]);
    return out;
}

TEST(DocsHelp, EveryOptionInAnExampleIsOneTheCommandHas) {
    const std::set<std::string> subs = subcommands();
    EXPECT_TRUE(subs.count("sweep") && subs.count("sweep-merge"));
    std::map<std::string, std::string> helps;  // subcommand -> its --help
    int checked = 0;
    for (const Page& page : pages()) {
        for (const Block& b : blocks(page.text)) {
            for (const std::string& command : commands(b)) {
                const auto w = words(command);
                if (w.empty() || w[0] != kSimPath) continue;
                SCOPED_TRACE(page.name + ":" + std::to_string(b.line) + ": " + command);
                std::string sub;
                if (w.size() > 1 && subs.count(w[1])) sub = w[1];
                if (!helps.count(sub)) helps[sub] = help_of(sub);
                for (const std::string& word : w) {
                    if (word.rfind("--", 0) != 0) continue;
                    const std::string option = word.substr(0, word.find('='));
                    // As --help lists it: followed by a space, a '{' or the line's end.
                    const std::regex listed("(^|[ ,])" + option + "([ {]|$)",
                                            std::regex::multiline);
                    EXPECT_TRUE(std::regex_search(helps[sub], listed))
                        << option << " is not an option of orvex-sim" << (sub.empty() ? "" : " ")
                        << sub;
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 30);
}

TEST(DocsHelp, EveryRelativeLinkLeadsToAFile) {
    const std::regex link(R"(\]\(([^)#: ]+)(#[^)]*)?\))");
    int links = 0;
    for (const Page& page : pages()) {
        const fs::path from = (kSource / page.name).parent_path();
        for (std::sregex_iterator it(page.text.begin(), page.text.end(), link), end; it != end;
             ++it) {
            EXPECT_TRUE(fs::exists(from / (*it)[1].str()))
                << page.name << " links to " << (*it)[1] << ", which is not there";
            ++links;
        }
    }
    EXPECT_GT(links, 20);
}

// A folder laid out as the repository is, for commands written as run from its top:
// build/host/orvex-sim, build/firmware and scenarios/ are the ones under test.
class Checkout {
public:
    Checkout() {
        fs::create_directories(dir_ / "build/host");
        fs::create_symlink(ORVEX_SIM, dir_ / kSimPath);
        fs::create_directory_symlink(ORVEX_FIRMWARE_DIR, dir_ / "build/firmware");
        fs::create_directory_symlink(kSource / "scenarios", dir_ / "scenarios");
    }
    const fs::path& path() const { return dir_.path(); }
    testing_support::CommandResult run(const std::string& command) const {
        return testing_support::run_in(dir_.path(),
                                       "cd '" + dir_.path().string() + "' && " + command);
    }

private:
    testing_support::TempDir dir_{"docs"};
};

TEST(DocsExamples, CommandsWithAnExitStatusRunAsWritten) {
    SKIP_WITHOUT_IMAGE();
    const std::regex exit_note(R"(^#.*\bexit (\d+))");
    int examples = 0;
    for (const Page& page : pages()) {
        for (const Block& b : blocks(page.text)) {
            if (!b.info.empty() && b.info != "sh") continue;
            // Groups: a comment line, then the commands up to the next comment.
            std::vector<std::vector<std::string>> groups;
            std::vector<int> wanted;
            for (const std::string& command : commands(b)) {
                std::smatch m;
                if (command.rfind("#", 0) == 0) {
                    groups.emplace_back();
                    wanted.push_back(std::regex_search(command, m, exit_note) ? std::stoi(m[1])
                                                                              : -1);
                } else if (!groups.empty() && wanted.back() >= 0 && !command.empty()) {
                    groups.back().push_back(command);
                }
            }
            for (std::size_t g = 0; g < groups.size(); ++g) {
                if (wanted[g] < 0 || groups[g].empty()) continue;
                const Checkout checkout;
                for (std::size_t i = 0; i < groups[g].size(); ++i) {
                    const std::string& command = groups[g][i];
                    SCOPED_TRACE(page.name + ":" + std::to_string(b.line) + ": " + command);
                    const auto r = checkout.run(command);
                    const int expected = i + 1 == groups[g].size() ? wanted[g] : 0;
                    EXPECT_EQ(r.code, expected) << r.err.substr(0, 4000);
                    if (r.code != expected) break;
                }
                ++examples;
            }
        }
    }
    EXPECT_GE(examples, 8);
}

TEST(DocsExamples, EveryYamlBlockIsAScenarioThatPasses) {
    SKIP_WITHOUT_IMAGE();
    int scenarios = 0;
    for (const Page& page : pages()) {
        for (const Block& b : blocks(page.text)) {
            if (b.info != "yaml") continue;
            SCOPED_TRACE(page.name + ":" + std::to_string(b.line));
            const Checkout checkout;
            std::ofstream(checkout.path() / "example.yaml") << joined(b.lines);
            const auto r = checkout.run(std::string(kSimPath) +
                                        " --scenario example.yaml build/firmware/pulsemeter.elf");
            EXPECT_EQ(r.code, 0) << joined(b.lines) << r.err;
            ++scenarios;
        }
    }
    EXPECT_GE(scenarios, 1);
}

// The console as a terminal shows it, without the form feeds, the carriage returns and the
// spaces at the ends of lines; the summary's wall time and speed, which vary, as "W".
std::string as_shown(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\f' || c == '\r'; }),
            s.end());
    static const std::regex trailing(" +\n"), wall(R"(in [0-9.]+ s wall \([0-9.]+x real time\))");
    return std::regex_replace(std::regex_replace(s, trailing, "\n"), wall, "in W");
}

TEST(DocsExamples, TheReadmesSampleRunIsWhatTheDefaultRunPrints) {
    SKIP_WITHOUT_IMAGE();
    const Page readme = pages().front();
    ASSERT_EQ(readme.name, "README.md");
    const auto all = blocks(readme.text);
    const auto sample = std::find_if(all.begin(), all.end(), [](const Block& b) {
        return b.before == "<!-- sample run: make run -->";
    });
    ASSERT_NE(sample, all.end()) << "README.md has no sample run";
    const Checkout checkout;
    // What `make run` runs.
    const auto r = checkout.run(std::string(kSimPath) + " build/firmware/pulsemeter.elf");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(as_shown(joined(sample->lines)), as_shown(r.out + r.err));
}

}  // namespace
