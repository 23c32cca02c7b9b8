#include "inputs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

namespace orvex::bench {

namespace {

const std::string kFirmware = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
const std::string kPrograms = ORVEX_SKIP_PROGRAMS_DIR;

constexpr const char* kMixtureFile = "random_mixture.vcd";
constexpr const char* kCaptureFile = "capture.vcd";

// Uniform in [0, 1) from the generator's raw output: the same on every standard library.
double uniform(std::mt19937& g) { return static_cast<double>(g() >> 8) / 16777216.0; }
double between(std::mt19937& g, double lo, double hi) { return lo + (hi - lo) * uniform(g); }
double log_between(std::mt19937& g, double lo, double hi) {
    return std::exp(between(g, std::log(lo), std::log(hi)));
}

// One channel's changes: (time in the file's unit, new level), strictly increasing times.
using Changes = std::vector<std::pair<std::uint64_t, bool>>;

struct Channel {
    std::string name;
    bool initial = false;
    Changes changes;
};

void write_vcd(const std::filesystem::path& path, const std::string& timescale,
               const std::vector<Channel>& channels) {
    std::ofstream out(path, std::ios::binary);
    out << "$comment written by bench_board $end\n$timescale " << timescale
        << " $end\n$scope module logic $end\n";
    for (std::size_t i = 0; i < channels.size(); ++i)
        out << "$var wire 1 " << static_cast<char>('!' + i) << ' ' << channels[i].name << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (std::size_t i = 0; i < channels.size(); ++i)
        out << (channels[i].initial ? '1' : '0') << static_cast<char>('!' + i) << '\n';
    out << "$end\n";
    // Merge the channels by time.
    std::vector<std::size_t> next(channels.size(), 0);
    for (;;) {
        std::uint64_t t = UINT64_MAX;
        for (std::size_t i = 0; i < channels.size(); ++i)
            if (next[i] < channels[i].changes.size())
                t = std::min(t, channels[i].changes[next[i]].first);
        if (t == UINT64_MAX) break;
        out << '#' << t << '\n';
        for (std::size_t i = 0; i < channels.size(); ++i)
            while (next[i] < channels[i].changes.size() && channels[i].changes[next[i]].first == t)
                out << (channels[i].changes[next[i]++].second ? '1' : '0')
                    << static_cast<char>('!' + i) << '\n';
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// 12 s of segments from 50 to 800 ms long, each drawn at random: a square wave from 5 Hz to
// 30 kHz (log-uniform) at a duty of 5 to 95 % with up to 5 % jitter, a pair of pulse widths
// from 5 us to 5 ms each with up to 3 % jitter, or a line stuck high or low. Nanoseconds;
// no phase under 2 us.
Channel random_mixture() {
    std::mt19937 g(20240611u);
    Channel ch{"pulse", false, {}};
    constexpr double kEnd = 12e9, kMinPhase = 2000;
    double t = 0;
    bool level = false;
    while (t < kEnd) {
        const double end = t + between(g, 50e6, 800e6);
        const auto kind = static_cast<unsigned>(g() % 10);
        if (kind == 9) {  // stuck
            const bool to = (g() & 1) != 0;
            if (to != level) {
                level = to;
                ch.changes.emplace_back(static_cast<std::uint64_t>(t) + 1, level);
            }
            t = end;
            continue;
        }
        double high, low, jitter;
        if (kind < 6) {
            const double period = 1e9 / log_between(g, 5, 30e3), duty = between(g, 0.05, 0.95);
            high = period * duty;
            low = period - high;
            jitter = between(g, 0, 0.05);
        } else {
            high = log_between(g, 5e3, 5e6);
            low = log_between(g, 5e3, 5e6);
            jitter = between(g, 0, 0.03);
        }
        const double spread = jitter * (high + low);
        double nominal = t,
               last = ch.changes.empty() ? 0 : static_cast<double>(ch.changes.back().first);
        while (nominal < end) {
            nominal += level ? high : low;
            const double at = std::max(nominal + between(g, -spread, spread), last + kMinPhase);
            level = !level;
            ch.changes.emplace_back(static_cast<std::uint64_t>(at), level);
            last = static_cast<double>(ch.changes.back().first);
        }
        t = std::max(end, last);
    }
    return ch;
}

// What a logic analyser sampling at 1 MHz records of a free-running 1.4 kHz oscillator: the
// frequency drifts by +-3 % over 2.7 s, the duty by +-2 % from cycle to cycle, each edge has
// half a microsecond of noise before it falls on a sample, and every 150 to 250 ms a glitch
// of 1 to 3 us flips the line in the middle of a phase. D1, a 10 Hz strobe, is recorded
// beside it. Microseconds.
std::vector<Channel> capture() {
    std::mt19937 g(7051u);
    Channel d0{"D0", true, {}}, d1{"D1", false, {}};
    constexpr double kEnd = 12e6, kPi = 3.14159265358979;
    double t = 0, next_glitch = between(g, 150e3, 250e3);
    bool level = true;
    std::uint64_t last = 0;
    while (t < kEnd) {
        const double period = 1e6 / (1400 * (1 + 0.03 * std::sin(2 * kPi * t / 2.7e6)));
        const double phase = period * (level ? between(g, 0.48, 0.52) : 0.5);
        if (t + phase / 2 > next_glitch && phase > 50) {
            // A glitch in the middle of this phase: two extra changes.
            const auto at = static_cast<std::uint64_t>(t + phase / 2);
            const auto width = static_cast<std::uint64_t>(1 + g() % 3);
            d0.changes.emplace_back(at, !level);
            d0.changes.emplace_back(at + width, level);
            next_glitch += between(g, 150e3, 250e3);
        }
        t += phase;
        level = !level;
        auto at = static_cast<std::uint64_t>(std::llround(t + between(g, -0.5, 0.5)));
        at = std::max(at, (d0.changes.empty() ? last : d0.changes.back().first) + 1);
        d0.changes.emplace_back(at, level);
        last = at;
    }
    for (std::uint64_t s = 50'000; s < 12'000'000; s += 50'000)
        d1.changes.emplace_back(s, (s / 50'000) % 2 == 1);
    return {d0, d1};
}

}  // namespace

std::vector<std::filesystem::path> write_vcd_inputs(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    write_vcd(dir / kMixtureFile, "1 ns", {random_mixture()});
    write_vcd(dir / kCaptureFile, "1 us", capture());
    return {dir / kMixtureFile, dir / kCaptureFile};
}

std::vector<Input> board_inputs(const std::filesystem::path& dir) {
    const std::string mixture = (dir / kMixtureFile).string(),
                      taken = (dir / kCaptureFile).string();
    return {
        {"square:125Hz", kFirmware, "square:125Hz"},
        {"square:1kHz", kFirmware, "square:1kHz"},
        {"square:10kHz", kFirmware, "square:10kHz"},
        {"square:50kHz", kFirmware, "square:50kHz"},
        {"pulses:6.4us,6.4us", kFirmware, "pulses:6.4us,6.4us"},
        {"square:3.3kHz,jitter=5", kFirmware, "square:3.3kHz,jitter=5"},
        {"pulses:150us,150us,jitter=2", kFirmware, "pulses:150us,150us,jitter=2"},
        {"square:125Hz,jitter=1", kFirmware, "square:125Hz,jitter=1"},
        {"square:800Hz,jitter=0.5", kFirmware, "square:800Hz,jitter=0.5"},
        {"square:5kHz,duty=30,jitter=10", kFirmware, "square:5kHz,duty=30,jitter=10,seed=7"},
        {"pulses:40us,700us,jitter=2.5", kFirmware, "pulses:40us,700us,jitter=2.5"},
        {"square:20kHz,jitter=2", kFirmware, "square:20kHz,jitter=2"},
        {"vcd: random mixture", kFirmware, "vcd:" + mixture},
        {"vcd: 1 MHz capture", kFirmware, "vcd:" + taken + ",signal=D0"},
        {"RTC_CNT polling loop", kPrograms + "/rtc_poll.elf", "square:125Hz"},
        {"compute-only loop", kPrograms + "/compute.elf", "square:125Hz"},
        {"WFI/WFE, PRIMASK set", kPrograms + "/wfi_primask.elf", "square:125Hz"},
    };
}

const Input& input_named(const std::vector<Input>& all, const std::string& label) {
    for (const Input& in : all)
        if (in.label == label) return in;
    throw std::out_of_range("bench_board: no input labelled " + label);
}

}  // namespace orvex::bench
