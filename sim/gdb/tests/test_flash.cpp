// Flash programming through the stub, as gdb's `load` does it with a probe: the memory map
// document, and vFlashErase / vFlashWrite / vFlashDone against a fake target whose first half
// of RAM stands for flash (blocks of 0x20 bytes).
#include <gtest/gtest.h>

#include "fake_target.hpp"
#include "orvex/gdb/flash.hpp"
#include "orvex/gdb/packet.hpp"

using namespace orvex::gdb;

namespace {

// Four blocks starting at the fake's RAM base 0x20000000: offsets 0x00, 0x20, 0x40 and 0x60. Flash
// ends at 0x80, where plain RAM begins.
constexpr std::uint32_t kFlash = fake::kRamBase, kFlashLen = 0x80, kBlock = 0x20;

struct Flash {
    fake::Target target;
    Flash() {
        target.map = {{MemoryRegion::Kind::Flash, kFlash, kFlashLen, kBlock},
                      {MemoryRegion::Kind::Ram, kFlash + kFlashLen, 0x80, 0}};
        // The fill differs from the erased value 0xFF, so an erase shows up in memory and a write
        // without one can be refused.
        std::fill(target.ram.begin(), target.ram.end(), 0x5A);  // programmed, not erased
    }
    // Each packet gets a new programmer, so nothing kept in that object carries over: a write can
    // tell that its block was erased only from what the target holds.
    std::string send(const std::string& packet) { return FlashProgrammer(target).handle(packet); }
    // Takes a target address, not an offset, and checks no bounds, so the address must lie within
    // the fake's RAM.
    std::uint8_t at(std::uint32_t addr) const { return target.ram[addr - fake::kRamBase]; }
};

// Packet numbers are hex without a 0x prefix; eight digits and the terminator fit the buffer.
std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

TEST(GdbFlash, TheMemoryMapMarksFlashWithItsBlockSize) {
    const std::string xml = memory_map_xml({{MemoryRegion::Kind::Flash, 0, 0x20000, 0x400},
                                            {MemoryRegion::Kind::Ram, 0x1ffff000, 0x4000, 0}});
    EXPECT_NE(
        xml.find("<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\""),
        std::string::npos);
    EXPECT_NE(xml.find("<memory type=\"flash\" start=\"0x0\" length=\"0x20000\">\n"
                       "    <property name=\"blocksize\">0x400</property>\n  </memory>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<memory type=\"ram\" start=\"0x1ffff000\" length=\"0x4000\"/>"),
              std::string::npos)
        << xml;
}

TEST(GdbFlash, EraseThenWriteAsLoadDoes) {
    Flash f;
    // Erases 0x40 bytes from 0x20000020, the two middle blocks, so that an untouched block on
    // either side shows an erase reaching too far.
    EXPECT_EQ(f.send("vFlashErase:" + hex32(kFlash + kBlock) + "," + hex32(2 * kBlock)), "OK");
    EXPECT_EQ(f.at(kFlash + kBlock - 1), 0x5A);  // the block before is left alone
    for (std::uint32_t a = kFlash + kBlock; a < kFlash + 3 * kBlock; ++a) ASSERT_EQ(f.at(a), 0xFF);
    EXPECT_EQ(f.at(kFlash + 3 * kBlock), 0x5A);
    // Binary data arrives escaped: 0x7d 0x5d is 0x7d.
    EXPECT_EQ(f.send("vFlashWrite:" + hex32(kFlash + kBlock) + ":ab" + std::string("\x7d\x5d", 2)),
              "OK");
    // The four data bytes sent become three in memory: a, b and 0x5d ^ 0x20 = 0x7d. The programmer
    // itself undoes the escape.
    EXPECT_EQ(f.at(kFlash + kBlock), 'a');
    EXPECT_EQ(f.at(kFlash + kBlock + 1), 'b');
    EXPECT_EQ(f.at(kFlash + kBlock + 2), 0x7d);
    EXPECT_EQ(f.send("vFlashDone"), "OK");
}

TEST(GdbFlash, WhatAProbeWouldRefuse) {
    const struct {
        const char* what;
        std::string packet;
        std::string reply;  // exactly, or the start of an "E." text
    } cases[] = {
        {"an erase that is not whole blocks",
         "vFlashErase:" + hex32(kFlash + 4) + "," + hex32(kBlock),
         "E.vFlashErase 0x20000004+0x20: not whole blocks of 0x20 bytes"},
        {"a length that is not whole blocks", "vFlashErase:" + hex32(kFlash) + ",10",
         "E.vFlashErase 0x20000000+0x10: not whole blocks"},
        {"an erase past flash", "vFlashErase:" + hex32(kFlash + kBlock) + "," + hex32(kFlashLen),
         "E.vFlashErase 0x20000020+0x80: not inside flash"},
        {"an erase of RAM", "vFlashErase:" + hex32(kFlash + kFlashLen) + "," + hex32(kBlock),
         "E.vFlashErase 0x20000080+0x20: not inside flash"},
        {"a write over bytes not erased", "vFlashWrite:" + hex32(kFlash + 3) + ":xy",
         "E.vFlashWrite: flash at 0x20000003 is not erased; erase its block first"},
        {"a write that runs out of flash", "vFlashWrite:" + hex32(kFlash + kFlashLen - 1) + ":xy",
         "E.vFlashWrite 0x2000007f+0x2: not inside flash"},
        {"no length", "vFlashErase:" + hex32(kFlash), "E01"},
        {"no data separator", "vFlashWrite:" + hex32(kFlash), "E01"},
        {"a bad address", "vFlashWrite:zz:ab", "E01"},
        {"not a flash packet", "vFlashNothing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh target for each case, so no case depends on the one before it.
        Flash f;
        const auto before = f.target.ram;
        const std::string reply = f.send(c.packet);
        // Cutting the reply to the expected length lets a case give only the start of a message.
        EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << reply;
        // An empty expectation is a prefix of any reply, so the comparison above would pass
        // whatever came back; this one demands a truly empty reply.
        if (c.reply.empty()) EXPECT_EQ(reply, "");
        // Refusal is all or nothing: the write at 0x2000007f has its first byte inside flash, yet
        // not even that one may change.
        EXPECT_EQ(f.target.ram, before) << "a refused packet changed memory";
    }
}

}  // namespace
