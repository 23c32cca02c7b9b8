// Snapshots on the firmware image: a run of T1 + T2 equals a save at T1 followed by a load and
// a run of T2, for save times drawn at random (ORVEX_SNAPSHOT_SEED picks another draw) and for
// times found mid-frame, mid-interrupt and inside a skipped wait; with and without skip-ahead.
// Equal means: the console's bytes with their times and cycles, every signal change (what a
// VCD shows), the final cycle and instruction count, the registers and SRAM, and the profile
// and the coverage counts of the second part.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "orvex/board/board.hpp"
#include "orvex/common/state.hpp"
#include "orvex/coverage/coverage.hpp"
#include "orvex/trace/profiler.hpp"

namespace orvex {
namespace {

const std::string kImage = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
constexpr Picos kMs = 1'000'000'000;

std::shared_ptr<const Image> image() {
    static auto img = std::make_shared<const Image>(kImage);
    return img;
}

const coverage::SourceMap& source_map() {
    static const coverage::SourceMap map(*image());
    return map;
}

// The coverage counts of a run from a point on.
struct Covered {
    std::unique_ptr<coverage::Collector> collector;
    void start(Board& b) { collector = std::make_unique<coverage::Collector>(source_map(), b.cpu()); }
    coverage::ExecutionCounts counts() {
        coverage::ExecutionCounts c = collector->counts();
        collector->stop();
        return c;
    }
};

// What a run shows from a point on.
struct Seen {
    std::vector<ConsoleByte> console;
    std::vector<SignalChange> signals;
};

bool same(const ConsoleByte& a, const ConsoleByte& b) {
    return a.byte == b.byte && a.time == b.time && a.cycle == b.cycle;
}
bool same(const SignalChange& a, const SignalChange& b) {
    return a.signal == b.signal && a.level == b.level && a.time == b.time && a.cycle == b.cycle;
}

void watch(Board& b, Seen& s) {
    b.add_console_listener([&s](const ConsoleByte& c) { s.console.push_back(c); });
    b.add_signal_listener([&s](const SignalChange& c) { s.signals.push_back(c); });
}

struct Profiled {
    std::unique_ptr<trace::Profiler> profiler;
    void start(Board& b) {
        profiler = std::make_unique<trace::Profiler>(*b.image(), b.cpu(), &b.clock());
        b.add_signal_listener({Signal::IrqRtc, Signal::IrqPwt, Signal::IrqUart2},
                              [this](const SignalChange& c) { profiler->on_signal(c); });
    }
    std::string json() {
        std::ostringstream out;
        profiler->write_json(out);
        profiler.reset();
        return out.str();
    }
};

// The state a run ends in, beyond what it showed.
struct End {
    Cycle cycle;
    std::uint64_t instructions;
    std::vector<std::uint32_t> regs;
    std::vector<std::uint8_t> sram;
    std::array<std::uint64_t, 4> leds;
    std::uint64_t console_bytes;
    std::vector<std::uint32_t> devices;  // every register of every device, peeked
};

End end_of(Board& b) {
    End e{b.scheduler().now(), b.cpu().instructions(), {}, {}, {}, b.console_bytes(), {}};
    for (unsigned i = 0; i < 16; ++i) e.regs.push_back(b.cpu().reg(i));
    e.regs.push_back(b.cpu().xpsr());
    e.regs.push_back(b.cpu().msp());
    e.regs.push_back(b.cpu().psp());
    e.sram.assign(b.bus().sram(), b.bus().sram() + kSramSize);
    for (unsigned i = 0; i < 4; ++i) e.leds[i] = b.led_toggles(i);
    for (Model* m : b.models())
        for (const RegisterDesc& r : m->registers()) {
            std::uint32_t v = 0;
            m->peek(r.offset, r.width / 8u, v);
            e.devices.push_back(v);
        }
    return e;
}

struct Case {
    std::string what;
    std::string signal;
    Picos t1, t2;
    // Inputs given before T1: a switch of the pulse input, and bytes for the console's
    // receiver (some of them still arriving at T1).
    std::optional<std::pair<Picos, std::string>> switch_to;
    std::optional<Picos> console_in;
};

std::unique_ptr<Board> board_for(const Case& c, bool skip) {
    auto b = std::make_unique<Board>(parse_signal(c.signal));
    b->set_diagnostic_sink([](std::string_view) {});
    b->set_skip_enabled(skip);
    b->load(image());
    Board* p = b.get();
    if (c.switch_to)
        p->at_time(c.switch_to->first,
                   [p, s = c.switch_to->second] { p->set_pulse_input(parse_signal(s)); });
    if (c.console_in)
        p->at_time(*c.console_in, [p] {
            const std::uint8_t bytes[] = {'r', 'e', 'p', 'l', 'a', 'y'};
            p->send_to_console(bytes);
        });
    return b;
}

void check_case(const Case& c, bool skip) {
    SCOPED_TRACE(c.what + (skip ? " (skip-ahead)" : " (--no-skip)"));
    // The reference: one run of T1 + T2, marking where T1 falls and profiling from there.
    Seen whole;
    std::size_t split_console = 0, split_signals = 0;
    Cycle saved_at = 0;
    std::array<bool, kSignalCount> levels_at_t1{};
    Profiled ref_profile;
    Covered ref_coverage;
    std::vector<std::uint8_t> state;
    auto a = board_for(c, skip);
    watch(*a, whole);
    a->at_time(c.t1, [&] {
        split_console = whole.console.size();
        split_signals = whole.signals.size();
        saved_at = a->scheduler().now();
        for (std::size_t i = 0; i < kSignalCount; ++i) levels_at_t1[i] = a->level(static_cast<Signal>(i));
        state = a->snapshot();
        ref_profile.start(*a);
        ref_coverage.start(*a);
    });
    ASSERT_EQ(a->run_for(c.t1 + c.t2), StopReason::UntilReached);
    const End ref_end = end_of(*a);
    const std::string ref_json = ref_profile.json();
    const coverage::ExecutionCounts ref_counts = ref_coverage.counts();

    // The same run without any stop at T1 shows the same: saving changes nothing.
    {
        Seen plain;
        auto p = board_for(c, skip);
        watch(*p, plain);
        ASSERT_EQ(p->run_for(c.t1 + c.t2), StopReason::UntilReached);
        ASSERT_EQ(plain.console.size(), whole.console.size());
        ASSERT_EQ(plain.signals.size(), whole.signals.size());
        for (std::size_t i = 0; i < plain.signals.size(); ++i)
            ASSERT_TRUE(same(plain.signals[i], whole.signals[i])) << "signal change " << i;
        EXPECT_EQ(end_of(*p).instructions, ref_end.instructions);
        EXPECT_EQ(end_of(*p).cycle, ref_end.cycle);
    }

    // Loaded on a board of its own, run on to the same end. Its listeners come before the
    // load (as a debugger's do), or after it (as the command line's do).
    auto b = std::make_unique<Board>();
    b->set_diagnostic_sink([](std::string_view) {});
    b->set_skip_enabled(skip);
    b->load(image());
    Seen after;
    const bool listen_first = (c.t1 / 1000) % 2 == 0;
    if (listen_first) watch(*b, after);
    b->load_snapshot(state);
    if (!listen_first) watch(*b, after);
    ASSERT_EQ(b->scheduler().now(), saved_at);
    for (std::size_t i = 0; i < kSignalCount; ++i)
        EXPECT_EQ(b->level(static_cast<Signal>(i)), levels_at_t1[i]) << kSignalNames[i] << " at T1";
    Profiled profile;
    profile.start(*b);
    Covered covered;
    covered.start(*b);
    ASSERT_EQ(b->run_for(c.t1 + c.t2 - b->clock().now_ps()), StopReason::UntilReached);

    ASSERT_EQ(after.console.size(), whole.console.size() - split_console);
    for (std::size_t i = 0; i < after.console.size(); ++i)
        ASSERT_TRUE(same(after.console[i], whole.console[split_console + i])) << "byte " << i;
    ASSERT_EQ(after.signals.size(), whole.signals.size() - split_signals);
    for (std::size_t i = 0; i < after.signals.size(); ++i)
        ASSERT_TRUE(same(after.signals[i], whole.signals[split_signals + i]))
            << "signal change " << i << ": " << kSignalNames[std::size_t(after.signals[i].signal)];
    const End e = end_of(*b);
    EXPECT_EQ(e.cycle, ref_end.cycle);
    EXPECT_EQ(e.instructions, ref_end.instructions);
    EXPECT_EQ(e.regs, ref_end.regs);
    EXPECT_TRUE(e.sram == ref_end.sram) << "SRAM differs";
    EXPECT_EQ(e.leds, ref_end.leds);
    EXPECT_EQ(e.console_bytes, ref_end.console_bytes);
    EXPECT_EQ(e.devices, ref_end.devices) << "the devices' registers";
    EXPECT_EQ(profile.json(), ref_json) << "the profile of the second part";
    const coverage::ExecutionCounts counts = covered.counts();
    EXPECT_TRUE(counts.retired == ref_counts.retired && counts.taken == ref_counts.taken &&
                counts.not_taken == ref_counts.not_taken)
        << "the coverage of the second part";
}

// A time from `from` on, in steps of `step`, at which `holds` is true of the board stopped
// there (with skip-ahead, as the run that saves would be).
Picos find_time(const Case& base, Picos from, Picos step, std::function<bool(Board&)> holds) {
    auto b = board_for(base, true);
    b->run_for(from);
    for (int i = 0; i < 200000; ++i) {
        if (holds(*b)) return b->clock().now_ps();
        b->run_for(step);
    }
    ADD_FAILURE() << "no time found for " << base.what;
    return from;
}

std::uint64_t seed() {
    const char* s = std::getenv("ORVEX_SNAPSHOT_SEED");
    return s ? std::strtoull(s, nullptr, 10) : 20240101;
}

class Snapshot : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " is not built";
    }
    // Board time per run: --no-skip runs every instruction.
    Picos span() const { return GetParam() ? 11'000 * kMs : 2'500 * kMs; }
};

