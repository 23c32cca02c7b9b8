/*
 * Checks the bus from outside with a device that logs what reaches it: region edges, byte order,
 * flash loading, device routing, and hooks that come and go during use. Each test builds its own
 * bus, so no state passes between tests. The device logs a call first and then answers with a
 * settable value and accept flag, which lets a test check separately what the model saw and what
 * the bus returned. Logs and hook records accumulate within a test unless cleared, so the expected
 * counts depend on the order of the steps.
 */
#include "orvex/bus/bus.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace orvex {
namespace {

// A device that records what reaches it and answers with a fixed pattern.
class RecordingDevice : public Device {
public:
    // One logged call. For a read, value is 0, since the answer is chosen only after logging.
    struct Call {
        bool write;
        std::uint32_t offset;
        unsigned size;
        std::uint32_t value;
    };
    explicit RecordingDevice(const char* n = "rec") : name_(n) {}
    std::string_view name() const override { return name_; }
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override {
        // Logged before accept is applied, so a refused call still counts as having reached the
        // device.
        calls.push_back({false, offset, size, 0});
        // Set even when the call is refused, which lets the tests show that the bus discards it
        // and yields 0.
        value = answer;
        return accept;
    }
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        calls.push_back({true, offset, size, value});
        return accept;
    }
    std::vector<Call> calls;
    std::uint32_t answer = 0xA1B2C3D4;  // wider than a byte on purpose
    bool accept = true;

private:
    // Only the pointer is kept, so the string must outlive the device; the tests pass literals.
    const char* name_;
};

// A row of the address map table. The two results differ only for flash, which can be read but not
// written; what labels a failing row.
struct MapCase {
    std::uint32_t addr;
    unsigned size;
    bool read_ok;
    bool write_ok;
    const char* what;
};

TEST(BusMap, EdgesOfEachRegion) {
    Bus bus;
    RecordingDevice dev, scs("scs");
    bus.attach(0x40052000, dev);
    bus.attach_scs(scs);
    // The rows sit on both sides of the boundaries: flash ends at 0x0001FFFF, SRAM covers
    // 0x1FFFF000-0x20002FFF and the SCS 0xE000E000-0xE000EFFF. A word at 0x0001FFFE has only 2
    // bytes left in flash and faults as a whole. For a word at 0xFFFFFFFF, address plus size would
    // wrap to 3, inside flash, so that row guards against comparing end addresses.
    const MapCase cases[] = {
        {0x00000000, 4, true, false, "first flash word"},
        {0x0001FFFF, 1, true, false, "last flash byte"},
        {0x0001FFFC, 4, true, false, "last flash word"},
        {0x0001FFFE, 4, false, false, "word straddling the end of flash"},
        {0x00020000, 1, false, false, "first byte past flash"},
        {0x1FFFEFFF, 1, false, false, "byte just below SRAM"},
        {0x1FFFF000, 1, true, true, "first SRAM byte"},
        {0x20002FFF, 1, true, true, "last SRAM byte"},
        {0x20002FFC, 4, true, true, "last SRAM word"},
        {0x20002FFE, 4, false, false, "word straddling the end of SRAM"},
        {0x20003000, 1, false, false, "first byte past SRAM"},
        {0x20003000, 4, false, false, "first word past SRAM"},
        {0x3FFFFFFC, 4, false, false, "below the peripherals"},
        {0x40000000, 4, false, false, "unclaimed first peripheral page"},
        {0x40051FFC, 4, false, false, "unclaimed page just below a claimed one"},
        {0x40052000, 4, true, true, "claimed page"},
        {0x40052FFF, 1, true, true, "last byte of a claimed page"},
        {0x40053000, 4, false, false, "unclaimed page just above a claimed one"},
        {0x400FF000, 4, false, false, "last peripheral page, unclaimed"},
        {0x40100000, 4, false, false, "past the peripherals"},
        {0xE000DFFC, 4, false, false, "just below the SCS"},
        {0xE000E000, 4, true, true, "first SCS word"},
        {0xE000EFFC, 4, true, true, "last SCS word"},
        {0xE000F000, 4, false, false, "just past the SCS"},
        {0xFFFFFFFC, 4, false, false, "top of the address space"},
        {0xFFFFFFFF, 4, false, false, "word wrapping around the address space"},
        {0x1FFFF000, 3, false, false, "size 3"},
        {0x1FFFF000, 0, false, false, "size 0"},
        {0x1FFFF000, 8, false, false, "size 8"},
    };
    for (const MapCase& c : cases) {
        // Starts non-zero, so the check for 0 below proves that the bus itself cleared it.
        std::uint32_t v = 0x5555;
        EXPECT_EQ(bus.read(c.addr, c.size, v), c.read_ok) << c.what;
        if (!c.read_ok) {
            EXPECT_EQ(v, 0u) << c.what << ": a faulting read yields 0";
        }
        EXPECT_EQ(bus.write(c.addr, c.size, 0x12), c.write_ok) << c.what;
    }
}

