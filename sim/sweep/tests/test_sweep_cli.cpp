// orvex-sim sweep and sweep-merge as a user runs them: rows the same as plain runs of the same
// inputs, the same CSV whatever the parallelism, shards that together are the sweep, the
// refused grids, and the plot.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "orvex/sweep/plot.hpp"
#include "orvex/sweep/row.hpp"
#include "orvex/sweep/table.hpp"
#include "orvex/testing/child_process.hpp"
#include "orvex/testing/temp_dir.hpp"

namespace orvex::sweep {
namespace {

// The firmware is built separately from the tests, so the file may be absent; the tests that need
// it begin with NEED_IMAGE.
const std::string kImage = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test's
// body: inside a helper it would leave only the helper. The do/while makes it one statement that
// takes a semicolon.
#define NEED_IMAGE()                                                                      \
    do {                                                                                  \
        if (!std::filesystem::exists(kImage))                                             \
            GTEST_SKIP() << "no firmware image at " << kImage << "; run 'make firmware'"; \
    } while (0)

using Result = testing_support::CommandResult;
std::string slurp(const std::string& path) { return testing_support::read_file(path); }

// Inside single quotes the shell treats no character specially except the quote itself, which is
// written by closing, escaping and reopening: a'b becomes 'a'\''b'. An empty string becomes '' and
// so still arrives as an argument, which the empty --freq-list case relies on.
std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q.append("'");
}

// orvex-sim with these arguments; stdout and stderr go through files in `dir`.
Result orvex_sim(const testing_support::TempDir& dir, const std::vector<std::string>& args) {
    std::string cmd = ORVEX_SIM_PATH;
    for (const auto& a : args) cmd.append(" ").append(shell_quoted(a));
    return testing_support::run_in(dir.path(), cmd);
}

// The newline at the end of a file adds no empty element, so a CSV of n rows gives n + 1 lines,
// the header at 0 and input i of a whole sweep at i + 1.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The grid of the equivalence test: an overflow (0.5 Hz), plain readings, and high phases of
// 5 us and 3 us, shorter than the 6.4 us count.
const std::vector<std::string> kGrid = {
    "--freq-list",   "0.5Hz,125Hz,1kHz",       "--duty",    "50,0.5",
    "--pulses-list", "640us,1280us;3us,997us", "--seconds", "10.2"};

// Runs the grid once as a sweep and then each input by itself, makes a row from the plain run's
// console and compares it with the sweep's line as text. A sweep may therefore not change what a
// single run would have printed.
TEST(Sweep, RowsAreThoseOfSeparatePlainRunsOfTheSameInputs) {
    NEED_IMAGE();
    const testing_support::TempDir dir("sweep");
    for (const bool jitter : {false, true}) {
        SCOPED_TRACE(jitter ? "jitter" : "no jitter");
        std::vector<std::string> args = {"sweep"};
        args.insert(args.end(), kGrid.begin(), kGrid.end());
        // The same grid as in args, built in this process to learn its inputs and their order. The
        // two must be changed together, or the line count and the rows stop matching.
        GridOptions o;
        o.freq_list = "0.5Hz,125Hz,1kHz";
        o.duty = "50,0.5";
        o.pulses = {"640us,1280us;3us,997us"};
        if (jitter) {
            // The jitter is too large for the 0.5 % duty; a grid of its own.
            args = {"sweep", "--freq-list", "0.5Hz,200Hz", "--duty",    "30",  "--jitter",
                    "2",     "--seed",      "9",           "--seconds", "10.2"};
            // Starts from fresh options, so that the pulses of the first grid do not remain in the
            // jittered one.
            o = GridOptions();
            o.freq_list = "0.5Hz,200Hz";
            o.duty = "30";
            o.jitter = "2";
            o.seed = "9";
        }
        const std::string csv = (dir / "sweep.csv").string();
        args.insert(args.end(), {"--csv", csv, kImage});
        const Result r = orvex_sim(dir, args);
        ASSERT_EQ(r.code, 0) << r.err;
        const auto sweep_lines = lines(slurp(csv));
        const Grid grid = make_grid(o);
        ASSERT_EQ(sweep_lines.size(), grid.inputs.size() + 1);
        for (const Input& in : grid.inputs) {
            SCOPED_TRACE(in.signal);
            // The signal text is all the plain run learns about the input, so with jitter it has
            // to carry the amount and the seed as well for the rows to agree.
            const Result plain =
                orvex_sim(dir, {"--signal", in.signal, "--seconds", "10.2", kImage});
            ASSERT_EQ(plain.code, 0) << plain.err;
            std::smatch m;
            // The console on standard output does not give the number of resets; it is taken from
            // the simulator's own message on standard error, because the row has a column for it.
            ASSERT_TRUE(std::regex_search(plain.err, m, std::regex("(\\d+) watchdog resets")))
                << plain.err;
            RunOutcome run;
            run.console = plain.out;
            run.pwt_counts_per_s = 156250;  // 20 MHz / 2^7, as the board model has it
            run.watchdog_resets = static_cast<unsigned>(std::stoul(m[1]));
            std::ostringstream expected;
            Row row = make_row(in, grid.inputs.size(), 10.2, run);
            std::istringstream sweep_csv(slurp(csv));
            // A plain run knows of no grid, so the origin is copied from the sweep's first row.
            // This test thus says nothing about whether the origin is right.
            row.from = read_csv(sweep_csv, csv).front().from;
            write_csv(expected, {row});
            // Both sides skip a header: the sweep's line is at index + 1, and the expected CSV has
            // its one row at 1.
            EXPECT_EQ(sweep_lines.at(in.index + 1), lines(expected.str()).at(1));
        }
        if (!jitter) {
            // The inputs do what they are there for.
            EXPECT_NE(sweep_lines[1].find(",ok,5,1,,,,,"), std::string::npos)
                << sweep_lines[1];  // overflow
            // The period is 1 ms, about 156 counts, and 156250 / 156 gives 1001.6 Hz. A 5 us high
            // phase has latched 1 count here and leaves 155 for the low one; the 3 us phase below
            // latched 0 and leaves 156.
            EXPECT_NE(sweep_lines[6].find(",0,1001.6,0,1,155,"), std::string::npos)
                << sweep_lines[6];  // 5 us high
            EXPECT_NE(sweep_lines[8].find(",0,1001.6,0,0,156,"), std::string::npos)
                << sweep_lines[8];  // 3 us high
        }
    }
}

// A small grid that is quick to run.
std::vector<std::string> small_sweep(std::vector<std::string> more) {
    // Seven frequencies at two duties and one pulse pair make 15 inputs, hence the 16 lines and
    // the "15 inputs" expected by the test below.
    std::vector<std::string> args = {"sweep",         "--freq",  "0.8Hz:400Hz:7", "--duty", "20,50",
                                     "--pulses-list", "1ms,3ms", "--seconds",     "5.3"};
    args.insert(args.end(), more.begin(), more.end());
    // The image goes last, after the options a caller adds.
    args.push_back(kImage);
    return args;
}

// The CSV of a run with one job is the reference; five jobs, and three shards joined again, must
// reproduce it byte for byte. Rows must therefore come out in index order, whichever run finishes
// first.
TEST(Sweep, ParallelRunsShardsAndTheirMergeGiveTheSameCsv) {
    NEED_IMAGE();
    const testing_support::TempDir dir("sweep");
    const std::string one = (dir / "jobs1.csv").string(), many = (dir / "jobs5.csv").string();
    const Result r1 = orvex_sim(
        dir, small_sweep({"--jobs", "1", "--csv", one, "--json", (dir / "1.json").string()}));
    ASSERT_EQ(r1.code, 0) << r1.err;
    const Result r5 = orvex_sim(
        dir, small_sweep({"--jobs", "5", "--csv", many, "--json", (dir / "5.json").string()}));
    ASSERT_EQ(r5.code, 0) << r5.err;
    const std::string whole = slurp(one);
    EXPECT_EQ(lines(whole).size(), 16u);
    EXPECT_EQ(slurp(many), whole);
    // The JSON and the summary must match as well, so neither may show the number of jobs or the
    // time the sweep took.
    EXPECT_EQ(slurp((dir / "5.json").string()), slurp((dir / "1.json").string()));
    EXPECT_EQ(r5.out, r1.out);  // the summary

    // Three shards: their rows, in index order, are the whole sweep's, row for row.
    std::vector<std::string> shard_files;
    std::vector<std::string> union_rows;
    for (int k = 1; k <= 3; ++k) {
        shard_files.push_back((dir / ("shard" + std::to_string(k) + ".csv")).string());
        const Result r = orvex_sim(
            dir, small_sweep({"--shard", std::to_string(k) + "/3", "--csv", shard_files.back()}));
        ASSERT_EQ(r.code, 0) << r.err;
        const auto l = lines(slurp(shard_files.back()));
        // Each shard repeats the full header, which is skipped when the rows are collected.
        EXPECT_EQ(l.front(), lines(whole).front());
        union_rows.insert(union_rows.end(), l.begin() + 1, l.end());
    }
    // stoul stops at the first comma, so this compares the index column as a number. Compared as
    // text, row 10 would come before row 2.
    std::sort(union_rows.begin(), union_rows.end(), [](const std::string& a, const std::string& b) {
        return std::stoul(a) < std::stoul(b);
    });
    const auto want = lines(whole);
    ASSERT_EQ(union_rows.size(), want.size() - 1);
    for (std::size_t i = 0; i < union_rows.size(); ++i) EXPECT_EQ(union_rows[i], want[i + 1]);

    // sweep-merge joins them into the same file, and refuses an incomplete or doubled set.
    const std::string merged = (dir / "merged.csv").string();
    // The shards are given as third, first, second, so the merge has to order the rows itself.
    const Result m = orvex_sim(
        dir, {"sweep-merge", "--csv", merged, shard_files[2], shard_files[0], shard_files[1]});
    ASSERT_EQ(m.code, 0) << m.err;
    EXPECT_EQ(slurp(merged), whole);
    EXPECT_NE(m.out.find("15 inputs of 5.3 s: merged from 3 files"), std::string::npos) << m.out;
    struct Case {
        std::vector<std::string> files;
        const char* says;
    };
    const std::string other = (dir / "other.csv").string();
    // A good sweep of the same length but another grid. It must succeed here, so that the merge
    // refuses it for where it comes from and not because the file is broken.
    ASSERT_EQ(orvex_sim(dir, {"sweep", "--freq-list", "125Hz", "--seconds", "5.3", "--csv", other,
                              kImage})
                  .code,
              0);
    // Shards take the inputs in turn: shard 2 of 3 holds 1, 4, 7, 10 and 13, which are the five
    // missing when it is left out. The doubled set is complete, so only the repetition can be the
    // reason.
    const Case bad[] = {
        {{shard_files[0], shard_files[2]},
         "5 of the grid's 15 inputs are missing (1, 4, 7, 10, 13)"},
        {{shard_files[0], shard_files[1], shard_files[0], shard_files[2]}, "is in both"},
        {{shard_files[0], shard_files[1], shard_files[2], other}, "comes from another sweep"},
        {{(dir / "nonexistent.csv").string()}, "cannot open"},
        {{dir.write("foreign.csv", "a,b\n1,2\n")},
         "foreign.csv line 1: not the header of a sweep's CSV"},
    };
    for (const auto& c : bad) {
        std::vector<std::string> args = {"sweep-merge"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const Result r = orvex_sim(dir, args);
        EXPECT_EQ(r.code, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << " in: " << r.err;
    }
}

// A refused command line is exit 2 with the reason on standard error. Most cases expect several
// fragments, or one that quotes the offending value, so that a refusal for some other reason does
// not pass.
TEST(Sweep, BadGridsExitTwoWithWhatIsWrong) {
    NEED_IMAGE();
    const testing_support::TempDir dir("sweep");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;
    };
    // The cases leave out --seconds, and some name no frequency at all, such as --duty '0'. What
    // is expected is still the complaint about the bad value, not one about what is absent.
    const Case cases[] = {
        {{"--freq", "10Hz:10Hz:5"}, {"--freq '10Hz:10Hz:5'", "the range is empty"}},
        {{"--freq", "1kHz:10Hz:5"}, {"TO (10Hz) is below FROM (1kHz)"}},
        {{"--freq", "1Hz:1kHz:0"}, {"N = 0"}},
        {{"--freq", "1Hz:1kHz"}, {"expected FROM:TO:N"}},
        {{"--freq", "1Hz:1kHz:1"}, {"one frequency cannot span a range"}},
        {{"--freq-list", ""}, {"--freq-list: the value is empty"}},
        {{"--freq-list", "1Hz,,2Hz"}, {"--freq-list '1Hz,,2Hz'", "item 2 is empty"}},
        {{"--freq-list", "1Hz,5"}, {"needs a unit"}},
        {{"--duty", "0"}, {"--duty '0'", "strictly between 0 and 100"}},
        {{"--duty", "50,100"}, {"'100' is no duty cycle"}},
        {{"--duty", "-5"}, {"'-5' is no duty cycle"}},
        {{"--freq-list", "30MHz"}, {"30MHz is above the 20 MHz bus clock"}},
        {{"--freq", "1kHz:25MHz:4"}, {"25MHz is above the 20 MHz bus clock"}},
        {{"--pulses-list", "10ns,20ns"}, {"faster than the 20 MHz bus clock"}},
        {{"--pulses-list", "4ms"}, {"is not one HIGH,LOW pair"}},
        {{"--pulses-list", "4ms,4ms", "--duty", "50"}, {"--duty '50' without --freq"}},
        {{"--shard", "0/4"}, {"--shard '0/4'", "K is out of range", "1 to 4"}},
        {{"--shard", "5/4"}, {"K is out of range"}},
        {{"--shard", "1/0"}, {"N must be 1 or more"}},
        {{"--shard", "2"}, {"expected K/N"}},
        {{"--freq-list", "1kHz", "--duty", "1", "--jitter", "1"}, {"use jitter=0.499 or less"}},
        {{"--seed", "3"}, {"without --jitter"}},
        {{"--seconds", "0"}, {"--seconds '0'"}},
        {{"--plot", "out.pdf"}, {".svg or .png"}},
        {{"--csv", "/nonexistent/dir/x.csv"},
         {"--csv '/nonexistent/dir/x.csv': cannot open it for writing"}},
        {{"--jobs", "0"}, {"--jobs"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"sweep"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(kImage);
        const Result r = orvex_sim(dir, args);
        EXPECT_EQ(r.code, 2) << c.args.front() << " " << c.args.back() << "\n" << r.err;
        for (const auto& s : c.says)
            EXPECT_NE(r.err.find(s), std::string::npos) << s << " in: " << r.err;
        // Nothing may reach standard output, where a reader in a pipe would take it for a summary
        // or a CSV.
        EXPECT_EQ(r.out, "") << c.args.front();
    }
    // Separate from the table because the loop above appends the real image to each command.
    const Result no_image = orvex_sim(dir, {"sweep", "--freq-list", "1kHz", "/nonexistent/fw.elf"});
    EXPECT_EQ(no_image.code, 2);
    EXPECT_NE(no_image.err.find("/nonexistent/fw.elf"), std::string::npos) << no_image.err;
}

// Both inputs run the same damaged image, so both must fail, yet the sweep goes on to the end,
// writes a row for each and only then reports exit 3.
TEST(Sweep, ARunThatLocksUpIsARowThatSaysSoAndExitThree) {
    NEED_IMAGE();
    const testing_support::TempDir dir("sweep");
    // The reset vector pointed at an even address: the first instruction faults (no Thumb
    // state), the HardFault handler's BKPT faults again and the core locks up.
    std::string elf = slurp(kImage);
    std::uint32_t phoff = 0, off = 0;
    // In a 32-bit ELF the offset of the program headers is at 0x1C of the file header, and a
    // segment's file offset is the second word of its program header. memcpy is used because the
    // string's bytes need not be aligned for a 32-bit read.
    std::memcpy(&phoff, elf.data() + 0x1C, 4);
    std::memcpy(&off, elf.data() + phoff + 4, 4);  // the first segment holds the vectors
    const std::uint32_t even = 0x800;
    // Word 0 of a Cortex-M vector table is the initial stack pointer and word 1 the reset vector,
    // hence the + 4. Bit 0 of that vector sets the Thumb state, and 0x800 has it clear.
    std::memcpy(elf.data() + off + 4, &even, 4);
    const std::string csv = (dir / "s.csv").string();
    const Result r = orvex_sim(dir, {"sweep", "--freq-list", "125Hz,1kHz", "--duty", "50",
                                     "--seconds", "1", "--csv", csv, dir.write("lockup.elf", elf)});
    // A run that fails is told apart from a refused command (2) and from a sweep without readings
    // (1).
    EXPECT_EQ(r.code, 3) << r.err;
    // The fault that started it first, then the lock-up.
    EXPECT_NE(r.err.find("input 0 (square:125Hz,duty=50): first fault: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("lock-up at 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("2 runs failed"), std::string::npos) << r.out;
    const auto rows = lines(slurp(csv));
    // The header and one row per input: a failed run is not dropped from the CSV. Its status must
    // begin with a quote, as a text with commas needs.
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_NE(rows[i].find(",\"first fault: "), std::string::npos) << rows[i];
}

// ---- Where a sweep comes from, and joining only what belongs together ----

// The cells of a CSV line (no quoted commas in the cells a test changes).
std::string with_cell(const std::string& csv, std::size_t line, const char* column,
                      const std::string& value) {
    auto l = lines(csv);
    const auto names = l.front();
    std::size_t col = 0;
    for (std::size_t at = 0, i = 0;; ++i) {
        const auto comma = names.find(',', at);
        if (names.substr(at, comma - at) == column) {
            col = i;
            break;
        }
        if (comma == std::string::npos) ADD_FAILURE() << "no column " << column;
        at = comma + 1;
    }
    // Cells of the line, honouring quotes.
    std::vector<std::string> cells(1);
    // A quote flips the state and is also kept in the cell, so the untouched cells are written
    // back exactly as they were.
    bool quoted = false;
    for (const char c : l.at(line)) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted)
            cells.emplace_back();
        else
            cells.back() += c;
    }
    // The value goes in as it stands, without quoting. One that contains commas must bring its own
    // quotes, as the grid with eleven duties does below.
    cells.at(col) = value;
    std::string joined;
    for (const auto& c : cells) joined += (joined.empty() ? "" : ",") + c;
    l.at(line) = joined;
    std::string out;
    for (const auto& x : l) out += x + "\n";
    return out;
}

// A merge is only sound if the shards share grid, seed, time and image. The test changes one of
// these at a time, then edits single cells of a good shard, and expects a refusal that names the
// difference.
TEST(Sweep, EachRowNamesItsSweepAndMergeJoinsOnlyShardsOfTheSameOne) {
    NEED_IMAGE();
    const testing_support::TempDir dir("sweep");
    const auto shard = [&](const std::string& name, std::vector<std::string> grid,
                           const std::string& k, const std::string& image = kImage) {
        const std::string csv = (dir / name).string();
        std::vector<std::string> args = {"sweep"};
        args.insert(args.end(), grid.begin(), grid.end());
        args.insert(args.end(), {"--shard", k + "/2", "--csv", csv, image});
        const Result r = orvex_sim(dir, args);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns
        // the path.
        EXPECT_EQ(r.code, 0) << name << "\n" << r.err;
        return csv;
    };
    // Four points from 1 to 10 Hz, evenly spaced in the logarithm: 1, 2.15443, 4.64159 and 10 Hz.
    // Shard 2 of 2 holds inputs 1 and 3, so the first row of a2 is the 2.15443 Hz one that the
    // edits below change.
    const std::vector<std::string> low = {"--freq", "1Hz:10Hz:4", "--duty", "50", "--seconds", "5.3"};
    const std::string a1 = shard("a1.csv", low, "1"), a2 = shard("a2.csv", low, "2");

    // Provenance in every row and in the JSON: the grid, the seed, the time, the image, the
    // simulator; sweep-merge of the two halves writes it again.
    const std::string json = (dir / "m.json").string(), merged = (dir / "m.csv").string();
    const Result m = orvex_sim(dir, {"sweep-merge", "--csv", merged, "--json", json, a1, a2});
    ASSERT_EQ(m.code, 0) << m.err;
    std::istringstream in(slurp(merged));
    const auto rows = read_csv(in, merged);
    ASSERT_EQ(rows.size(), 4u);
    // The grid text covers only the options that choose the inputs; --seconds is recorded
    // separately, and the shard and output options do not appear, or two shards could not agree.
    EXPECT_EQ(rows[0].from.grid, "--freq 1Hz:10Hz:4 --duty 50");
    EXPECT_EQ(rows[0].from.image_sha256.size(), 64u);
    EXPECT_NE(rows[0].from.simulator.find("orvex-sim "), std::string::npos);
    EXPECT_FALSE(rows[0].from.partial);
    const auto doc = nlohmann::json::parse(slurp(json));
    EXPECT_EQ(doc["provenance"]["grid"], "--freq 1Hz:10Hz:4 --duty 50");
    EXPECT_EQ(doc["provenance"]["seconds"], 5.3);
    EXPECT_EQ(doc["provenance"]["image_sha256"], rows[0].from.image_sha256);

    // Shards of other sweeps: another grid, seed, time or image.
    std::string image = slurp(kImage);
    // Appending zeros changes the SHA-256 but not the segments, so the program runs as before and
    // only the hash can give the difference away.
    image += std::string(16, '\0');  // trailing bytes: the same program, another file
    const std::string other_image = dir.write("other.elf", image);
    std::vector<std::string> jittered = low;
    // Ends in --seed without its value; the copies j3 and j4 each add their own.
    jittered.insert(jittered.end(), {"--jitter", "0.5", "--seed"});
    struct Case {
        std::string second;
        const char* says;
    };
    // Each is a second half, to go with the first half in a1, so no input occurs twice and the
    // refusal must come from the one thing that differs.
    const Case others[] = {
        {shard("b2.csv", {"--freq", "100Hz:1kHz:4", "--duty", "50", "--seconds", "5.3"}, "2"),
         "its grid is '--freq 100Hz:1kHz:4 --duty 50', where"},
        {shard("c2.csv", {"--freq", "1Hz:10Hz:4", "--duty", "50", "--seconds", "6"}, "2"),
         "its --seconds is '6', where"},
        {shard("d2.csv", low, "2", other_image), "its image (SHA-256) is"},
    };
    for (const auto& c : others) {
        const Result r = orvex_sim(dir, {"sweep-merge", a1, c.second});
        EXPECT_EQ(r.code, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << " in: " << r.err;
    }
    auto j3 = jittered, j4 = jittered;
    j3.push_back("3");
    j4.push_back("4");
    // The two halves have the same frequencies and jitter, and only the seed sets them apart. The
    // message names the later file's seed, 4, against the first one's.
    const Result seeds =
        orvex_sim(dir, {"sweep-merge", shard("s3.csv", j3, "1"), shard("s4.csv", j4, "2")});
    EXPECT_EQ(seeds.code, 2);
    EXPECT_NE(seeds.err.find("its seed is '4', where"), std::string::npos) << seeds.err;

    // A shard's cells changed by hand: each is refused at once, naming what is wrong, however
    // large the grid it claims.
    const std::string text = slurp(a2);
    // The input counts go up to the largest signed 64-bit value, so the merge must not reserve
    // memory or loop by that number before checking it. The long grid is 100000 frequencies at 11
    // duties, 1100000 inputs against a limit of 1000000.
    const Case edited[] = {
        {with_cell(text, 1, "inputs", "10000000000"), "its inputs column says 10000000000"},
        {with_cell(text, 1, "inputs", "9223372036854775807"), "its inputs column says 9223372036854775807"},
        {with_cell(text, 1, "inputs", "-1"), "its inputs column says -1"},
        {with_cell(text, 1, "index", "3"), "input 3 is 'square:2.15443Hz"},
        {with_cell(text, 1, "signal", "square:3Hz"), "input 1 is 'square:3Hz' at"},
        {with_cell(text, 1, "true_hz", "0"), "at 0 Hz, where its grid has"},
        {with_cell(text, 1, "true_hz", "inf"), "column 'true_hz': 'inf' is not a value"},
        {with_cell(text, 1, "true_hz", "nan"), "column 'true_hz': 'nan' is not a value"},
        {with_cell(text, 1, "grid", "--freq 1Hz:10Hz:4 --colour red"), "'--colour' is no grid option"},
        {with_cell(text, 1, "grid", "\"--freq 1Hz:100kHz:100000 --duty 1,2,3,4,5,6,7,8,9,10,11\""),
         "more than 1000000 inputs"},
        {with_cell(text, 1, "partial", "1"), "holds an interrupted sweep"},
        {with_cell(text, 1, "status", std::string(5 << 20, 'x')), "longer than 1048576 bytes"},
    };
    for (const auto& c : edited) {
        const std::string f = dir.write("edited.csv", c.second);
        // The time is measured because a right answer that comes late also fails: building the
        // claimed grid first could end in the same message after minutes. 20 s leaves room for a
        // slow machine.
        const auto start = std::chrono::steady_clock::now();
        const Result r = orvex_sim(dir, {"sweep-merge", f, a1});
        EXPECT_EQ(r.code, 2) << c.says;
        // The message is cut to 400 characters, since one of the edited files has a cell of 5 <<
        // 20 = 5242880 and a failure might print it.
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << " in: " << r.err.substr(0, 400);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.says;
    }
}

// ---- Where a sweep's results go ----

TEST(Sweep, NoOutputOverwritesAnInputOrAnotherOutput) {
    NEED_IMAGE();
    const testing_support::TempDir dir("sweep");
    // A copy, so that if a check is lost the sweep overwrites this file and not the firmware image
    // the other tests use.
    const std::string image = dir.write("fw.elf", slurp(kImage));
    const std::string link = (dir / "fw.svg").string();
    // The link's name ends in .svg and so passes the check of the plot's suffix. Only a comparison
    // of the files behind the names can find that it is the image.
    std::filesystem::create_symlink(image, link);
    // Does not exist when the commands run, so two outputs must be recognised as the same file
    // before either has been created.
    const std::string x = (dir / "x.out").string();
    const std::vector<std::string> grid = {"--freq-list", "125Hz", "--duty", "50", "--seconds", "5.3"};
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--csv", image}, "--csv '"},
        {{"--json", image}, "--json '"},
        {{"--plot", link}, "is the same file as the image"},
        {{"--csv", x, "--json", x}, "are the same file"},
        {{"--csv", "-", "--json", "-"}, "are the same file"},
        {{"--plot", "-"}, "must end in .svg or .png"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"sweep"};
        args.insert(args.end(), grid.begin(), grid.end());
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(image);
        const Result r = orvex_sim(dir, args);
        EXPECT_EQ(r.code, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << " in: " << r.err;
        // The message alone is not enough: the image must also be unchanged, which it would not be
        // if an output were opened before the check.
        EXPECT_EQ(slurp(image), slurp(kImage)) << c.says;
    }

    // sweep-merge: a shard given as the output too.
    const std::string s1 = (dir / "s1.csv").string(), s2 = (dir / "s2.csv").string();
    // Two good shards of a grid with two inputs, one each, so that the merge below has nothing to
    // object to except its output.
    for (const auto& [k, f] : {std::pair{"1/2", s1}, {"2/2", s2}}) {
        std::vector<std::string> args = {"sweep"};
        args.insert(args.end(), grid.begin(), grid.end());
        args.insert(args.end(), {"--freq-list", "125Hz,1kHz", "--shard", k, "--csv", f, image});
        // The element at 0 is "sweep", and the two after it are the option and value that came
        // from grid. They are removed so that the list with two frequencies is the only one.
        args.erase(args.begin() + 1, args.begin() + 3);  // the one --freq-list above
        ASSERT_EQ(orvex_sim(dir, args).code, 0);
    }
    const std::string before = slurp(s1);
    for (const char* option : {"--csv", "--json"}) {
        const Result r = orvex_sim(dir, {"sweep-merge", option, s1, s1, s2});
        EXPECT_EQ(r.code, 2) << option;
        EXPECT_NE(r.err.find("is the same file as the shard"), std::string::npos) << r.err;
        // Opening the output for writing would have emptied the shard before it was read, so its
        // content is compared after each refusal.
        EXPECT_EQ(slurp(s1), before);
    }
}

TEST(Sweep, OutputsGoToStandardOutputForADashAndTheSummaryThenToStandardError) {
    NEED_IMAGE();
    const testing_support::TempDir dir("sweep");
    const Result r = orvex_sim(dir, {"sweep", "--freq-list", "125Hz", "--duty", "50",
                                     "--seconds", "5.3", "--csv", "-", kImage});
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream in(r.out);
    // read_csv refuses a line that is no row, so this also shows that the summary is not mixed
    // into the CSV on standard output.
    const auto rows = read_csv(in, "standard output");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].reading->hz, 125);
    EXPECT_NE(r.err.find("1 input of 5.3 s"), std::string::npos) << r.err;
    // A dash taken for a file name would have left a file called "-" in the directory the command
    // ran in.
    EXPECT_FALSE(std::filesystem::exists(dir / "-"));
}

TEST(Sweep, AFailedOutputExitsTwoWithTheSystemsErrorAndLeavesTheFileAsItWas) {
    NEED_IMAGE();
    const testing_support::TempDir dir("sweep");
    const std::string csv = dir.write("kept.csv", "earlier results\n");
    const std::vector<std::string> grid = {"sweep",     "--freq-list", "125Hz", "--duty", "50",
                                           "--seconds", "5.3"};
    // Both commands write their own results, so both are tried with /dev/full, a Linux device that
    // can be opened but fails each write with "No space left on device". The error thus shows up
    // when writing, not when opening.
    for (const std::string cmd : {"sweep", "sweep-merge"}) {
        std::vector<std::string> args = grid;
        if (cmd == "sweep-merge") {
            // The merge needs a real shard to read, so a sweep first replaces the text in kept.csv
            // with its rows.
            args.insert(args.end(), {"--csv", csv, kImage});
            ASSERT_EQ(orvex_sim(dir, args).code, 0);
            args = {"sweep-merge", "--csv", "/dev/full", csv};
        } else {
            args.insert(args.end(), {"--csv", "/dev/full", kImage});
        }
        const Result r = orvex_sim(dir, args);
        EXPECT_EQ(r.code, 2) << cmd << "\n" << r.err;
        EXPECT_NE(r.err.find("--csv '/dev/full': writing failed: No space left on device"),
                  std::string::npos)
            << cmd << ": " << r.err;
    }
    // The summary on a pipe that nobody reads, and on a full disk: a failed write, not a
    // death by SIGPIPE, nor a silent exit 0.
    const std::string line = std::string(ORVEX_SIM_PATH) +
                             " sweep --freq-list 125Hz --duty 50 --seconds 5.3 " + kImage;
    struct Case {
        std::string cmd;
        const char* says;
    };
    // `true` exits without reading, so the pipe has no reader by the time the summary is written.
    // The shell would report the status of `true` for the pipeline, so the simulator's own status
    // is echoed to standard error. A death by SIGPIPE would show there as 141 instead of 2.
    const Case summaries[] = {
        {"{ " + line + "; echo \"exit $?\" >&2; } | true", "standard output: writing failed: Broken pipe"},
        {"{ " + line + " >/dev/full; echo \"exit $?\" >&2; }",
         "standard output: writing failed: No space left on device"},
    };
    for (const auto& c : summaries) {
        const Result r = testing_support::run_in(dir.path(), "(" + c.cmd + ")");
        EXPECT_NE(r.err.find("exit 2"), std::string::npos) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// In 4 s the firmware gets no further than its first report, which shows zeros and counts as no
// reading. The runs themselves are fine, so this is exit 1 and not 3, and the message tells the
// user what to change. The 5.3 s used elsewhere is enough for a reading.
TEST(Sweep, ASweepInWhichNoInputGetsAReadingExitsOne) {
    NEED_IMAGE();
    const testing_support::TempDir dir("sweep");
    const Result r = orvex_sim(dir, {"sweep", "--freq-list", "125Hz,1kHz", "--duty", "50",
                                     "--seconds", "4", kImage});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("no input got a reading"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("give a longer --seconds"), std::string::npos) << r.err;
}

// Ctrl-C and SIGTERM: the rows finished are written, marked partial, in place of what the
// files held; interrupted before any row, the files stay as they were.
TEST(Sweep, CtrlCAndSigtermWriteTheRowsFinishedMarkedPartial) {
    NEED_IMAGE();
    const testing_support::TempDir dir("sweep");
    for (const int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        // Both files start with other content, so finding rows and valid provenance afterwards
        // proves that the partial results have replaced it.
        const std::string csv = dir.write("s.csv", "earlier\n"), json = dir.write("s.json", "{}");
        // The 50 kHz input runs first and long; the slow ones are done on the second job
        // meanwhile.
        testing_support::ChildProcess p(
            {ORVEX_SIM_PATH, "sweep", "--freq-list", "50kHz,1Hz,2Hz,3Hz", "--duty", "50",
             "--seconds", "100", "--jobs", "2", "--csv", csv, "--json", json, kImage},
            (dir / "out").string());
        ASSERT_TRUE(p.started());
        // The three slow inputs take well under a second each, the fast one many seconds.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // By now the slow inputs should be finished and the fast one still running. Sent too
        // early, there would be no rows to write; too late, the sweep would end normally with exit
        // 0.
        p.send_signal(signo);
        // The wait is bounded, so a sweep that ignores the signal fails the test and does not hang
        // it.
        const auto code = p.wait_exit(std::chrono::seconds(60));
        ASSERT_TRUE(code.has_value()) << p.stderr_text();
        // The shell's convention for a process ended by a signal: 130 for SIGINT and 143 for
        // SIGTERM, although the program exits by itself after writing its files.
        EXPECT_EQ(*code, 128 + signo) << p.stderr_text();
        EXPECT_NE(p.stderr_text().find("marked partial"), std::string::npos) << p.stderr_text();
        std::istringstream in(slurp(csv));
        const auto rows = read_csv(in, csv);
        ASSERT_FALSE(rows.empty());
        for (const Row& r : rows) {
            // The mark is in each row, not just in the JSON, because sweep-merge works from the
            // CSV and refuses a file that has it.
            EXPECT_TRUE(r.from.partial);
            EXPECT_NE(r.signal, "square:50000Hz,duty=50");  // cut short: no row
        }
        EXPECT_TRUE(nlohmann::json::parse(slurp(json))["provenance"]["partial"].get<bool>());
    }
    // The second half of the contract: the one input is the long one, so after half a second no
    // run has finished. An empty partial CSV would destroy the earlier results for nothing, so the
    // file has to keep them.
    const std::string csv = dir.write("s.csv", "earlier\n");
    testing_support::ChildProcess p({ORVEX_SIM_PATH, "sweep", "--freq-list", "50kHz", "--duty",
                                     "50", "--seconds", "100", "--csv", csv, kImage},
                                    (dir / "out").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    p.send_signal(SIGTERM);
    // 128 + 15, the same status as when rows were written; only the message tells the two apart.
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 143);
    EXPECT_NE(p.stderr_text().find("before any run finished; nothing written"), std::string::npos)
        << p.stderr_text();
    EXPECT_EQ(slurp(csv), "earlier\n");
}

// Tries the import in a separate Python, preferring the system's, where the package
// python3-matplotlib installs. If Python itself is missing the command fails too, and the tests
// are skipped in the same way.
bool have_matplotlib() {
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    return std::system((python + " -c 'import matplotlib' >/dev/null 2>&1").c_str()) == 0;
}

TEST(Sweep, JsonAndPlotsOfASweepAndOfAMerge) {
    NEED_IMAGE();
    if (!have_matplotlib()) GTEST_SKIP() << "matplotlib is missing: install python3-matplotlib";
    const testing_support::TempDir dir("sweep");
    const std::string csv = (dir / "s.csv").string(), json = (dir / "s.json").string();
    const std::string svg = (dir / "s.svg").string(), png = (dir / "m.png").string();
    // 0.5 Hz is there to overflow and 125 Hz to be measured, so the JSON must show both kinds: an
    // overflow whose reported_hz is null, not 0, and a plain reading. That is why the summary
    // counts only one as measured.
    const Result r =
        orvex_sim(dir, {"sweep", "--freq-list", "0.5Hz,125Hz", "--duty", "50", "--seconds", "5.3",
                        "--csv", csv, "--json", json, "--plot", svg, kImage});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string picture = slurp(svg);
    EXPECT_NE(picture.find("<svg"), std::string::npos);
    EXPECT_NE(picture.find("accuracy of the reported frequency"), std::string::npos);
    const auto doc = nlohmann::json::parse(slurp(json));
    ASSERT_EQ(doc["rows"].size(), 2u);
    EXPECT_TRUE(doc["rows"][0]["overflow"].get<bool>());
    EXPECT_TRUE(doc["rows"][0]["reported_hz"].is_null());
    EXPECT_EQ(doc["rows"][1]["reported_hz"].get<double>(), 125.0);
    EXPECT_EQ(doc["rows"][1]["signal"], "square:125Hz,duty=50");
    EXPECT_EQ(doc["summary"]["measured"], 1);
    // One file is enough for a merge if it holds the whole grid. The plot is a PNG this time, so
    // both formats are covered, and the picture serves the failure case below.
    const Result m = orvex_sim(dir, {"sweep-merge", "--plot", png, csv});
    ASSERT_EQ(m.code, 0) << m.err;
    // The eight bytes with which each PNG begins. They show that the suffix chose the format.
    EXPECT_EQ(slurp(png).substr(0, 8), "\x89PNG\r\n\x1a\n");

    // A plot that cannot be drawn is a failed output: exit 2, the script's one line, no
    // traceback, and the picture as it was.
    const std::string zero = dir.write("zero.csv", with_cell(slurp(csv), 1, "pwt_counts_per_s", "0"));
    // Draws to the PNG just made, so there is a good picture to lose. The shard's origin and
    // inputs are untouched; only the count rate is 0, which the merge lets through and the
    // plotting script refuses.
    const Result bad = orvex_sim(dir, {"sweep-merge", "--plot", png, zero});
    EXPECT_EQ(bad.code, 2) << bad.err;
    EXPECT_NE(bad.err.find("pwt_counts_per_s is 0.0, not a positive number"), std::string::npos)
        << bad.err;
    EXPECT_EQ(bad.err.find("Traceback"), std::string::npos) << bad.err;
    // Still a PNG after the failure: the script must not have emptied the file or left an error
    // text in it.
    EXPECT_EQ(slurp(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// The script started ahead of the data: it draws what it is given once it is given it, says
// what is wrong with a bad CSV, and ends without drawing when it is given nothing.
TEST(Plotter, DrawsWhatItIsGivenAndNothingWhenGivenNothing) {
    if (!have_matplotlib()) GTEST_SKIP() << "matplotlib is missing: install python3-matplotlib";
    const testing_support::TempDir dir("plotter");
    const std::string bad = (dir / "bad.csv").string(), unused = (dir / "unused.svg").string();
    { std::ofstream(bad) << "not,a,sweep\n1,2,3\n"; }
    { Plotter idle; }
    EXPECT_FALSE(std::filesystem::exists(unused));
    Plotter p;
    // draw returns the error as text, and an empty string stands for success. The script's own
    // exit status is part of the message.
    const std::string e = p.draw(bad, (dir / "bad.svg").string());
    EXPECT_NE(e.find("failed with exit status 2"), std::string::npos) << e;
    // A Plotter serves one draw, even if that one failed, so a second call must report an error
    // and create no file.
    EXPECT_NE(p.draw(bad, unused), "");  // once only
    EXPECT_FALSE(std::filesystem::exists(unused));
}

}  // namespace
}  // namespace orvex::sweep