TEST_P(Snapshot, RandomSaveTimesGiveTheSameRunOn) {
    std::mt19937_64 rng(seed());
    RecordProperty("seed", std::to_string(seed()));
    const char* signals[] = {"square:125Hz", "square:1kHz,duty=25,jitter=1,seed=3",
                             "pulses:3ms,1.5ms"};
    for (int i = 0; i < 8; ++i) {
        Case c;
        c.signal = signals[i % 3];
        c.t1 = std::uniform_int_distribution<Picos>(1, span() * 3 / 4)(rng);
        c.t2 = std::uniform_int_distribution<Picos>(1, span() - c.t1)(rng);
        if (i % 2) {
            c.switch_to = {std::uniform_int_distribution<Picos>(0, c.t1)(rng), "square:400Hz"};
        }
        if (i % 3 == 1 && c.t1 > 3 * kMs) c.console_in = c.t1 - 3 * kMs;
        c.what = c.signal + " saved at " + seconds_text(c.t1) + ", then " + seconds_text(c.t2);
        check_case(c, GetParam());
    }
}

TEST_P(Snapshot, SavesMidFrameMidInterruptAndInASkippedWait) {
    std::mt19937_64 rng(seed() + 1);
    const Picos from = std::uniform_int_distribution<Picos>(10 * kMs, span() / 2)(rng);
    Case base{"", "square:125Hz", 0, 0, {}, {}};
    struct Found {
        const char* what;
        Picos step;
        std::function<bool(Board&)> holds;
    };
    const Found found[] = {
        {"mid-frame: the UART shifting a byte", 37'000'000,
         [](Board& b) {
             std::uint32_t s1 = 0;
             b.uart().peek(UartModel::kS1, 1, s1);
             return !(s1 & UartModel::kTc);
         }},
        {"mid-interrupt: in a handler", 13'000'000,
         [](Board& b) { return (b.cpu().xpsr() & 0x3F) != 0; }},
        {"in a skipped wait", 211'000'000,
         [last = std::uint64_t{0}](Board& b) mutable {
             const std::uint64_t skipped = b.cpu().skipped_cycles();
             const bool in_wait = skipped > last && (b.cpu().xpsr() & 0x3F) == 0;
             last = skipped;
             return in_wait;
         }},
    };
    for (const Found& f : found) {
        Case c = base;
        c.t1 = find_time(base, from, f.step, f.holds);
        c.t2 = std::uniform_int_distribution<Picos>(kMs, span() / 3)(rng);
        c.what = std::string(f.what) + " at " + seconds_text(c.t1);
        check_case(c, GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(SkipAhead, Snapshot, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Skip" : "NoSkip"; });

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

class SnapshotFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " is not built";
        auto b = fresh();
        b->run_for(5'300 * kMs);
        good = b->snapshot();
    }
    static std::unique_ptr<Board> fresh(std::shared_ptr<const Image> img = image()) {
        auto b = std::make_unique<Board>();
        b->set_diagnostic_sink([](std::string_view) {});
        b->load(std::move(img));
        return b;
    }
    static void set_le(std::vector<std::uint8_t>& f, std::size_t at, std::uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    // The checksums made right again, so that what lies behind them is what gets read.
    static void reseal(std::vector<std::uint8_t>& f) {
        set_le(f, 40, f.size() - 64, 8);
        set_le(f, 48, crc32_of(std::span(f).subspan(64)), 4);
        set_le(f, 52, crc32_of(std::span(f).first(52)), 4);
    }
    std::vector<std::uint8_t> good;
};

TEST_F(SnapshotFile, DamagedOrMismatchedFilesAreRefusedWithWhatIsWrong) {
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* says;
    };
    const Case cases[] = {
        {"an empty file", [](auto& f) { f.clear(); }, "not an orvex-sim snapshot"},
        {"another kind of file", [](auto& f) { f[0] = 0x7F; }, "not an orvex-sim snapshot"},
        {"a newer format",
         [](auto& f) {
             set_le(f, 8, Board::kSnapshotFormat + 1, 4);
             reseal(f);
         },
         "newer than the format 1"},
        {"a damaged header", [](auto& f) { f[30] ^= 1; }, "header is damaged"},
        {"cut short", [](auto& f) { f.resize(f.size() - 100); }, "cut short"},
        {"cut inside the header", [](auto& f) { f.resize(40); }, "cut short"},
        {"bytes added", [](auto& f) { f.push_back(0); }, "has bytes added"},
        {"a damaged body", [](auto& f) { f[f.size() / 2] ^= 0x10; }, "checksum does not match"},
        {"another image's hash",
         [](auto& f) {
             f[16] ^= 1;
             reseal(f);
         },
         "of another image"},
        {"a section cut short behind good checksums",
         [](auto& f) {
             f.resize(f.size() - 7);
             reseal(f);
         },
         "cut short or damaged"},
        {"a section renamed behind good checksums",
         [](auto& f) {
             f[64 + 8] = 'X';  // the first section's name, after its length
             reseal(f);
         },
         "where 'clock' belongs"},
        {"a section from a newer build",
         [](auto& f) {
             f[64 + 8 + 5] = 9;  // "clock", then its version
             reseal(f);
         },
         "newer than the 1 this orvex-sim reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> f = good;
        c.damage(f);
        auto b = fresh();
        try {
            b->load_snapshot(f);
            ADD_FAILURE() << "loaded";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST_F(SnapshotFile, AStateOfAnotherImageIsRefused) {
    auto other = fresh(std::make_shared<const Image>(ORVEX_FIXTURE_ELF));
    try {
        other->load_snapshot(good);
        ADD_FAILURE() << "loaded";
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("of another image"), std::string::npos) << e.what();
    }
}

TEST_F(SnapshotFile, AnyDamageBehindGoodChecksumsIsRefusedAndLeavesTheBoardAsItWas) {
    // Bytes all over the body, changed and sealed again: the reader either takes it (a value
    // that is still a state, which then runs) or says what is wrong; it never reads out of
    // bounds (the sanitizers watch) nor changes the board it failed to load into.
    auto reference = fresh();
    reference->run_for(2'000 * kMs);
    const Cycle before = reference->scheduler().now();
    const std::uint64_t insns = reference->cpu().instructions();
    std::mt19937 rng(7);
    unsigned refused = 0;
    for (std::size_t at = 64; at < good.size(); at += 1 + rng() % 97) {
        std::vector<std::uint8_t> f = good;
        f[at] = static_cast<std::uint8_t>(f[at] ^ (1u << (rng() % 8)));
        reseal(f);
        auto b = fresh();
        b->run_for(2'000 * kMs);
        try {
            b->load_snapshot(f);
            b->run_for(50 * kMs);  // a state it took runs (wrongly, maybe, but safely)
            continue;
        } catch (const StateError&) {
            ++refused;
        }
        ASSERT_EQ(b->scheduler().now(), before) << "byte " << at;
        ASSERT_EQ(b->cpu().instructions(), insns) << "byte " << at;
    }
    EXPECT_GT(refused, 10u);
}

}  // namespace
}  // namespace orvex
