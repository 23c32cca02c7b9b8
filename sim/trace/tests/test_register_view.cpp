// A device's registers for a debugger: values by peek (never by a read, which a
// read-sensitive flag would notice), fields by the bus trace's names, and clear refusals.
#include <gtest/gtest.h>

#include "orvex/bus/bus.hpp"
#include "orvex/trace/register_view.hpp"

using namespace orvex;

namespace {

constexpr FieldDesc kCtrlFields[] = {{"EN", 0x80}, {"IE", 0x40}, {"PRE", 0x7}};
constexpr FieldDesc kStatFields[] = {{"RDY", 0x80}, {"OV", 0x08}};
// The widths differ on purpose: an 8-bit register is expected as two hex digits and the 16-bit one
// as four, and TMR_CNT, with no fields, ends its line after the value.
constexpr RegisterDesc kRegs[] = {
    {"TMR_CTRL", 0x0, 8, 0, RegAccess::ReadWrite, kCtrlFields},
    {"TMR_STAT", 0x1, 8, 0, RegAccess::WriteOneClear, kStatFields},
    {"TMR_CNT", 0x4, 16, 0, RegAccess::ReadOnly, {}},
};

// A timer whose status flags clear when read: a dump that read it would lose them.
class Timer final : public Device {
public:
    // 0xC5 is 0x80 + 0x40 + 5, hence EN|IE|PRE(5) in the expected view; 0x88 is 0x80 + 0x08, hence
    // RDY|OV.
    std::uint8_t ctrl = 0xC5, stat = 0x88;
    std::uint16_t cnt = 0x1234;
    bool gated = false;
    int reads = 0;
    std::string_view name() const override { return "TMR"; }
    // The value is taken through peek before the flags are cleared, so the reader still gets the
    // old status; a second read at offset 1 would return 0. The count goes up even when peek
    // refuses.
    bool read(std::uint32_t off, unsigned size, std::uint32_t& v) override {
        ++reads;
        const bool ok = peek(off, size, v);
        if (off == 1) stat = 0;
        return ok;
    }
    bool write(std::uint32_t, unsigned, std::uint32_t) override { return true; }
    // Changes no state, and fails for every offset while gated. Offsets other than 0 and 1 give
    // the counter.
    bool peek(std::uint32_t off, unsigned, std::uint32_t& v) override {
        if (gated) return false;
        v = off == 0 ? ctrl : off == 1 ? stat : cnt;
        return true;
    }
    std::span<const RegisterDesc> registers() const override { return kRegs; }
};

class Scs final : public Device {
public:
    std::string_view name() const override { return "SCS"; }
    bool read(std::uint32_t, unsigned, std::uint32_t& v) override { return v = 0, true; }
    bool write(std::uint32_t, unsigned, std::uint32_t) override { return true; }
    std::span<const RegisterDesc> registers() const override { return regs_; }
    // The register's prefix differs from the device's name, so the refusal cases can ask for this
    // device as either NVIC or SCS.
    static constexpr RegisterDesc regs_[] = {{"NVIC_ISER", 0x100, 32, 0, RegAccess::ReadWrite, {}}};
};

struct Fixture {
    Bus bus;
    Timer timer;
    Scs scs;
    Fixture() {
        bus.attach(0x40033000, timer);
        bus.attach_scs(scs);
    }
};

TEST(RegisterView, ValuesByPeekWithTheTraceFieldNames) {
    Fixture f;
    const std::string view = trace::describe_registers(f.bus, "tmr");  // any case
    EXPECT_EQ(view,
              "TMR at 0x40033000\n"
              "  TMR_CTRL   0x40033000  0xc5  EN|IE|PRE(5)\n"
              "  TMR_STAT   0x40033001  0x88  RDY|OV\n"
              "  TMR_CNT    0x40033004  0x1234\n");
    // One read at offset 1 would raise this count and also zero `stat`, so the two checks back
    // each other up.
    EXPECT_EQ(f.timer.reads, 0);
    EXPECT_EQ(f.timer.stat, 0x88);  // the flags are still there for the program to see
}

TEST(RegisterView, RefusalsSayWhyAndWhatThereIs) {
    Fixture f;
    // Makes every peek of the timer fail, which the first case depends on; the other names do not
    // reach the timer's values.
    f.timer.gated = true;
    struct Case {
        const char* name;
        bool unknown;  // invalid_argument, else runtime_error
        const char* says;
    };
    const Case cases[] = {
        {"TMR", false, "clock is gated off"},
        {"NVIC", false, "system control space"},
        {"SCS", false, "system control space"},
        {"PWT", true, "no peripheral named 'PWT' on this board; choose from TMR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            trace::describe_registers(f.bus, c.name);
            // Does not throw or return, so the remaining cases still run.
            ADD_FAILURE() << "no refusal";
        } catch (const std::invalid_argument& e) {
            // invalid_argument is a logic_error, not a runtime_error, so each refusal lands in
            // exactly one handler and the flag checks its type.
            EXPECT_TRUE(c.unknown);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.unknown);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(f.timer.reads, 0);
}

}  // namespace
