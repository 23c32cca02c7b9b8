// The disassembler against arm-none-eabi-objdump, over the firmware image's code (when it has
// been built) and a file of every form ARMv6-M has. Differences of spelling only are
// normalised: objdump's ".n"/".w" suffixes, "@" comments, "<symbol>" after branch targets,
// its bare hexadecimal targets, and its CPSR/PSR names for APSR/xPSR.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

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

// Runs objdump on `elf` and compares every instruction line; returns the count compared.
unsigned compare_with_objdump(const std::string& elf) {
    const std::string dump = capture("arm-none-eabi-objdump -d --no-show-raw-insn=no " + elf +
                                     " 2>/dev/null || arm-none-eabi-objdump -d " + elf);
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
        const auto h2 = m[3].matched ? static_cast<std::uint16_t>(std::stoul(m[3].str(), nullptr, 16))
                                     : std::uint16_t{0};
        ++n;
        const std::string theirs = normalise_objdump(text), ours = normalise_ours(disassemble(addr, h1, h2));
        if (theirs != ours && ++bad <= 20)
            ADD_FAILURE() << std::hex << addr << ": objdump \"" << theirs << "\", ours \"" << ours
                          << "\" (raw " << disassemble(addr, h1, h2) << ")";
    }
    EXPECT_EQ(bad, 0u) << "of " << n;
    return n;
}

TEST(Disassembler, EveryFormMatchesObjdump) {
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
    char dir[] = "/tmp/orvex-disasm-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string d = dir;
    std::ofstream(d + "/t.s") << ".syntax unified\n.cpu cortex-m0plus\n.thumb\n" << src;
    ASSERT_EQ(std::system(("arm-none-eabi-as -o " + d + "/t.o " + d + "/t.s").c_str()), 0);
    EXPECT_GT(compare_with_objdump(d + "/t.o"), 100u);
    std::system(("rm -rf " + d).c_str());
}

TEST(Disassembler, FirmwareTextMatchesObjdump) {
    const std::string elf = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
    if (!std::ifstream(elf)) GTEST_SKIP() << elf << " not built yet (make firmware)";
    EXPECT_GT(compare_with_objdump(elf), 500u);
}

TEST(Disassembler, UndefinedEncodingsSaySo) {
    for (unsigned hw : {0xB100u, 0xBA80u, 0xBF01u, 0x4701u, 0xB600u}) {
        EXPECT_NE(disassemble(0, static_cast<std::uint16_t>(hw), 0).find("undefined"), std::string::npos) << std::hex << hw;
    }
    EXPECT_NE(disassemble(0, 0xE800, 0x0000).find("undefined"), std::string::npos);
    EXPECT_EQ(instruction_size(0xF000), 4u);
    EXPECT_EQ(instruction_size(0xE7FE), 2u);
}

}  // namespace
}  // namespace orvex::test