TEST(BusMap, SramIsLittleEndianAndNarrowWritesMerge) {
    Bus bus;
    // Memory now holds 44 33 22 11 from 0x20000000 upwards. That gives 0x44 at offset 0, 0x11 at
    // offset 3, and 0x22 | 0x11 << 8 = 0x1122 for the halfword at offset 2.
    ASSERT_TRUE(bus.write(0x20000000, 4, 0x11223344));
    std::uint32_t v = 0;
    ASSERT_TRUE(bus.read(0x20000000, 1, v));
    EXPECT_EQ(v, 0x44u);
    ASSERT_TRUE(bus.read(0x20000003, 1, v));
    EXPECT_EQ(v, 0x11u);
    ASSERT_TRUE(bus.read(0x20000002, 2, v));
    EXPECT_EQ(v, 0x1122u);
    ASSERT_TRUE(bus.write(0x20000001, 1, 0xFFFFFFAB));  // only the low byte is stored
    ASSERT_TRUE(bus.read(0x20000000, 4, v));
    EXPECT_EQ(v, 0x1122AB44u);
    // The raw pointer sees the same bytes, SRAM base first.
    EXPECT_EQ(bus.sram()[0x20000000 - kSramBase], 0x44);
    // An unaligned word inside SRAM does not misbehave (the core faults it before asking).
    ASSERT_TRUE(bus.read(0x20000001, 4, v));
    // The bytes at offsets 1 to 4 are AB 22 11 00. The last lies beyond the word written above and
    // still has SRAM's initial zero.
    EXPECT_EQ(v, 0x001122ABu);
}

TEST(BusMap, FlashIsReadOnlyToTheCoreButLoadable) {
    Bus bus;
    std::uint32_t v = 0;
    ASSERT_TRUE(bus.read(0x100, 4, v));
    EXPECT_EQ(v, 0xFFFFFFFFu) << "flash starts erased";
    // Lowest address first, so these four bytes read back as 0x12345678.
    const std::array<std::uint8_t, 4> bytes{0x78, 0x56, 0x34, 0x12};
    ASSERT_TRUE(bus.poke(0x100, bytes));
    EXPECT_FALSE(bus.write(0x100, 4, 0));
    // A byte inside the same word: the refusal does not depend on width or alignment.
    EXPECT_FALSE(bus.write(0x101, 1, 0));
    ASSERT_TRUE(bus.read(0x100, 4, v));
    EXPECT_EQ(v, 0x12345678u) << "a refused write must leave flash untouched";
}

TEST(BusMap, LoadAndPeekRejectSpansLeavingARegion) {
    Bus bus;
    const std::vector<std::uint8_t> four(4, 0xAB);
    std::array<std::uint8_t, 4> out{};
    // Four bytes at kFlashSize - 4 end exactly at the boundary. Starting two bytes later, half of
    // them would fall outside, and the whole span is refused.
    EXPECT_TRUE(bus.poke(kFlashSize - 4, four));
    EXPECT_FALSE(bus.poke(kFlashSize - 2, four));
    EXPECT_TRUE(bus.poke(0x20002FFC, four));
    EXPECT_FALSE(bus.poke(0x20002FFE, four));
    EXPECT_FALSE(bus.poke(0x1FFFEFFE, four)) << "starts below SRAM";
    // The distance from the SRAM base is 0xE0000FFE, far more than the region holds, so this fails
    // before the length is looked at.
    EXPECT_FALSE(bus.poke(0xFFFFFFFE, four)) << "wraps around";
    EXPECT_FALSE(bus.poke(0x40052000, four)) << "never reaches a device";
    EXPECT_TRUE(bus.peek(0x20002FFC, out));
    // Reads back the last byte poked at 0x20002FFC above; the refused pokes in between left it
    // alone.
    EXPECT_EQ(out[3], 0xAB);
    EXPECT_FALSE(bus.peek(0x20002FFD, out));
    EXPECT_FALSE(bus.peek(0xE000E000, out));
    // Whole SRAM in one go.
    std::vector<std::uint8_t> all(kSramSize, 0x5A);
    EXPECT_TRUE(bus.poke(kSramBase, all));
    // One byte further on, only 0x3FFF of the 0x4000 bytes would fit.
    EXPECT_FALSE(bus.poke(kSramBase + 1, all));
}

