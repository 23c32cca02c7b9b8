// The register-access trace over a real bus with a small device that has a register table.
#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "orvex/bus/bus.hpp"
#include "orvex/trace/bus_trace.hpp"

using namespace orvex;
using namespace orvex::trace;

namespace {

constexpr FieldDesc kR1Fields[] = {{"PWTOV", 0x1},   {"PWTRDY", 0x2},  {"POVIE", 0x10},
                                   {"PRDYIE", 0x20}, {"PWTIE", 0x40},  {"PWTEN", 0x80},
                                   {"PRE", 0x700},   {"EDGE", 0x1800}, {"PPW", 0xFFFF0000}};
constexpr FieldDesc kR2Fields[] = {{"NPW", 0xFFFF}};
constexpr RegisterDesc kRegs[] = {
    {"PWT_R1", 0x0, 32, 0, RegAccess::ReadWrite, kR1Fields},
    {"PWT_R2", 0x4, 32, 0, RegAccess::ReadOnly, kR2Fields},
};

// Holds words; refuses offset 0x800 with a bus fault.
class Dev final : public Device {
public:
    explicit Dev(std::string_view n, bool with_table = true) : name_(n), table_(with_table) {}
    std::string_view name() const override { return name_; }
    bool read(std::uint32_t off, unsigned size, std::uint32_t& v) override {
        if (off == 0x800) return false;
        v = (mem[off / 4 % mem.size()] >> (off % 4 * 8)) & (size == 4 ? ~0u : (1u << size * 8) - 1);
        return true;
    }
    bool write(std::uint32_t off, unsigned, std::uint32_t v) override {
        if (off == 0x800) return false;
        mem[off / 4 % mem.size()] = v;
        return true;
    }
    std::span<const RegisterDesc> registers() const override {
        return table_ ? std::span<const RegisterDesc>(kRegs) : std::span<const RegisterDesc>{};
    }
    std::array<std::uint32_t, 4> mem{};

private:
    std::string_view name_;
    bool table_;
};

struct Fixture {
    Bus bus;
    Scheduler sched;
    Dev pwt{"PWT"};
    Dev gpio{"GPIOA", false};
    Fixture() {
        bus.set_scheduler(&sched);
        bus.attach(0x40033000, pwt);
        bus.attach(0x400FF000, gpio);
    }
};

}  // namespace

TEST(BusTracer, LinesNameRegisterWidthValueAndFields) {
    Fixture f;
    std::ostringstream out;
    Clock clock(f.sched, 20'000'000);
    BusTracer tracer(out, f.bus, "", &clock);
    f.bus.add_hook([&](const BusAccess& a) { tracer.on_access(a); });

    f.sched.advance_to(2469);
    std::uint32_t v = 0;
    f.bus.write(0x40033000, 4, 0x000000F0, 0x91c);
    f.bus.write(0x40033000, 4, 0x027109F2, 0x91e);
    f.bus.read(0x40033002, 2, v, 0x920);  // the upper half: only PPW lies there
    f.bus.read(0x40033004, 1, v, 0x922);
    f.bus.write(0x40033800, 4, 1, 0x924);        // refused by the device
    f.bus.write(0x400FF00C, 4, 0x10000, 0x926);  // no register table
    f.bus.write(0x1FFFF000, 4, 5, 0x928);        // SRAM: not traced
    f.bus.write(0x40033010, 4, 7, 0x92a);        // inside the page but not a named register
    tracer.flush();

    const std::string expected =
        "0.000123450 s  #2469       pc=0x0000091c  PWT  PWT_R1 w32 0x000000f0 "
        "PWTEN|PWTIE|PRDYIE|POVIE\n"
        "0.000123450 s  #2469       pc=0x0000091e  PWT  PWT_R1 w32 0x027109f2 "
        "PPW(625)|EDGE(1)|PRE(1)|PWTEN|PWTIE|PRDYIE|POVIE|PWTRDY\n"
        "0.000123450 s  #2469       pc=0x00000920  PWT  PWT_R1+2 r16 0x0271 PPW(625)\n"
        "0.000123450 s  #2469       pc=0x00000922  PWT  PWT_R2 r8 0x00\n"
        "0.000123450 s  #2469       pc=0x00000924  PWT  PWT+0x800 w32 0x00000000 FAULT\n"
        "0.000123450 s  #2469       pc=0x00000926  GPIOA  GPIOA+0x00c w32 0x00010000\n"
        "0.000123450 s  #2469       pc=0x0000092a  PWT  PWT+0x010 w32 0x00000007\n";
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(tracer.lines(), 7u);
}

