// --save-state-at and --load-state through orvex-sim, as a user runs them: a run from a saved
// state gives the console, the VCD and the counts of the run it was saved from; bad states and
// bad option values exit 2 with what is wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "orvex/testing/child_process.hpp"
#include "orvex/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::TempDir;

const std::string kImage = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";

// The code is the exit status, or -1 when the run timed out or died by a signal, so neither can
// pass for an expected 0, 1 or 2.
struct Result {
    int code;
    std::string err;
};

// Puts the simulator's path in front of `args`, because ChildProcess takes the first element as
// the program to start. Standard output replaces the content of `out`; standard error comes back
// in the result.
Result sim(std::vector<std::string> args, const std::string& out = "/dev/null") {
    args.insert(args.begin(), ORVEX_SIM);
    ChildProcess p(args, out);
    const auto code = p.wait_exit(std::chrono::seconds(120));
    // The text is read only after wait_exit, which drains the pipe once the process has ended.
    return {code.value_or(-1), p.stderr_text()};
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads the state's time in picoseconds from bytes 32 to 39 of the file, lowest byte first: 00 01
// followed by six zero bytes gives 256. A file too short for that makes at() throw.
std::uint64_t header_picos(const fs::path& state) {
    const std::string s = slurp(state);
    std::uint64_t v = 0;
    // The cast to uint8_t comes first because char may be signed: a byte of 0x80 or more would
    // otherwise be sign-extended and set all the higher bits.
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(std::uint8_t(s.at(32 + i))) << (8 * i);
    return v;
}

// A VCD as values by signal name: the levels at its start, and every change after it.
struct Vcd {
    std::map<std::string, char> initial;
    struct Change {
        std::uint64_t t;
        std::string name;
        char value;
        // Compares time, name and value, so equal vectors mean the same changes in the same order.
        bool operator==(const Change&) const = default;
    };
    std::vector<Change> changes;
};

// Keeps one-bit changes to 0 or 1 only; vectors and x or z levels are passed over. Scopes are
// ignored, so signals are told apart by their bare name.
Vcd read_vcd(const fs::path& p) {
    Vcd v;
    std::map<std::string, std::string> names;  // id -> name
    std::istringstream in(slurp(p));
    std::string line;
    std::uint64_t t = 0;
    bool started = false;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string first;
        w >> first;
        if (first == "$var") {
            std::string type, width, id, name;
            w >> type >> width >> id >> name;
            names[id] = name;
        } else if (!first.empty() && first[0] == '#') {
            t = std::stoull(first.substr(1));
            // A "#0" line does not end the initial levels; the first later timestamp does, and
            // `started` then stays set.
            started = started || t > 0;
        } else if (!first.empty() && (first[0] == '0' || first[0] == '1') && names.count(first.substr(1))) {
            const std::string& n = names[first.substr(1)];
            // Before the first non-zero timestamp a value is a starting level, and a repeated one
            // replaces the earlier.
            if (!started && t == 0)
                v.initial[n] = first[0];
            else
                v.changes.push_back({t, n, first[0]});
        }
    }
    return v;
}

class SnapshotCli : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test's body from running.
        if (!fs::exists(kImage)) GTEST_SKIP() << kImage << " is not built";
    }
    TempDir dir{"snapshot-cli"};
};