TEST(BusFlashChange, LoadBumpsGenerationAndTellsListenersTheRange) {
    Bus bus;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    const std::size_t id =
        bus.add_flash_listener([&](std::uint32_t a, std::uint32_t n) { seen.emplace_back(a, n); });
    const std::uint64_t g0 = bus.flash_generation();
    const std::array<std::uint8_t, 6> bytes{1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(bus.poke(0x200, bytes));
    // Only growth is required, so the test does not depend on the size of the step.
    EXPECT_GT(bus.flash_generation(), g0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(0x200u, 6u));

    const std::uint64_t g1 = bus.flash_generation();
    // The same bytes go to SRAM, so the region is the only reason for the counter to stay put.
    ASSERT_TRUE(bus.poke(0x20000000, bytes));
    EXPECT_EQ(bus.flash_generation(), g1) << "an SRAM load is not a flash change";
    EXPECT_FALSE(bus.poke(kFlashSize - 2, bytes));
    EXPECT_EQ(bus.flash_generation(), g1) << "a refused load changes nothing";
    EXPECT_EQ(seen.size(), 1u);

    bus.flash()[0x300] = 0;  // a raw write must be announced by whoever makes it
    bus.notify_flash_changed(0x300, 1);
    EXPECT_GT(bus.flash_generation(), g1);
    EXPECT_EQ(seen.size(), 2u);

    bus.remove_flash_listener(id);
    // The load must still succeed with the listener gone; its emptied slot is skipped.
    ASSERT_TRUE(bus.poke(0x200, bytes));
    EXPECT_EQ(seen.size(), 2u);
}

TEST(BusDevices, PageOffsetsWidthsAndRefusals) {
    Bus bus;
    RecordingDevice dev;
    bus.attach(0x40052000, dev);
    EXPECT_EQ(bus.device_at(0x40052FFF), &dev);
    EXPECT_EQ(bus.device_at(0x40053000), nullptr);

    struct Case {
        std::uint32_t addr;
        unsigned size;
        std::uint32_t expect;  // what a read of `answer` yields at that width
    };
    // Offsets 4, 6 and 7 are each aligned for their width. The device gives the same word whatever
    // the offset, and the bus keeps its low bytes without shifting by address: 0xC3D4 for a
    // halfword, 0xD4 for a byte.
    for (const Case& c : {Case{0x40052004, 4, 0xA1B2C3D4}, Case{0x40052006, 2, 0xC3D4},
                          Case{0x40052007, 1, 0xD4}}) {
        // Cleared each round, so calls[0] below belongs to this access.
        dev.calls.clear();
        std::uint32_t v = 0;
        ASSERT_TRUE(bus.read(c.addr, c.size, v));
        EXPECT_EQ(v, c.expect) << "a model's value is cut to the access width";
        ASSERT_EQ(dev.calls.size(), 1u);
        EXPECT_EQ(dev.calls[0].offset, c.addr - 0x40052000);
        EXPECT_EQ(dev.calls[0].size, c.size);
    }

    dev.calls.clear();
    // Offset 2 is aligned for a halfword, so the write goes through, but the upper 0xFFFF is
    // masked off before the model logs it.
    ASSERT_TRUE(bus.write(0x40052002, 2, 0xFFFF1234));
    ASSERT_EQ(dev.calls.size(), 1u);
    EXPECT_TRUE(dev.calls[0].write);
    EXPECT_EQ(dev.calls[0].offset, 2u);
    EXPECT_EQ(dev.calls[0].value, 0x1234u);

    // Misaligned accesses never reach the model: its offsets are aligned by contract.
    dev.calls.clear();
    std::uint32_t v = 0;
    // Offset 2 with size 4 gives 2 & 3 = 2, and offset 1 with size 2 gives 1 & 1 = 1. Neither is
    // zero, so route() returns no device.
    EXPECT_FALSE(bus.read(0x40052002, 4, v));
    EXPECT_FALSE(bus.write(0x40052001, 2, 0));
    EXPECT_TRUE(dev.calls.empty());

    // A model that refuses (gated clock) makes a bus fault.
    dev.accept = false;
    // With 7 here and the model still writing its answer before it refuses, a result of 0 can only
    // come from the bus.
    v = 7;
    EXPECT_FALSE(bus.read(0x40052000, 4, v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(bus.write(0x40052000, 4, 1));
}

// The core's own path to devices answers as read() and write() do, everywhere: what reaches
// the device, the value, the fault, and what hooks see.
TEST(BusDevices, DevicePathOfTheCoreAnswersAsReadAndWrite) {
    Bus bus;
    RecordingDevice dev, refusing("refusing"), scs("scs");
    refusing.accept = false;
    bus.attach(0x40052000, dev);
    bus.attach(0x40060000, refusing);
    bus.attach_scs(scs);
    std::vector<BusAccess> seen;
    // Runs one access by either path and returns what can be observed as a tuple, so a single
    // comparison covers result, value, device calls and hook records. The logs are cleared first
    // and v restarts from the same pattern; otherwise leftovers from the previous access would
    // make equal paths look different.
    auto access = [&](bool direct, bool write, std::uint32_t addr, unsigned size) {
        dev.calls.clear();
        scs.calls.clear();
        seen.clear();
        std::uint32_t v = 0x5A5A5A5A;
        const bool ok =
            write ? (direct ? bus.write_device(addr, size, 0xFFFF1234, 9)
                            : bus.write(addr, size, 0xFFFF1234, 9))
                  : (direct ? bus.read_device(addr, size, v, 9) : bus.read(addr, size, v, 9));
        return std::make_tuple(ok, v, dev.calls.size(), scs.calls.size(), seen.size(),
                               seen.empty() ? 0u : seen[0].value);
    };
    // The first round compares the paths with no hook registered, the second with a hook on
    // everything.
    for (const bool hooked : {false, true}) {
        std::size_t hook = 0;
        if (hooked) hook = bus.add_hook([&](const BusAccess& a) { seen.push_back(a); });
        // The list mixes aligned and misaligned offsets in a claimed page, unclaimed pages, a
        // refusing device, both outer edges of the peripheral range, the SCS, SRAM and flash. With
        // four sizes, 3 being invalid, and two directions, that is 12 * 4 * 2 = 96 comparisons per
        // round.
        for (const std::uint32_t addr :
             {0x40052004u, 0x40052006u, 0x40052007u, 0x40052FFFu, 0x40053000u, 0x40060000u,
              0x400FFFFCu, 0x40100000u, 0x3FFFFFFCu, 0xE000ED00u, 0x20000000u, 0x00000010u})
            for (const unsigned size : {1u, 2u, 3u, 4u})
                for (const bool write : {false, true})
                    EXPECT_EQ(access(true, write, addr, size), access(false, write, addr, size))
                        << std::hex << addr << " size " << size << (write ? " write" : " read")
                        << (hooked ? " hooked" : "");
        if (hooked) bus.remove_hook(hook);
    }
}

TEST(BusDevices, ScsIsRoutedWithItsOffset) {
    Bus bus;
    RecordingDevice scs("scs");
    std::uint32_t v = 0;
    EXPECT_FALSE(bus.read(0xE000ED00, 4, v)) << "no SCS attached yet";
    bus.attach_scs(scs);
    ASSERT_TRUE(bus.write(0xE000ED0C, 4, 0x05FA0004));
    ASSERT_EQ(scs.calls.size(), 1u);
    // Counted from the SCS base: 0xE000ED0C - 0xE000E000 = 0xD0C.
    EXPECT_EQ(scs.calls[0].offset, 0xD0Cu);
    EXPECT_EQ(bus.device_at(0xE000E010), &scs);
}

TEST(BusDevices, AttachRejectsBadPagesWithTheirNames) {
    Bus bus;
    RecordingDevice a("uart"), b("pwt");
    bus.attach(0x4006C000, a);
    // Turns an attempt to attach into its error text. "no exception" contains none of the
    // fragments searched for below, so a missing throw fails the check.
    const auto message = [&](std::uint32_t base) {
        try {
            bus.attach(base, b);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_NE(message(0x4006C000).find("already claimed by 'uart'"), std::string::npos);
    EXPECT_NE(message(0x40033004).find("not a 4 KiB page base"), std::string::npos);
    EXPECT_NE(message(0x40100000).find("0x40100000"), std::string::npos);
    EXPECT_NE(message(0x20000000).find("'pwt'"), std::string::npos);
    // Works after four refusals for the same device, since a refused attach() changes no table.
    bus.attach(0x40033000, b);
    const auto list = bus.devices();
    ASSERT_EQ(list.size(), 2u);
    // Ordered by address, not by time of attachment: b was attached last but has the lower page.
    EXPECT_EQ(list[0].base, 0x40033000u);
    EXPECT_EQ(list[1].device, &a);
}

TEST(BusHooks, SeeEveryDataAccessWithItsContext) {
    Bus bus;
    Scheduler sched;
    bus.set_scheduler(&sched);
    RecordingDevice dev;
    bus.attach(0x40052000, dev);
    std::vector<BusAccess> seen;
    EXPECT_FALSE(bus.has_hooks());
    const std::size_t id = bus.add_hook([&](const BusAccess& a) { seen.push_back(a); });
    EXPECT_TRUE(bus.has_hooks());

    // Without this the cycle would not be distinguishable from the 0 reported when no scheduler is
    // set.
    sched.advance_to(1234);
    std::uint32_t v = 0;
    // Four accesses with different outcomes: an SRAM write, a device read, a write refused by
    // flash and a read past the end of SRAM. The distinct last arguments let the records be
    // matched to their accesses.
    ASSERT_TRUE(bus.write(0x20000010, 2, 0xBEEF, 0x150));
    ASSERT_TRUE(bus.read(0x40052004, 1, v, 0x152));
    EXPECT_FALSE(bus.write(0x00000040, 4, 9, 0x154));
    EXPECT_FALSE(bus.read(0x20003000, 4, v, 0x156));

    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].cycle, 1234u);
    EXPECT_EQ(seen[0].pc, 0x150u);
    EXPECT_EQ(seen[0].addr, 0x20000010u);
    EXPECT_EQ(seen[0].value, 0xBEEFu);
    EXPECT_EQ(seen[0].size, 2);
    EXPECT_EQ(seen[0].kind, AccessKind::Write);
    EXPECT_FALSE(seen[0].fault);
    // Memory has no device behind it, so the record carries null.
    EXPECT_EQ(seen[0].device, nullptr);
    EXPECT_EQ(seen[1].kind, AccessKind::Read);
    EXPECT_EQ(seen[1].value, 0xD4u);
    EXPECT_EQ(seen[1].device, &dev);
    EXPECT_TRUE(seen[2].fault);
    // The write carried 9, but a refused write is reported with value 0.
    EXPECT_EQ(seen[2].value, 0u);
    EXPECT_TRUE(seen[3].fault);
    EXPECT_EQ(seen[3].addr, 0x20003000u);

    // Loader and debugger accesses are not core accesses.
    std::array<std::uint8_t, 2> two{};
    ASSERT_TRUE(bus.poke(0x20000000, two));
    ASSERT_TRUE(bus.peek(0x20000000, two));
    EXPECT_EQ(seen.size(), 4u);

    bus.remove_hook(id);
    bus.remove_hook(id);    // twice is harmless
    bus.remove_hook(9999);  // unknown too
    EXPECT_FALSE(bus.has_hooks());
    ASSERT_TRUE(bus.read(0x20000010, 2, v));
    EXPECT_EQ(seen.size(), 4u);
}

TEST(BusHooks, HooksMayRemoveThemselvesAndAddOthers) {
    Bus bus;
    int once_calls = 0, later_calls = 0, steady_calls = 0;
    std::size_t once = 0;
    bool added = false;
    // The lambda captures once by reference, so it sees the id stored after add_hook() returns. It
    // first runs at the read further down.
    once = bus.add_hook([&](const BusAccess&) {
        ++once_calls;
        // The slot is only marked dead here. The running callable is freed after notify() has
        // finished its loop.
        bus.remove_hook(once);  // a one-shot watchpoint
        if (!added) {
            added = true;
            // Capture-heavy so the callable lives on the heap: destroying it while it runs
            // would show under ASan.
            std::array<int, 32> big{};
            // big is all zero, so a call adds exactly 1; using it in the body makes the lambda
            // really capture the array.
            bus.add_hook([&, big](const BusAccess&) { later_calls += 1 + big[0]; });
        }
    });
    bus.add_hook([&](const BusAccess&) { ++steady_calls; });
    std::uint32_t v = 0;
    ASSERT_TRUE(bus.read(0x20000000, 4, v));
    EXPECT_EQ(once_calls, 1);
    EXPECT_EQ(steady_calls, 1) << "removing one hook must not skip the next";
    EXPECT_EQ(later_calls, 0) << "a hook added during a call starts with the next access";
    ASSERT_TRUE(bus.read(0x20000000, 4, v));
    EXPECT_EQ(once_calls, 1);
    EXPECT_EQ(steady_calls, 2);
    EXPECT_EQ(later_calls, 1);
}

TEST(BusHooks, DeviceHooksWatchTheirDevicesOnlyAndLeaveTheRestAsItWas) {
    Bus bus;
    RecordingDevice watched("watched"), other("other"), scs("scs");
    bus.attach(0x40052000, watched);
    bus.attach(0x40053000, other);
    bus.attach_scs(scs);
    std::vector<BusAccess> seen;
    const std::size_t id =
        bus.add_device_hook([&](const BusAccess& a) { seen.push_back(a); }, {&watched});
    EXPECT_FALSE(bus.has_hooks()) << "memory is not watched: the core's own paths stay";
    EXPECT_TRUE(watched.watched());
    EXPECT_FALSE(other.watched());

    std::uint32_t v = 0;
    ASSERT_TRUE(bus.read_device(0x40052004, 4, v, 0x100));   // the watched page
    ASSERT_TRUE(bus.write_device(0x40052008, 2, 7, 0x102));  // and a write to it
    ASSERT_TRUE(bus.read_device(0x40053004, 4, v, 0x104));   // another device
    // This also takes the watched path in write(), but its record has no device, so the hook's
    // list does not match and nothing is added to seen.
    ASSERT_TRUE(bus.write(0x20000000, 4, 1, 0x106));         // SRAM
    watched.accept = false;
    EXPECT_FALSE(bus.read_device(0x40052000, 1, v, 0x108));  // a fault is seen too
    // Two accepted accesses and one refused access to the watched device; the ones to the other
    // device and to SRAM are left out.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].pc, 0x100u);
    EXPECT_EQ(seen[0].device, &watched);
    EXPECT_EQ(seen[1].kind, AccessKind::Write);
    EXPECT_EQ(seen[1].value, 7u);
    EXPECT_TRUE(seen[2].fault);
    // The refused read is included, because the device logs before it answers.
    EXPECT_EQ(watched.calls.size(), 3u) << "every access still reaches the device";
    EXPECT_EQ(other.calls.size(), 1u);

    // Two hooks on one device: it stays watched until both are gone.
    const std::size_t second = bus.add_device_hook([](const BusAccess&) {}, {&watched});
    bus.remove_hook(id);
    EXPECT_TRUE(watched.watched());
    bus.remove_hook(second);
    EXPECT_FALSE(watched.watched());
    // Restored, or the next read would be refused by the model whichever path it took.
    watched.accept = true;
    ASSERT_TRUE(bus.read_device(0x40052004, 4, v, 0x10a));  // the direct path again
    EXPECT_EQ(seen.size(), 3u);

    // The SCS answers for itself: watching it costs what a hook on everything does, but the
    // hook still sees only its devices.
    const std::size_t on_scs =
        bus.add_device_hook([&](const BusAccess& a) { seen.push_back(a); }, {&scs});
    EXPECT_TRUE(bus.has_hooks());
    ASSERT_TRUE(bus.read(0xE000E100, 4, v, 0x10c));
    ASSERT_TRUE(bus.read(0x20000000, 4, v, 0x10e));
    // Two reads, one new record: the SRAM read is also passed to notify(), but the hook's device
    // list holds only the SCS.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].device, &scs);
    bus.remove_hook(on_scs);
    EXPECT_FALSE(bus.has_hooks());

    // A callable without a device, then a device without a callable. Both throw before a slot is
    // added or a counter changes.
    EXPECT_THROW(bus.add_device_hook([](const BusAccess&) {}, {}), std::invalid_argument);
    EXPECT_THROW(bus.add_device_hook({}, {&other}), std::invalid_argument);
}

}  // namespace
}  // namespace orvex
