// Output files: written in place or atomically (the old text stays whole until the new one is
// complete, through links too), a FIFO nobody reads refused at once, and outputs that end in
// one file found however they are named.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "orvex/trace/output_file.hpp"
#include "orvex/trace/same_file.hpp"

namespace orvex::trace {
namespace {

namespace fs = std::filesystem;

// A temporary folder for one test, removed with all it holds when the test ends, also after a
// failed assertion.
struct Folder {
    fs::path path;
    Folder() {
        std::string t = (fs::temp_directory_path() / "orvex-output-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so it needs a writable string.
        path = ::mkdtemp(t.data());
    }
    ~Folder() { fs::remove_all(path); }
    std::string file(const std::string& name, const std::string& text) const {
        // The unnamed stream closes at the end of this statement, so the text is in the file
        // before the path is returned.
        std::ofstream(path / name, std::ios::binary) << text;
        return (path / name).string();
    }
};

// A file that cannot be opened reads as empty text.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Goes through each way of ending an output, first by the file's own name and then through a link
// to it: abandoned, destroyed unclosed, and closed. Only the last may change the target.
TEST(OutputFile, AtomicallyTheOldTextStaysWholeUntilTheNewOneIsClosed) {
    const Folder dir;
    const std::string target = dir.file("results.csv", "old\n");
    ::chmod(target.c_str(), 0640);
    const std::string link = (dir.path / "link.csv").string();
    // The link's text is relative and is resolved from the link's own folder, not from where the
    // test runs.
    fs::create_symlink("results.csv", link);
    for (const std::string& path : {target, link}) {
        SCOPED_TRACE(path);
        {
            OutputFile out(path, "out", OutputFile::Replace::Atomically);
            out.stream() << "new\n";
            ASSERT_TRUE(out.flush());
            EXPECT_EQ(slurp(target), "old\n");  // still, while the new text is written
            // The text is going to some other file for now, which is why the target can still be
            // read whole.
            EXPECT_NE(out.written_path(), path);
            out.abandon();  // cut short: nothing changes
        }
        EXPECT_EQ(slurp(target), "old\n");
        {
            OutputFile out(path, "out", OutputFile::Replace::Atomically);
            out.stream() << "new\n";
        }  // destroyed unclosed: the same
        EXPECT_EQ(slurp(target), "old\n");
        OutputFile out(path, "out", OutputFile::Replace::Atomically);
        out.stream() << "new\n";
        ASSERT_TRUE(out.close()) << out.error();
        EXPECT_EQ(slurp(target), "new\n");
        EXPECT_TRUE(fs::is_symlink(link));  // the link still leads to the file
        // The new file must carry the 0640 set above, not the mode a fresh file would get.
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        // Puts the old text back for the round through the link, which expects to find it.
        std::ofstream(target) << "old\n";
    }
    // Nothing is left behind beside them.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++files;
    // Just the target and the link: a temporary file left by any of the six outputs would raise
    // the count.
    EXPECT_EQ(files, 2u);
}

TEST(OutputFile, DevicesAreWrittenInPlaceAndTheirErrorsNamed) {
    // /dev/full fails each write with "no space left", which gives a write error without filling a
    // disk.
    OutputFile full("/dev/full", "--csv '/dev/full'", OutputFile::Replace::Atomically);
    // Although atomic replacement was asked for, the device itself is opened, as a new file put in
    // its place would no longer be the device.
    EXPECT_EQ(full.written_path(), "/dev/full");
    full.stream() << "x";
    EXPECT_FALSE(full.close());
    EXPECT_EQ(full.error(), "--csv '/dev/full': writing failed: No space left on device");
    EXPECT_THROW(OutputFile("/nonexistent/folder/x", "x", OutputFile::Replace::Atomically),
                 OutputError);
}

TEST(OutputFile, AFifoThatNobodyReadsIsRefusedAtOnce) {
    const Folder dir;
    const std::string fifo = (dir.path / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A plain open for writing waits until a reader comes, so the time taken is checked as well as
    // the error.
    const auto start = std::chrono::steady_clock::now();
    try {
        OutputFile out(fifo, "--vcd 'fifo'");
        ADD_FAILURE() << "opened a FIFO with no reader";
    } catch (const OutputError& e) {
        EXPECT_NE(std::string(e.what()).find("a FIFO that no process reads"), std::string::npos)
            << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // With a reader it is an output like any other.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK lets the read end open while there is no writer yet. It must stay open until the
    // output has been written.
    ASSERT_GE(reader, 0);
    OutputFile out(fifo, "--vcd 'fifo'", OutputFile::Replace::Atomically);
    out.stream() << "abc";
    EXPECT_TRUE(out.close());
    char buf[8] = {};
    // The three bytes wait in the pipe after the writer has closed, so one thread can do both ends
    // in turn.
    EXPECT_EQ(::read(reader, buf, sizeof buf), 3);
    ::close(reader);
}

TEST(SameFile, OutputsThatEndInOneFileAreFoundHoweverTheyAreNamed) {
    const Folder dir;
    const std::string a = dir.file("a", "x");
    const std::string link = (dir.path / "b").string();
    fs::create_symlink(a, link);
    const std::string fresh = (dir.path / "new").string();
    // Neither spelling exists as a file, so the two can match only by their folder's inode and the
    // name "new".
    const std::string other_spelling = (dir.path / "." / "new").string();
    struct Case {
        std::vector<NamedFile> in, out;
        bool clash;
    };
    // In order: an output that is an input under a link, one new file spelt twice, an existing
    // file beside a new one, a memory device shared by two outputs, and two cases where both
    // outputs are standard output.
    const Case cases[] = {
        {{{"the image", a}}, {{"--csv", link}}, true},
        {{}, {{"--csv", fresh}, {"--json", other_spelling}}, true},
        {{}, {{"--csv", a}, {"--json", fresh}}, false},
        {{}, {{"--vcd", "/dev/null"}, {"--trace-file", "/dev/null"}}, false},
        {{}, {{"--csv", "-"}, {"--json", "-"}}, true},
        {{}, {{"--summary-json", "/dev/stdout"}, kStandardOutput}, true},
    };
    struct stat out {};
    const bool discarded =  // standard output on /dev/null takes anything
        ::fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode) && major(out.st_rdev) == 1;
    for (const auto& c : cases) {
        // The cases on standard output expect a clash, but on a memory device it has no identity
        // and none can be found, so they are passed over.
        if (discarded && c.out.back().path.empty()) continue;
        if (discarded && c.out.front().path == "-") continue;
        const auto clash = find_clash(c.in, c.out);
        // On a mismatch the message shows the first output and whatever clash was reported, since
        // the cases have no names of their own.
        EXPECT_EQ(clash.has_value(), c.clash) << c.out.front().path << " " << clash.value_or("");
    }
    EXPECT_TRUE(is_standard_output({"--csv", "-"}));
    EXPECT_TRUE(is_standard_output({"--csv", "/dev/stdout"}));
    EXPECT_FALSE(is_standard_output({"--csv", a}));
}

}  // namespace
}  // namespace orvex::trace