TEST_F(SnapshotCli, ARunFromASavedStateGoesOnAsTheWholeRun) {
    // The empty string stands for no extra option, so both times are tried with and without
    // --no-skip.
    for (const char* skip : {"", "--no-skip"}) {
        for (const char* t1 : {"3.7s", "5123456789ns"}) {
            SCOPED_TRACE(std::string(t1) + " " + skip);
            const std::string state = (dir / "s.orvex").string();
            std::vector<std::string> whole = {"--seconds",     "11",
                                              "--save-state-at", std::string(t1) + ":" + state,
                                              "--vcd",         (dir / "whole.vcd").string(),
                                              "--vcd-timescale", "1ns",
                                              "--summary-json", (dir / "whole.json").string(),
                                              kImage};
            if (*skip) whole.insert(whole.begin(), skip);
            const Result a = sim(whole, (dir / "whole.txt").string());
            ASSERT_EQ(a.code, 0) << a.err;
            // The time is taken from the saved file, so the sums below hold even if the state was
            // not saved exactly at `t1`.
            const std::uint64_t ts = header_picos(state);
            const std::uint64_t end = 11'000'000'000'000ull;
            // --seconds counts from the loaded state, so the second run gets only what is left of
            // the 11 s. For a state at 3.7 s that is 7300000000000ps; whole picoseconds keep the
            // subtraction exact.
            std::vector<std::string> rest = {"--load-state", state,
                                             "--seconds",    std::to_string(end - ts) + "ps",
                                             "--vcd",        (dir / "rest.vcd").string(),
                                             "--vcd-timescale", "1ns",
                                             "--summary-json", (dir / "rest.json").string(),
                                             kImage};
            if (*skip) rest.insert(rest.begin(), skip);
            const Result b = sim(rest, (dir / "rest.txt").string());
            ASSERT_EQ(b.code, 0) << b.err;

            const std::string w = slurp(dir / "whole.txt"), r = slurp(dir / "rest.txt");
            // Guards the next line: with a longer `r` the unsigned subtraction would wrap and
            // substr would throw.
            ASSERT_LE(r.size(), w.size());
            EXPECT_EQ(r, w.substr(w.size() - r.size())) << "the console from the state on";
            // An empty `r` would match the end of any text, so the comparison needs real output to
            // mean something.
            EXPECT_GT(r.size(), 100u);
            const auto ja = nlohmann::json::parse(slurp(dir / "whole.json"));
            const auto jb = nlohmann::json::parse(slurp(dir / "rest.json"));
            // These are totals since the very start, though the second run simulated only the
            // rest: they agree only if the state carries the counts along.
            for (const char* k : {"cycles", "instructions", "bytes_sent", "led_toggles"})
                EXPECT_EQ(ja[k], jb[k]) << k;

            // The VCD from the state's time on: the levels there, then the same changes.
            const Vcd va = read_vcd(dir / "whole.vcd"), vb = read_vcd(dir / "rest.vcd");
            // Picoseconds to the 1 ns units of both VCDs, rounded down: 3700000000000 becomes
            // 3700000000.
            const std::uint64_t ts_ns = ts / 1000;
            // Replays the whole run's changes over its starting levels, leaving each signal's last
            // level at the state's time. A change stamped exactly `ts_ns` counts towards the
            // levels, not the later changes.
            std::map<std::string, char> at_ts = va.initial;
            std::vector<Vcd::Change> after;
            for (const auto& c : va.changes)
                if (c.t <= ts_ns)
                    at_ts[c.name] = c.value;
                else
                    after.push_back(c);
            EXPECT_EQ(vb.initial, at_ts);
            std::vector<Vcd::Change> rest_changes;
            // Uses the same strict limit as above. Timestamps are compared unshifted, so the
            // second VCD must go on with the first run's clock.
            for (const auto& c : vb.changes)
                if (c.t > ts_ns) rest_changes.push_back(c);
            EXPECT_EQ(rest_changes, after);
            EXPECT_GT(after.size(), 100u);
        }
    }
}

