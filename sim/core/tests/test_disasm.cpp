// The disassembler against arm-none-eabi-objdump, over the firmware image's code (when it has
// been built) and a file of every form ARMv6-M has. Differences of spelling only are
// normalised: objdump's ".n"/".w" suffixes, "@" comments, "<symbol>" after branch targets,
// its bare hexadecimal targets, and its CPSR/PSR names for APSR/xPSR. And against the
// instruction executor: what it says is undefined is what the executor faults on as undefined.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "orvex/testing/temp_dir.hpp"
#include "support.hpp"

namespace orvex::test {
namespace {

std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// Compiled once: std::regex is slow to build.
const std::regex kRe1("[\\t ]+");
const std::regex kRe2("^ | $");
const std::regex kRe3("\\s*@.*$");
const std::regex kRe4(" <[^>]*>");
const std::regex kRe5("^(\\w+)\\.[nw](\\s)");
const std::regex kRe6("^(b\\w*|bl)\\s+([0-9a-f]+)$");
const std::regex kRe7("CPSR_f");
const std::regex kRe8("\\bCPSR\\b");
const std::regex kRe9("\\bPSR\\b");
const std::regex kRe10("\\bsb\\b");
const std::regex kRe11("\\bsl\\b");
const std::regex kRe12("\\bfp\\b");
const std::regex kRe13("\\s*;.*$");
const std::regex kRe14("^(\\w+)\\.[nw](\\s)");
const std::regex kRe15("^(b|bl|b[a-z]{2}) 0x0*([0-9a-f]+)$");

std::string squeeze(std::string s) {
    s = std::regex_replace(s, kRe1, " ");
    s = std::regex_replace(s, kRe2, "");
    return s;
}

std::string normalise_objdump(std::string text) {
    text = std::regex_replace(text, kRe3, "");
    text = std::regex_replace(text, kRe4, "");
    text = std::regex_replace(text, kRe5, "$1$2");
    text = std::regex_replace(text, kRe6, "$1 0x$2");
    text = std::regex_replace(text, kRe7, "APSR_nzcvq");
    text = std::regex_replace(text, kRe8, "APSR");
    text = std::regex_replace(text, kRe9, "xPSR");
    text = std::regex_replace(text, kRe10, "r9");
    text = std::regex_replace(text, kRe11, "r10");
    text = std::regex_replace(text, kRe12, "r11");
    return squeeze(text);
}

std::string normalise_ours(std::string text) {
    text = std::regex_replace(text, kRe13, "");
    text = std::regex_replace(text, kRe14, "$1$2");
    // Branch targets as objdump prints them: hexadecimal without leading zeros.
    text = std::regex_replace(text, kRe15, "$1 0x$2");
    return squeeze(text);
}

bool have_binutils() {
    return std::system(
               "arm-none-eabi-as --version >/dev/null 2>&1 && "
               "arm-none-eabi-objdump --version >/dev/null 2>&1") == 0;
}
constexpr const char* kNoBinutils =
    "arm-none-eabi-as or arm-none-eabi-objdump is not on PATH (Debian: binutils-arm-none-eabi, "
    "which scripts/install-deps.sh installs)";

// Runs objdump on `elf` and compares every instruction line; returns the count compared.
unsigned compare_with_objdump(const std::string& elf) {
    const std::string dump = capture("arm-none-eabi-objdump -d " + elf);
    const std::regex line("^\\s*([0-9a-f]+):\\s+([0-9a-f]{4})(?: ([0-9a-f]{4}))?\\s+\\t(.*)$");
    std::istringstream in(dump);
    std::string l;
    unsigned n = 0, bad = 0;
    while (std::getline(in, l)) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        const std::string text = m[4].str();
        if (text.rfind(".word", 0) == 0 || text.rfind(".short", 0) == 0) continue;
        const auto addr = static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
        const auto h1 = static_cast<std::uint16_t>(std::stoul(m[2].str(), nullptr, 16));
        const auto h2 = m[3].matched
                            ? static_cast<std::uint16_t>(std::stoul(m[3].str(), nullptr, 16))
                            : std::uint16_t{0};
        ++n;
        const std::string theirs = normalise_objdump(text),
                          ours = normalise_ours(disassemble(addr, h1, h2));
        if (theirs != ours && ++bad <= 20)
            ADD_FAILURE() << std::hex << addr << ": objdump \"" << theirs << "\", ours \"" << ours
                          << "\" (raw " << disassemble(addr, h1, h2) << ")";
    }
    EXPECT_EQ(bad, 0u) << "of " << n;
    return n;
}

TEST(Disassembler, EveryFormMatchesObjdump) {
    if (!have_binutils()) GTEST_SKIP() << kNoBinutils;
    const std::string src = R"(
        lsls r1, r2, #3
        movs r1, r2
        lsrs r1, r2, #32
        asrs r7, r0, #1
        adds r0, r1, r2
        subs r0, r1, #3
        adds r0, #200
        subs r7, #1
        movs r5, #255
        cmp r1, #4
        ands r0, r1
        eors r0, r1
        lsls r0, r1
        lsrs r0, r1
        asrs r0, r1
        adcs r0, r1
        sbcs r0, r1
        rors r0, r1
        tst r0, r1
        rsbs r0, r1, #0
        cmp r0, r1
        cmn r0, r1
        orrs r0, r1
        muls r0, r1, r0
        bics r0, r1
        mvns r0, r1
        add r0, r8
        add sp, r1
        add r1, sp
        cmp r8, r1
        mov r8, r0
        mov r0, r1
        mov sp, r7
        bx lr
        blx r3
        ldr r3, [pc, #20]
        str r0, [r1, r2]
        strh r0, [r1, r2]
        strb r0, [r1, r2]
        ldrsb r0, [r1, r2]
        ldr r0, [r1, r2]
        ldrh r0, [r1, r2]
        ldrb r0, [r1, r2]
        ldrsh r0, [r1, r2]
        str r0, [r1, #124]
        ldr r0, [r1, #0]
        strb r0, [r1, #31]
        ldrb r0, [r1, #3]
        strh r0, [r1, #62]
        ldrh r0, [r1, #2]
        str r0, [sp, #1020]
        ldr r0, [sp, #0]
        add r0, sp, #8
        add sp, #508
        sub sp, #8
        sxth r0, r1
        sxtb r0, r1
        uxth r0, r1
        uxtb r0, r1
        push {r4, r5, lr}
        push {r0}
        pop {r4, pc}
        pop {r0-r7}
        cpsie i
        cpsid i
        rev r0, r1
        rev16 r0, r1
        revsh r0, r1
        bkpt 0
        bkpt 0xab
        nop
        yield
        wfe
        wfi
        sev
        stmia r0!, {r1, r2}
        ldmia r0!, {r1, r2}
        ldmia r0, {r0, r1}
    1:  beq 1b
        bne 1b
        bhi 2f
        ble 2f
        b 1b
        bl 1b
        bl 3f
        udf #0
        svc 0
        svc 255
    2:  msr PRIMASK, r0
        mrs r0, PRIMASK
        msr CONTROL, r0
        mrs r1, MSP
        msr PSP, r2
        msr APSR_nzcvq, r0
        mrs r0, APSR
        mrs r0, xPSR
        mrs r0, IPSR
        dsb
        dmb
        isb
        .inst.w 0xf7f3a3e8
        .rept 400
        nop
        .endr
    3:  nop
    )";
    const testing_support::TempDir dir("disasm");
    const std::string s = dir.write("t.s", ".syntax unified\n.cpu cortex-m0plus\n.thumb\n" + src);
    const std::string o = (dir / "t.o").string();
    ASSERT_EQ(std::system(("arm-none-eabi-as -o " + o + " " + s).c_str()), 0);
    EXPECT_GT(compare_with_objdump(o), 100u);
}

TEST(Disassembler, FirmwareTextMatchesObjdump) {
    if (!have_binutils()) GTEST_SKIP() << kNoBinutils;
    const std::string elf = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
    if (!std::ifstream(elf)) GTEST_SKIP() << elf << " not built yet (make firmware)";
    EXPECT_GT(compare_with_objdump(elf), 500u);
}

TEST(Disassembler, UndefinedEncodingsSaySo) {
    for (unsigned hw : {0xB100u, 0xBA80u, 0xBF01u, 0x4701u, 0xB600u}) {
        EXPECT_NE(disassemble(0, static_cast<std::uint16_t>(hw), 0).find("undefined"),
                  std::string::npos)
            << std::hex << hw;
    }
    EXPECT_NE(disassemble(0, 0xE800, 0x0000).find("undefined"), std::string::npos);
    EXPECT_EQ(instruction_size(0xF000), 4u);
    EXPECT_EQ(instruction_size(0xE7FE), 2u);
}

// UNPREDICTABLE forms that objdump, and so the disassembler, prints as instructions, while the
// executor faults on them as undefined.
bool unpredictable(std::uint32_t hw) {
    if ((hw & 0xF0FF) == 0xC000) return true;  // STM, LDM with no registers
    const unsigned d = ((hw >> 4) & 8) | (hw & 7), m = (hw >> 3) & 15;
    switch (hw & 0xFF00) {
    case 0x4400: return d == 15 && m == 15;  // ADD PC, PC
    case 0x4500: return d == 15 || m == 15;  // CMP with PC
    case 0x4700: return hw == 0x47F8;        // BLX PC
    default: return false;
    }
}

// Every first halfword, and the second halfwords of the 32-bit forms that tell them apart, run
// in HardFault (where a fault locks the core up and says why): the executor faults with
// "undefined instruction" exactly where the disassembler writes "undefined" or UDF.
TEST(Disassembler, UndefinedWhereTheExecutorFaultsUndefined) {
    Machine m;
    std::vector<std::uint32_t> vt(48, 0);
    vt[0] = kSramTop;
    vt[1] = 0x100 | 1;      // reset: UDF, into HardFault
    vt[3] = kSramBase | 1;  // HardFault: the instruction under test
    m.load_words(0, vt);
    m.load(0x100, {0x00, 0xDE});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cases;
    for (std::uint32_t hw = 0; hw < 0x10000; ++hw) {
        if (instruction_size(static_cast<std::uint16_t>(hw)) == 2) {
            cases.emplace_back(hw, 0);
            continue;
        }
        for (std::uint32_t hw2 : {0x0000, 0x8000, 0x8800, 0x8F4F, 0xA000, 0xD000, 0xF800})
            cases.emplace_back(hw, hw2);
    }
    for (std::uint32_t x = 0; x < 0x1000; ++x) {
        cases.emplace_back(0xF380 | (x >> 8), 0x8800 | (x & 0xFF));  // MSR: every Rn and SYSm
        cases.emplace_back(0xF3EF, 0x8000 | x);                      // MRS: every Rd and SYSm
    }
    for (std::uint32_t x = 0; x < 0x100; ++x) cases.emplace_back(0xF3BF, 0x8F00 | x);  // barriers

    unsigned bad = 0, undefined = 0;
    for (const auto& [hw, hw2] : cases) {
        m.load(kSramBase, {static_cast<std::uint8_t>(hw), static_cast<std::uint8_t>(hw >> 8),
                           static_cast<std::uint8_t>(hw2), static_cast<std::uint8_t>(hw2 >> 8)});
        m.cpu.reset();
        ASSERT_EQ(m.cpu.step(), StopReason::StepDone);  // the UDF
        ASSERT_EQ(m.cpu.reg(15), kSramBase);            // HardFault entered
        const bool faulted = m.cpu.step() == StopReason::Lockup &&
                             m.cpu.lockup().cause.rfind("undefined instruction", 0) == 0;
        const std::string text =
            disassemble(kSramBase, static_cast<std::uint16_t>(hw), static_cast<std::uint16_t>(hw2));
        const bool says = text.find("undefined") != std::string::npos || text.rfind("udf", 0) == 0;
        undefined += faulted;
        if (faulted != (says || unpredictable(hw)) && ++bad <= 20)
            ADD_FAILURE() << std::hex << hw << " " << hw2 << ": \"" << text << "\", the executor "
                          << (faulted ? "faults as undefined" : "does not fault as undefined");
    }
    EXPECT_EQ(bad, 0u) << "of " << cases.size();
    EXPECT_GT(undefined, 0u);
}

}  // namespace
}  // namespace orvex::test
