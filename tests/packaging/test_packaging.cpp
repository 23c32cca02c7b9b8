// orvex-sim installed as a user installs it: `cmake --install` into a prefix of the test's
// own, and the Debian package CPack builds, unpacked into a scratch root and checked with
// dpkg-deb and lintian. Either way the installed program runs the firmware image, `man
// orvex-sim` shows the page with its subcommands, exit status and examples, and bash finds the
// completion where bash-completion looks for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "orvex/testing/child_process.hpp"
#include "orvex/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::run_command;

const std::string kBuild = ORVEX_BINARY_DIR;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// What an installed tree under `prefix` must hold and do.
void check_installed(const fs::path& prefix) {
    for (const char* f :
         {"bin/orvex-sim", "share/man/man1/orvex-sim.1.gz",
          "share/bash-completion/completions/orvex-sim", "share/orvex-sim/plot_sweep.py",
          "share/doc/orvex-sim/README.md", "share/doc/orvex-sim/docs/running.md"})
        EXPECT_TRUE(fs::is_regular_file(prefix / f)) << f << " is not installed under " << prefix;

    // The program runs the image, with nothing of the build tree.
    const std::string console =
        run_command("cd / && " + q(prefix / "bin/orvex-sim") + " --seconds 6 " +
                    testing_support::kFirmwareElf + " 2>/dev/null");
    EXPECT_NE(console.find("Received: 125.0 Hz , Period: 8 ms"), std::string::npos) << console;

    // man finds the page in the prefix, with the sections made from every --help.
    const std::string page =
        run_command("MANPATH=" + q(prefix / "share/man") + " MANWIDTH=100 man -P cat orvex-sim");
    for (const char* s :
         {"orvex-sim - the simulated Orvex board", "SYNOPSIS", "OPTIONS", "--signal", "SUBCOMMANDS",
          "orvex-sim sweep", "--freq", "--shard", "orvex-sim sweep-merge", "EXIT STATUS", "SIGTERM",
          "EXAMPLES", "gdb-multiarch"})
        EXPECT_NE(page.find(s), std::string::npos) << s << " is not on the page:\n" << page;
    // Every subcommand --help lists has its subsection.
    const std::string help = run_command(q(prefix / "bin/orvex-sim") + " --help");
    const std::regex listed(R"(\n  orvex-sim ([a-z][-a-z]*) )");
    int subs = 0;
    for (std::sregex_iterator it(help.begin(), help.end(), listed), end; it != end; ++it, ++subs)
        EXPECT_NE(page.find("\n   orvex-sim " + (*it)[1].str() + "\n"), std::string::npos)
            << (*it)[1] << " has no subsection:\n"
            << page;
    EXPECT_GE(subs, 2);
    // The help's own summary of the subcommands and exit codes gives way to those sections.
    EXPECT_EQ(page.find("Exit status: 0"), std::string::npos) << page;

    // bash-completion loads completions by the command's name from this folder.
    const std::string completion = run_command(
        "bash -c 'source " + (prefix / "share/bash-completion/completions/orvex-sim").string() +
        " && complete -p orvex-sim'");
    EXPECT_NE(completion.find("-F _orvex_sim orvex-sim"), std::string::npos) << completion;
}

TEST(Install, PutsEachFileInItsPlaceAndTheProgramRuns) {
    SKIP_WITHOUT_IMAGE();
    const testing_support::TempDir dir("install");
    const auto r = testing_support::run_in(
        dir.path(), "cmake --install " + kBuild + " --prefix " + q(dir / "prefix"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    check_installed(dir / "prefix");
}

TEST(Package, IsADebianPackageThatInstallsAndRuns) {
    SKIP_WITHOUT_IMAGE();
    const testing_support::TempDir dir("package");
    const auto r = testing_support::run_in(
        dir.path(), "cpack -G DEB --config " + kBuild + "/CPackConfig.cmake -B " + q(dir / "out"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    fs::path deb;
    for (const auto& e : fs::directory_iterator(dir / "out"))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty()) << "no .deb in " << (dir / "out") << ":\n" << r.out;

    const std::string contents = run_command("dpkg-deb --contents " + q(deb));
    for (const char* f : {"./usr/bin/orvex-sim", "./usr/share/man/man1/orvex-sim.1.gz",
                          "./usr/share/bash-completion/completions/orvex-sim"})
        EXPECT_NE(contents.find(f), std::string::npos) << f << "\n" << contents;

    // Its dependencies are read from what the program links (dpkg-shlibdeps), with versions.
    const std::string depends = run_command("dpkg-deb --field " + q(deb) + " Depends");
    for (const char* lib :
         {"libc6 (>=", "libstdc++6 (>=", "libelf1 (>=", "libdw1 (>=", "libyaml-cpp"})
        EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing in: " << depends;

    // Installed into a scratch root, as dpkg unpacks it.
    const fs::path root = dir / "root";
    ASSERT_EQ(
        testing_support::run_in(dir.path(), "dpkg-deb --extract " + q(deb) + " " + q(root)).code,
        0);
    check_installed(root / "usr");

    // lintian, where it is installed: no error or warning beyond the fields this project has
    // not chosen yet (a licence for the copyright file, a maintainer's address).
    if (run_command("command -v lintian").empty()) GTEST_SKIP() << "lintian is not installed";
    const std::string report = run_command("lintian --tag-display-limit 0 " + q(deb));
    const std::regex tag(R"(^([EW]): orvex-sim[^:]*: (\S+))", std::regex::multiline);
    const std::set<std::string> undecided = {"no-copyright-file", "bogus-mail-host",
                                             "bogus-mail-host-in-debian-changelog"};
    for (std::sregex_iterator it(report.begin(), report.end(), tag), end; it != end; ++it)
        EXPECT_TRUE(undecided.count((*it)[2])) << (*it)[0] << "\n" << report;
}

}  // namespace
