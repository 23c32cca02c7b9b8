// Boots the real image on Unicorn's Cortex-M0 with a minimal fake of the chip's
// registers (the clock always locked, the transmitter always free) and checks what
// a board would see: the register writes of the bring-up, in order and at their
// widths, and the reports on the console. Interrupts are not modelled; the test
// stands in for the two handlers by writing their variables between reports.
#include "elf_file.hpp"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using image_test::ElfFile;
using image_test::firmware_path;

namespace {

constexpr std::uint32_t kFlashSize = 0x20000;
constexpr std::uint32_t kRamStart = 0x1FFFF000;
constexpr std::uint32_t kRamSize = 0x4000;
constexpr std::uint32_t kPeripherals = 0x40000000;
constexpr std::uint32_t kPeripheralsSize = 0x100000;
constexpr std::uint32_t kScs = 0xE000E000;

constexpr std::uint32_t kIcsS = 0x40064004;
constexpr std::uint32_t kUart2S1 = 0x4006C004;
constexpr std::uint32_t kUart2D = 0x4006C007;
constexpr std::uint32_t kGpioaPsor = 0x400FF004;
constexpr std::uint32_t kGpioaPcor = 0x400FF008;
constexpr std::uint32_t kGpioaPtor = 0x400FF00C;

struct Write {
    std::uint32_t address;
    unsigned width;  // bytes
    std::uint32_t value;
    bool operator==(const Write&) const = default;
};

std::string describe(const Write& w) {
    std::ostringstream out;
    out << std::hex << "0x" << w.address << " <- 0x" << w.value << " (" << std::dec << 8 * w.width
        << "-bit)";
    return out.str();
}

// Registers as bytes with reset values; a few read-only status bits are forced.
class FakeChip {
public:
    using Hook = void (*)(FakeChip&);

    FakeChip() {
        set(0x400FF018, 4, 0xFFFFFFFF);  // GPIOA_PIDR: inputs disabled
        set(0x40064000, 1, 0x04);        // ICS_C1: a bit the set-up must keep
        set(0x40064001, 1, 0x20);        // ICS_C2: BDIV 1
        set(0x40064002, 1, 0x80);        // ICS_C3: untrimmed
        set(0x40048014, 4, 0x00003000);  // SIM_SCGC: other gates
        set(0x4006C003, 1, 0x40);        // UART2_C2: a bit the set-up must keep
        set(0x40052000, 1, 0xA0);        // WDOG_CS1: enabled
    }

    std::uint32_t read(std::uint32_t address, unsigned width) const {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            auto it = bytes_.find(address + i);
            value |= static_cast<std::uint32_t>(it == bytes_.end() ? 0 : it->second) << (8 * i);
        }
        if (address == kIcsS) {
            value |= 0x40;  // LOCK
        }
        if (address == kUart2S1) {
            value |= 0x80;  // TDRE
        }
        if (address == kGpioaPsor || address == kGpioaPcor || address == kGpioaPtor) {
            value = 0;
        }
        return value;
    }

    void write(std::uint32_t address, unsigned width, std::uint32_t value) {
        writes.push_back({address, width, value});
        if (address == kUart2D) {
            console.push_back(static_cast<char>(value));
            if (on_console_byte) {
                on_console_byte(*this);
            }
            return;
        }
        set(address, width, value);
    }

