// The real firmware image on the simulated board: a board with a chosen pulse input, the image
// loaded and reset, and the harness on the same core for variables and calls.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "orvex/board/board.hpp"
#include "orvex/harness/harness.hpp"

namespace orvex::e2e {

inline const std::string kImagePath = std::string(ORVEX_FIRMWARE_DIR) + "/pulsemeter.elf";
inline constexpr Picos kMs = 1'000'000'000;
inline constexpr Picos kSecond = kPicosPerSecond;
// One PWT count at 20 MHz / 128.
inline constexpr Picos kCount = 6'400'000;

// The register map by name, from the tables of the devices on the board's bus: the names of
// the firmware's device header ("PWT_R1", "NVIC_ISER"), so that tests need no addresses of
// their own. A name the board does not know fails the test.
inline std::uint32_t reg_addr(Board& b, std::string_view name) {
    for (const auto& a : b.bus().devices())
        for (const RegisterDesc& r : a.device->registers())
            if (name == r.name) return a.base + r.offset;
    ADD_FAILURE() << "no register " << name << " on the board";
    return 0;
}
inline std::uint32_t field_mask(Board& b, std::string_view reg, std::string_view field) {
    for (const auto& a : b.bus().devices())
        for (const RegisterDesc& r : a.device->registers())
            if (reg == r.name)
                for (const FieldDesc& f : r.fields)
                    if (field == f.name) return f.mask;
    ADD_FAILURE() << "no field " << reg << "." << field << " on the board";
    return 0;
}
// The name of the register at `addr` ("" where none is).
inline std::string_view reg_name(Board& b, std::uint32_t addr) {
    for (const auto& a : b.bus().devices())
        for (const RegisterDesc& r : a.device->registers())
            if (addr >= a.base + r.offset && addr < a.base + r.offset + r.width / 8u) return r.name;
    return {};
}
// A field's value placed in its register: field_value(b, "PWT_R1", "PRE", 7) == 0x700.
inline std::uint32_t field_value(Board& b, std::string_view reg, std::string_view field,
                                 std::uint32_t v) {
    const std::uint32_t mask = field_mask(b, reg, field);
    return mask ? (v << std::countr_zero(mask)) & mask : 0;
}

inline std::shared_ptr<const Image> firmware_image() {
    static std::shared_ptr<const Image> image =
        std::filesystem::exists(kImagePath) ? std::make_shared<const Image>(kImagePath) : nullptr;
    return image;
}

struct OnBoard {
    std::unique_ptr<Board> board;
    std::unique_ptr<Harness> harness;
    std::unique_ptr<Recording> rec;  // the console and the LEDs from reset on
    std::vector<std::string> diags;

    explicit OnBoard(std::string_view signal) {
        board = std::make_unique<Board>(parse_signal(signal));
        board->set_diagnostic_sink([this](std::string_view m) { diags.emplace_back(m); });
        board->load(firmware_image());
        rec = std::make_unique<Recording>(*board);
        harness = std::make_unique<Harness>(board->cpu(), board->bus(), board->scheduler(),
                                            *board->image());
        harness->reset();  // the board reset the chip at time 0; this only marks it done
    }
    Harness* operator->() { return harness.get(); }
    void run_for(Picos t) {
        const StopReason r = board->run_for(t);
        ASSERT_EQ(r, StopReason::UntilReached) << to_string(r) << "\n" << board->lockup_report();
    }
};

#define ORVEX_NEED_IMAGE()                                                      \
    do {                                                                        \
        if (!::orvex::e2e::firmware_image())                                    \
            GTEST_SKIP() << "no firmware image at " << ::orvex::e2e::kImagePath \
                         << "; run 'make firmware'";                            \
    } while (0)

// The report texts as they appear on the wire (every LF became CR LF).
inline std::string header() { return "\f********** Pulse Width Timer (PWT)**********\r\n\r"; }
inline std::string measurement(const std::string& hz, int ms, unsigned pos, unsigned neg) {
    return header() + "Received: " + hz + " Hz , Period: " + std::to_string(ms) + " ms \r\n\r" +
           "Positive Pulse: " + std::to_string(pos) + "  , Negative Pulse: " + std::to_string(neg) +
           "  \r\n\r";
}
inline std::string overflow_report() { return header() + "PWT counter overflow\r\n\r"; }

}  // namespace orvex::e2e
