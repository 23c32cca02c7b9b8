// What the bus, the core, the peripheral models and the tools share about the chip: its
// memory map, the register descriptions the models declare and the traces name, the interrupt
// lines, and the interface every memory-mapped device implements.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvex {

// Memory map (see the board model): flash 0x00000000-0x0001FFFF (read/execute; a write is a
// bus fault), SRAM 0x1FFFF000-0x20002FFF, peripherals 0x40000000-0x400FFFFF one 4 KiB page per
// model, system control space 0xE000E000-0xE000EFFF (the core's). Anything else is a bus fault.
inline constexpr std::uint32_t kFlashBase = 0x00000000, kFlashSize = 128 * 1024;
inline constexpr std::uint32_t kSramBase = 0x1FFFF000, kSramSize = 16 * 1024;
inline constexpr std::uint32_t kPeriphBase = 0x40000000, kPeriphEnd = 0x40100000;
inline constexpr std::uint32_t kScsBase = 0xE000E000, kScsEnd = 0xE000F000;
inline constexpr std::uint32_t kPageSize = 0x1000;

// ---- Register descriptions, shared by the models (behaviour) and the traces (names) ----

// How the bits of a register answer the bus. The peripheral models' base class applies it, so
// a model's own code only ever sees the value the hardware would store.
enum class RegAccess : std::uint8_t {
    ReadWrite,
    ReadOnly,           // writes leave the bits as they are
    WriteOneClear,      // a 1 written clears the bit; a 0 leaves it
    ReadThenZeroClear,  // a 0 written clears the bit if it was read as 1 since the hardware
                        // last set it; a 1 leaves it
    // Write-only registers that read 0 and act on the 1-bits written: they set, clear or
    // toggle the same bits of the register named in RegisterDesc::acts_on.
    Set,
    Clear,
    Toggle,
};

struct FieldDesc {
    const char* name;
    std::uint32_t mask;
    // Where it is not ReadWrite, this field's bits follow it instead of the register's access.
    RegAccess access = RegAccess::ReadWrite;
};

// Whether a read of a register can see a change between two scheduled events: what skip-ahead
// relies on (Device::read_is_stable). A register that does not say is taken to change at any
// cycle, the safe answer: a loop that reads it is never skipped.
enum class Stability : std::uint8_t {
    Changes,  // may change at any cycle (a free-running counter); also every undeclared one
    Steady,   // changes only at the model's scheduled events and at accesses
    Dynamic,  // the model's reg_stable() answers from its present state
};

struct RegisterDesc {
    const char* name;                   // as in the device header, e.g. "PWT_R1"
    std::uint32_t offset;               // from the page base
    std::uint8_t width;                 // 8, 16 or 32
    std::uint32_t reset;                // value after reset
    RegAccess access;                   // of every bit whose field does not say otherwise
    std::span<const FieldDesc> fields;  // named fields, for traces and debuggers
    Stability stability = Stability::Changes;
    const char* acts_on = nullptr;  // Set, Clear, Toggle: the register they change
};

// ---- Compile-time checks of a register table (static_assert them beside the table) ----

// Every register inside one page, aligned to its width and after the one before it; every field
// inside its register; acts_on names a register of the table exactly for Set, Clear and Toggle.
constexpr bool table_is_sound(std::span<const RegisterDesc> regs) {
    std::uint32_t next_free = 0;
    for (const RegisterDesc& r : regs) {
        const std::uint32_t bytes = r.width / 8u;
        if ((r.width != 8 && r.width != 16 && r.width != 32) || r.offset % bytes != 0 ||
            r.offset < next_free || r.offset + bytes > kPageSize)
            return false;
        next_free = r.offset + bytes;
        const std::uint32_t all = r.width == 32 ? ~0u : (1u << r.width) - 1u;
        if (r.reset & ~all) return false;
        for (const FieldDesc& f : r.fields)
            if (f.mask == 0 || (f.mask & ~all)) return false;
        const bool acts = r.access == RegAccess::Set || r.access == RegAccess::Clear ||
                          r.access == RegAccess::Toggle;
        if (acts != (r.acts_on != nullptr)) return false;
        if (acts) {
            bool found = false;
            for (const RegisterDesc& t : regs)
                found = found ||
                        (&t != &r && std::string_view(t.name) == r.acts_on && t.width == r.width);
            if (!found) return false;
        }
    }
    return true;
}

// Entry `index` of the table is the register called `name`: pins a model's index names to the
// table's order.
constexpr bool table_entry(std::span<const RegisterDesc> regs, std::size_t index,
                           std::string_view name) {
    return index < regs.size() && std::string_view(regs[index].name) == name;
}

// Interrupt lines of the NVIC, driven by devices (level-sensitive).
class IrqSink {
public:
    virtual ~IrqSink() = default;
    virtual void set_irq_level(unsigned line, bool asserted) = 0;
};

// ---- Devices ----

class Device {
public:
    virtual ~Device() = default;

    virtual std::string_view name() const = 0;

    // `offset` is from the page base, `size` is 1, 2 or 4 and `offset` is a multiple of it.
    // Scheduler::now() is the cycle of the access; a model brings its time up to date first.
    // Returning false answers the access with a bus fault (gated clock, refused access).
    virtual bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) = 0;
    virtual bool write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;

    // Skip-ahead support: true when reading this register again, any number of times before
    // the next scheduled event, gives the same value and changes nothing beyond what the
    // first read changed. A free-running counter answers false.
    virtual bool read_is_stable(std::uint32_t offset, unsigned size) const {
        (void)offset;
        (void)size;
        return false;
    }

    // A read for a debugger or a tool, with no effect on the device: no flag is marked as seen,
    // nothing is cleared, nothing is reported (bringing the device's time up to date is
    // allowed). False when the access would fault (gated clock) or the device cannot be read
    // without side effects.
    virtual bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) {
        (void)offset;
        (void)size;
        value = 0;
        return false;
    }

    // True while the device's clock gate is off (every access then faults): for fault reports.
    virtual bool clock_gated() const { return false; }

    // The register table (empty when the model has none): names for traces and debuggers.
    virtual std::span<const RegisterDesc> registers() const { return {}; }

    // Chip reset: documented reset values, pending events cancelled.
    virtual void reset() {}

    // While a bus hook watches this device (Bus::add_device_hook): every access to it must
    // happen for the hook to see it, so a device whose reads may be stable says none is.
    bool watched() const { return watchers_ != 0; }
    void add_watcher() { ++watchers_; }
    void remove_watcher() { --watchers_; }

private:
    unsigned watchers_ = 0;
};

}  // namespace orvex