    std::vector<Write> writes;
    std::string console;
    Hook on_console_byte = nullptr;
    uc_engine* uc = nullptr;

private:
    void set(std::uint32_t address, unsigned width, std::uint32_t value) {
        for (unsigned i = 0; i < width; ++i) {
            bytes_[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    std::map<std::uint32_t, std::uint8_t> bytes_;
};

template <std::uint32_t Base>
std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* chip) {
    return static_cast<FakeChip*>(chip)->read(Base + static_cast<std::uint32_t>(offset), size);
}

template <std::uint32_t Base>
void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* chip) {
    static_cast<FakeChip*>(chip)->write(Base + static_cast<std::uint32_t>(offset), size,
                                        static_cast<std::uint32_t>(value));
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

const ElfFile& image() { return image_test::pulsemeter_image(); }

// Runs the image from reset until the console hook stops it or time runs out.
class Board {
public:
    explicit Board(FakeChip& chip) : chip_(chip) {
        check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_),
              "open");
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "cpu model");
        auto flash = image_test::read_bytes(firmware_path("pulsemeter.bin"));
        check(uc_mem_map(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC), "map flash");
        check(uc_mem_write(uc_, 0, flash.data(), flash.size()), "load pulsemeter.bin");
        check(uc_mem_map(uc_, kRamStart, kRamSize, UC_PROT_ALL), "map RAM");
        // RAM holds garbage at power-on: the start-up must zero every variable.
        std::vector<std::uint8_t> garbage(kRamSize, 0xA5);
        check(uc_mem_write(uc_, kRamStart, garbage.data(), garbage.size()), "fill RAM");
        check(uc_mmio_map(uc_, kPeripherals, kPeripheralsSize, mmio_read<kPeripherals>, &chip_,
                          mmio_write<kPeripherals>, &chip_),
              "map peripherals");
        check(uc_mmio_map(uc_, kScs, 0x1000, mmio_read<kScs>, &chip_, mmio_write<kScs>, &chip_),
              "map system control space");
        chip_.uc = uc_;
    }
    ~Board() { uc_close(uc_); }

    // As the core does at reset: SP from vector 0, PC from vector 1.
    void run_from_reset() {
        std::uint32_t sp = image().load_word(0);
        std::uint32_t pc = image().load_word(4);
        check(uc_reg_write(uc_, UC_ARM_REG_SP, &sp), "set SP");
        uc_err err = uc_emu_start(uc_, pc, 0xFFFFFFFF, 10 * 1000 * 1000, 0);
        std::uint32_t at = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &at);
        if (err != UC_ERR_OK) {
            throw std::runtime_error("the image faulted at PC 0x" + hex(at) + ": " +
                                     uc_strerror(err));
        }
    }

private:
    static std::string hex(std::uint32_t v) {
        std::ostringstream out;
        out << std::hex << v;
        return out.str();
    }
    FakeChip& chip_;
    uc_engine* uc_ = nullptr;
};

const std::string kHeader = "\f********** Pulse Width Timer (PWT)**********\r\n\r";

