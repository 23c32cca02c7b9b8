// The memory bus: flash, SRAM, and 4 KiB device pages claimed by peripheral models.
//
// Memory map (see the board model): flash 0x00000000-0x0001FFFF (read/execute; a write is a
// bus fault), SRAM 0x1FFFF000-0x20002FFF, peripherals 0x40000000-0x400FFFFF one 4 KiB page per
// model, system control space 0xE000E000-0xE000EFFF (the core's). Anything else is a bus fault.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/device.hpp"
#include "orvex/common/scheduler.hpp"

namespace orvex {

// ---- Access observation (traces, watchpoints, tests) ----

enum class AccessKind : std::uint8_t { Read, Write, Fetch };

struct BusAccess {
    Cycle cycle;
    std::uint32_t pc;  // address of the instruction making the access
    std::uint32_t addr;
    std::uint32_t value;  // value read or written (after a fault: 0)
    std::uint8_t size;    // 1, 2 or 4
    AccessKind kind;
    bool fault;
    const Device* device;  // null for flash and SRAM
};

class Bus {
public:
    Bus();

    // Claims the 4 KiB page at `page_base` (in the peripheral range) for `dev`.
    // Throws std::invalid_argument for a bad base or a page that is already claimed.
    void attach(std::uint32_t page_base, Device& dev);
    // Routes 0xE000E000-0xE000EFFF to `scs` (the core's SysTick/NVIC/SCB), offset from
    // kScsBase. Replaces an earlier one. Without it the range is a bus fault.
    void attach_scs(Device& scs);
    // The device answering `addr` (a peripheral page or the SCS), or null.
    Device* device_at(std::uint32_t addr) const;
    // Every claimed peripheral page in address order, then the SCS if attached (board reset,
    // trace register names).
    struct Attached {
        std::uint32_t base;
        Device* device;
    };
    std::vector<Attached> devices() const;

    // Accesses by the core. `size` is 1, 2 or 4; unaligned accesses are the core's to fault.
    // Return false on a bus fault. `pc` is only for the hooks.
    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value, std::uint32_t pc = 0);
    bool write(std::uint32_t addr, unsigned size, std::uint32_t value, std::uint32_t pc = 0);
    // The same, for the core's accesses that its own paths to flash and SRAM did not take: an
    // aligned access to a peripheral page while no hook is installed goes straight to the
    // page's device, inline; anything else through read()/write().
    bool read_device(std::uint32_t addr, unsigned size, std::uint32_t& value, std::uint32_t pc) {
        if (Device* d = direct_device(addr, size)) [[likely]] {
            std::uint32_t v = 0;
            const bool ok = d->read((addr - kPeriphBase) % kPageSize, size, v);
            value = ok ? v & size_mask(size) : 0;
            return ok;
        }
        return read(addr, size, value, pc);
    }
    bool write_device(std::uint32_t addr, unsigned size, std::uint32_t value, std::uint32_t pc) {
        if (Device* d = direct_device(addr, size)) [[likely]]
            return d->write((addr - kPeriphBase) % kPageSize, size, value & size_mask(size));
        return write(addr, size, value, pc);
    }

    // Writes memory for the loader and the debugger (peek() reads it): may write flash, never
    // reaches a device, calls no hooks. The whole span must lie inside flash or inside SRAM,
    // else nothing is done and the answer is false. An empty span is accepted anywhere.
    bool poke(std::uint32_t addr, std::span<const std::uint8_t> bytes);
    bool peek(std::uint32_t addr, std::span<std::uint8_t> out) const;

    // Flash change notification, for caches of decoded flash (the core's predecode).
    // Every poke() that writes flash bumps flash_generation() and then calls each flash
    // listener with the changed range [addr, addr + len). A cache may compare the generation
    // at its own pace or invalidate the range from the listener. Anyone who writes flash
    // through the raw flash() pointer must call notify_flash_changed() afterwards.
    using FlashListener = std::function<void(std::uint32_t addr, std::uint32_t len)>;
    std::size_t add_flash_listener(FlashListener fn);
    void remove_flash_listener(std::size_t id);
    std::uint64_t flash_generation() const { return flash_gen_; }
    void notify_flash_changed(std::uint32_t addr, std::uint32_t len);