TEST(BusTracer, FilterSelectsDevicesAndRejectsUnknownNames) {
    Fixture f;
    std::ostringstream out;
    BusTracer tracer(out, f.bus, " gpioa ");  // no clock: no time column
    f.bus.add_hook([&](const BusAccess& a) { tracer.on_access(a); });
    std::uint32_t v;
    f.bus.read(0x40033000, 4, v, 2);
    f.bus.read(0x400FF010, 4, v, 4);
    tracer.flush();
    EXPECT_EQ(out.str(), "#0          pc=0x00000004  GPIOA  GPIOA+0x010 r32 0x00000000\n");

    // Register-name prefixes select within a device (how NVIC and SCB are told apart).
    EXPECT_NO_THROW(BusTracer(out, f.bus, "pwt,PWT"));
    EXPECT_EQ(BusTracer::known_names(f.bus), (std::vector<std::string>{"GPIOA", "PWT"}));
    try {
        BusTracer bad(out, f.bus, "PWT,UART7");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("'UART7'"), std::string::npos) << msg;
        EXPECT_NE(msg.find("GPIOA,PWT"), std::string::npos) << msg;
    }
}

// A polling loop: one line for a run of identical accesses, with the count and the time of
// the last; anything that differs (value, PC, register, direction) ends the run.
TEST(BusTracer, RepeatsJoinIntoOneLineWithCountAndSpanUnlessAllAccesses) {
    struct Access {
        Cycle cycle;
        bool write;
        std::uint32_t offset, value, pc;
    };
    const Access accesses[] = {
        {100, false, 0x0, 0x00, 0x910}, {104, false, 0x0, 0x00, 0x910},
        {108, false, 0x0, 0x00, 0x910},                                  // 3 identical reads
        {112, false, 0x0, 0x02, 0x910},                                  // the value changes
        {116, false, 0x0, 0x02, 0x914},                                  // another PC
        {120, false, 0x4, 0x00, 0x914}, {124, false, 0x4, 0x00, 0x914},  // another register
        {128, true, 0x4, 0x00, 0x914},                                   // a write
        {132, false, 0x4, 0x00, 0x914},                                  // after the write
    };
    // pc=0x914 has a name; the others show as addresses.
    const auto names = [](std::uint32_t pc) {
        return pc == 0x914 ? std::string("wait_ready+0x4") : "0x" + std::to_string(pc);
    };
    const auto trace = [&](std::string_view devices) {
        Fixture f;
        Clock clock(f.sched, 20'000'000);
        std::ostringstream out;
        {
            BusTracer tracer(out, f.bus, devices, &clock, names);
            f.bus.add_hook([&](const BusAccess& a) { tracer.on_access(a); });
            for (const Access& a : accesses) {
                f.sched.advance_to(a.cycle);
                std::uint32_t v = a.value;
                f.pwt.mem[a.offset / 4] = a.value;
                if (a.write)
                    f.bus.write(0x40033000 + a.offset, 4, v, a.pc);
                else
                    f.bus.read(0x40033000 + a.offset, 4, v, a.pc);
            }
            EXPECT_EQ(tracer.accesses(), std::size(accesses));
        }  // the destructor writes the open line
        return out.str();
    };
    EXPECT_EQ(
        trace(""),
        "0.000005000 s  #100        0x2320                  PWT  PWT_R1 r32 0x00000000  "
        "x3 until 0.000005400 s  #108\n"
        "0.000005600 s  #112        0x2320                  PWT  PWT_R1 r32 0x00000002 PWTRDY\n"
        "0.000005800 s  #116        wait_ready+0x4          PWT  PWT_R1 r32 0x00000002 PWTRDY\n"
        "0.000006000 s  #120        wait_ready+0x4          PWT  PWT_R2 r32 0x00000000  "
        "x2 until 0.000006200 s  #124\n"
        "0.000006400 s  #128        wait_ready+0x4          PWT  PWT_R2 w32 0x00000000\n"
        "0.000006600 s  #132        wait_ready+0x4          PWT  PWT_R2 r32 0x00000000\n");
    // all-accesses: a line each, in the same form; it mixes with device names in any case.
    const std::string all = trace("All-Accesses,pwt");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<long>(std::size(accesses)));
    EXPECT_EQ(all.find(" x"), std::string::npos) << all;
    EXPECT_NE(all.find("#104        0x2320                  PWT  PWT_R1 r32 0x00000000\n"),
              std::string::npos)
        << all;
}

TEST(BusTracer, FieldNames) {
    const RegisterDesc& r1 = kRegs[0];
    EXPECT_EQ(BusTracer::describe_fields(r1, 0), "");
    EXPECT_EQ(BusTracer::describe_fields(r1, 0x700), "PRE(7)");
    EXPECT_EQ(BusTracer::describe_fields(r1, 0xFFFF0001), "PPW(65535)|PWTOV");
    // Bits that no field names do not show.
    EXPECT_EQ(BusTracer::describe_fields(r1, 0x0000000C), "");
}