std::vector<std::string> split_reports(const std::string& console) {
    std::vector<std::string> reports;
    for (std::size_t at = console.find(kHeader); at != std::string::npos;) {
        std::size_t next = console.find(kHeader, at + 1);
        reports.push_back(
            console.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return reports;
}

TEST(ImageBoot, BringUpWritesEveryRegisterInOrderAtItsWidth) {
    FakeChip chip;
    chip.on_console_byte = [](FakeChip& c) { uc_emu_stop(c.uc); };
    Board board(chip);
    board.run_from_reset();

    const std::vector<Write> expected = {
        // Start-up: vector table, watchdog off (CS1 last).
        {0xE000ED08, 4, 0x00000000},
        {0x40052004, 2, 0xE803},
        {0x40052001, 1, 0x03},
        {0x40052000, 1, 0x23},
        // Clock: IRCLKEN, trim, (lock), BDIV 1, LOCK written back.
        {0x40064000, 1, 0x06},
        {0x40064002, 1, 0x90},
        {0x40064001, 1, 0x20},
        {0x40064004, 1, 0x40},
        // Serial port.
        {0x40048014, 4, 0x00403000},
        {0x4006C000, 1, 0x00},
        {0x4006C001, 1, 0x80},
        {0x4006C002, 1, 0x00},
        {0x4006C003, 1, 0x48},
        {0x4006C003, 1, 0x4C},
        {0x4006C003, 1, 0x6C},
        // Pins: four LED outputs, two inputs left as they were, input buffers on,
        // LEDs off.
        {0x400FF014, 4, 0x00010000},
        {0x400FF014, 4, 0x00030000},
        {0x400FF014, 4, 0x00070000},
        {0x400FF014, 4, 0x000F0000},
        {0x400FF014, 4, 0x000F0000},
        {0x400FF014, 4, 0x000F0000},
        {0x400FF018, 4, 0xFEFFFFFF},
        {0x400FF018, 4, 0xFCFFFFFF},
        {0x400FF008, 4, 0x00010000},
        {0x400FF008, 4, 0x00020000},
        {0x400FF008, 4, 0x00040000},
        {0x400FF008, 4, 0x00080000},
        // PWT: gate, interrupts, enable, prescaler, edge, then written back unchanged.
        {0x40048014, 4, 0x00403010},
        {0x40033000, 4, 0x00000010},
        {0x40033000, 4, 0x00000030},
        {0x40033000, 4, 0x00000070},
        {0x40033000, 4, 0x000000F0},
        {0x40033000, 4, 0x000007F0},
        {0x40033000, 4, 0x00000FF0},
        {0x40033000, 4, 0x00000FF0},
        // Tick timer.
        {0x40048014, 4, 0x00403011},
        {0x4003D000, 4, 0x0000C000},
        {0x4003D000, 4, 0x0000C700},
        {0x4003D000, 4, 0x0000C740},
        {0x4003D000, 4, 0x0000C750},
        {0x4004800C, 4, 0x00000010},
        {0x4003D004, 4, 2000},
        // RTC line 20, then PWT line 29: pending cleared, then enabled.
        {0xE000E280, 4, 1u << 20},
        {0xE000E100, 4, 1u << 20},
        {0xE000E280, 4, 1u << 29},
        {0xE000E100, 4, 1u << 29},
        // The first byte of the first report.
        {0x4006C007, 1, 0x0C},
    };
    for (std::size_t i = 0; i < std::max(expected.size(), chip.writes.size()); ++i) {
        std::string want = i < expected.size() ? describe(expected[i]) : "(nothing)";
        std::string got = i < chip.writes.size() ? describe(chip.writes[i]) : "(nothing)";
        ASSERT_EQ(got, want) << "register write " << i;
    }
}

TEST(ImageBoot, ReportsFollowTheLatchedMeasurement) {
    // Reports: 0 before any measurement, 1 from zero widths; the "PWT handler" then
    // latches 625/625, so report 2 shows them; then an overflow.
    FakeChip chip;
    chip.on_console_byte = [](FakeChip& c) {
        auto reports = split_reports(c.console);
        bool report_done = c.console.size() >= 3 &&
                           c.console.compare(c.console.size() - 3, 3, "\r\n\r") == 0 &&
                           (reports.back().find("Negative Pulse") != std::string::npos ||
                            reports.back().find("overflow") != std::string::npos);
        if (!report_done) {
            return;
        }
        if (reports.size() == 2) {
            const std::uint32_t width = 625;
            std::uint32_t address = static_cast<std::uint32_t>(image().value_of("positive_pulse"));
            uc_mem_write(c.uc, address, &width, 4);
            address = static_cast<std::uint32_t>(image().value_of("negative_pulse"));
            uc_mem_write(c.uc, address, &width, 4);
        } else if (reports.size() == 3) {
            const std::uint8_t overflow = 1;
            uc_mem_write(c.uc, static_cast<std::uint32_t>(image().value_of("counter_overflow")),
                         &overflow, 1);
        } else if (reports.size() == 4) {
            uc_emu_stop(c.uc);
        }
    };
    Board board(chip);
    board.run_from_reset();

    auto reports = split_reports(chip.console);
    ASSERT_EQ(reports.size(), 4u) << chip.console;
    EXPECT_EQ(reports[0], kHeader + "Received: 0.0 Hz , Period: 0 ms \r\n\r" +
                              "Positive Pulse: 0  , Negative Pulse: 0  \r\n\r");
    EXPECT_EQ(reports[1], kHeader + "Received: 2147483647.2147483647 Hz , Period: 0 ms \r\n\r" +
                              "Positive Pulse: 0  , Negative Pulse: 0  \r\n\r");
    EXPECT_EQ(reports[2], kHeader + "Received: 125.0 Hz , Period: 8 ms \r\n\r" +
                              "Positive Pulse: 625  , Negative Pulse: 625  \r\n\r");
    EXPECT_EQ(reports[3], kHeader + "PWT counter overflow\r\n\r");
}

}  // namespace