TEST_F(SnapshotCli, BadStatesAndBadValuesExit2SayingWhatIsWrong) {
    const std::string good = (dir / "good.orvex").string();
    ASSERT_EQ(sim({"--seconds", "2", "--save-state-at", "1s:" + good, kImage}).code, 0);
    const std::string bytes = slurp(good);
    const auto variant = [&](const char* name, std::string content) {
        return dir.write(name, content);
    };
    std::string damaged = bytes;
    // Flips one bit and leaves the length alone, so this case differs from the shortened file
    // below.
    damaged[damaged.size() / 2] ^= 4;
    std::string newer = bytes;
    newer[8] = 2;  // the format, behind the header's checksum: caught as a newer format first
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The variant files are written while this table is built, before any case runs. Each case
    // needs at least two arguments, since the loop's trace reads args[1].
    const Case cases[] = {
        {{"--load-state", variant("damaged.orvex", damaged), kImage},
         "the snapshot is damaged: its checksum does not match its contents"},
        {{"--load-state", variant("short.orvex", bytes.substr(0, 1000)), kImage}, "cut short"},
        {{"--load-state", variant("newer.orvex", newer), kImage}, "newer than the format 1"},
        {{"--load-state", variant("text.orvex", "hello\n"), kImage}, "not an orvex-sim snapshot"},
        {{"--load-state", (dir / "none.orvex").string(), kImage}, "cannot read it"},
        {{"--load-state", good, ORVEX_FIXTURE_ELF}, "the snapshot is of another image"},
        {{"--save-state-at", "3s", kImage}, "give the time and the file as T:FILE"},
        {{"--save-state-at", "soon:x.orvex", kImage}, "'soon' is no time"},
        {{"--save-state-at", "inf:x.orvex", kImage}, "not at inf"},
        {{"--seconds", "1", "--save-state-at", "2s:" + (dir / "late.orvex").string(), kImage},
         "before that time: nothing was saved"},
        {{"--load-state", good, "--save-state-at", "0.5s:" + (dir / "x.orvex").string(), kImage},
         "the run starts at 1.000000"},
        {{"--save-state-at", "1s:" + kImage, kImage}, "--save-state-at"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const Result r = sim(c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // The run that ended too early must not leave a file behind either.
    EXPECT_FALSE(fs::exists(dir / "late.orvex"));
}

}  // namespace

namespace {

TEST_F(SnapshotCli, AScenarioSavesTheStateWhereItsStepIs) {
    // The file lands next to the scenario; a run from it goes on as the scenario's run did.
    dir.write("steps.yaml",
              "- run: 2.5s\n- save-state: mid.orvex\n- run: 3s\n");
    const Result a = sim({"--scenario", (dir / "steps.yaml").string(), kImage},
                         (dir / "whole.txt").string());
    ASSERT_EQ(a.code, 0) << a.err;
    ASSERT_TRUE(fs::exists(dir / "mid.orvex"));
    // The scenario runs 2.5 s + 3 s = 5.5 s in all, and this run gets what remains after the
    // state: 3000000000000ps if it was saved at exactly 2.5 s.
    const Result b = sim({"--load-state", (dir / "mid.orvex").string(), "--seconds",
                          std::to_string(5'500'000'000'000ull - header_picos(dir / "mid.orvex")) +
                              "ps",
                          kImage},
                         (dir / "rest.txt").string());
    ASSERT_EQ(b.code, 0) << b.err;
    const std::string w = slurp(dir / "whole.txt"), r = slurp(dir / "rest.txt");
    ASSERT_LE(r.size(), w.size());
    EXPECT_EQ(r, w.substr(w.size() - r.size()));
    EXPECT_GT(r.size(), 100u) << "the report at 5 s";
    // A file that cannot be written fails the step, naming it and why.
    dir.write("bad.yaml", "- save-state: no/such/folder/x.orvex\n");
    const Result c = sim({"--scenario", (dir / "bad.yaml").string(), kImage});
    // A step that fails gives 1, unlike the bad options and states above, which give 2.
    EXPECT_EQ(c.code, 1) << c.err;
    // 1:3 is the line and column of the step's key, just after the "- ".
    EXPECT_NE(c.err.find("bad.yaml:1:3: save-state no/such/folder/x.orvex"), std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("No such file or directory"), std::string::npos) << c.err;
}

}  // namespace