    // Raw memory for the core's fast paths (kFlashSize and kSramSize bytes). Flash starts
    // erased (every byte 0xFF), SRAM zeroed.
    std::uint8_t* flash() { return flash_.data(); }
    std::uint8_t* sram() { return sram_.data(); }
    const std::uint8_t* flash() const { return flash_.data(); }
    const std::uint8_t* sram() const { return sram_.data(); }

    // Hooks see every data access (not fetches) made through read()/write() while at least
    // one is installed, faulting ones included, in the order they were added. A hook may
    // add or remove hooks; a hook added during a call is first called on the next access.
    // The id from add_hook() is for remove_hook(); unknown or removed ids are ignored.
    using Hook = std::function<void(const BusAccess&)>;
    std::size_t add_hook(Hook h);
    // A hook on some devices only: it sees every access that reaches one of `devices`, faulting
    // ones included, and nothing else. Flash and SRAM are not watched: while only such hooks
    // are installed has_hooks() stays false and the core's own paths to memory stay as they
    // are; the watched devices' pages leave the direct path (read_device(), write_device())
    // for read() and write(), which call the hooks. Each watched device is told so
    // (Device::watched()): it then answers that no read of it is stable, so that skip-ahead
    // passes over none of the accesses the hook must see. The system control space cannot
    // be told (the core answers for it): among `devices` it makes this hook cost what a hook
    // on everything does (has_hooks() true), though it still sees only its devices.
    // Throws std::invalid_argument for an empty hook or no device.
    std::size_t add_device_hook(Hook h, std::vector<Device*> devices);
    void remove_hook(std::size_t id);
    // A hook on everything is installed (add_hook(), or a device hook on the SCS).
    bool has_hooks() const { return active_hooks_ != 0; }

    // Set by the core before device accesses, so hooks and models know the time.
    void set_scheduler(Scheduler* s) { sched_ = s; }

private:
    static constexpr bool valid_size(unsigned size) { return size == 1 || size == 2 || size == 4; }
    static constexpr std::uint32_t size_mask(unsigned size) {
        return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u;
    }
    // The device of a peripheral page for an aligned access of 1, 2 or 4 bytes while no hook
    // is installed, or null (then read() and write() decide).
    Device* direct_device(std::uint32_t addr, unsigned size) const {
        const std::uint32_t o = addr - kPeriphBase;
        if (active_hooks_ != 0 || o >= kPeriphEnd - kPeriphBase || !valid_size(size) ||
            (o & (size - 1)) != 0)
            return nullptr;
        return direct_[o / kPageSize];
    }
    bool plain_read(std::uint32_t addr, unsigned size, std::uint32_t& value, const Device*& dev);
    bool plain_write(std::uint32_t addr, unsigned size, std::uint32_t value, const Device*& dev);
    [[gnu::noinline]] bool watched_read(std::uint32_t addr, unsigned size, std::uint32_t& value,
                                        std::uint32_t pc);
    [[gnu::noinline]] bool watched_write(std::uint32_t addr, unsigned size, std::uint32_t value,
                                         std::uint32_t pc);
    bool device_read(std::uint32_t addr, unsigned size, std::uint32_t& value, const Device*& dev);
    bool device_write(std::uint32_t addr, unsigned size, std::uint32_t value, const Device*& dev);
    void notify(std::uint32_t pc, std::uint32_t addr, std::uint32_t value, unsigned size,
                AccessKind kind, bool ok, const Device* dev);

    std::vector<std::uint8_t> flash_, sram_;
    std::vector<Device*> pages_;  // one slot per peripheral page
    // The same, but null for pages a device hook watches: they take read() and write().
    std::vector<Device*> direct_;
    Device* scs_ = nullptr;
    struct HookSlot {
        Hook fn;
        bool live;
        std::vector<Device*> devices;  // a device hook's (empty: everything)
        bool global;                   // counted in active_hooks_
    };
    void watch(const HookSlot& slot, bool on);
    // A deque, so that a hook adding another does not move the one being called; removed
    // hooks stay as dead slots so that ids remain valid.
    std::deque<HookSlot> hooks_;
    std::size_t active_hooks_ = 0;  // hooks on everything
    std::size_t device_hooks_ = 0;  // hooks on some devices
    bool notifying_ = false;
    std::vector<FlashListener> flash_listeners_;
    std::uint64_t flash_gen_ = 0;
    Scheduler* sched_ = nullptr;
};

}  // namespace orvex
