/*
 * Decodes an address to flash, SRAM, a 4 KiB peripheral page or the SCS, carries out the access,
 * and reports it to registered hooks. read() and write() first test two hook counters: with both
 * at zero the plain path runs alone, otherwise a watched variant runs the same plain path and then
 * calls notify(). poke() and peek() work on the memory arrays directly, so neither devices nor
 * hooks see them, and a poke into flash also tells the flash listeners. Devices and the scheduler
 * are held as raw pointers, so they must stay alive while accesses can reach them.
 */
#include "orvex/bus/bus.hpp"
#include "orvex/common/hex.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace orvex {
namespace {

// The range 0x40000000-0x400FFFFF in 4 KiB pages gives 0x100000 / 0x1000 = 256 slots, the size of
// both pages_ and direct_.
constexpr std::size_t kPeriphPages = (kPeriphEnd - kPeriphBase) / kPageSize;

// Little-endian regardless of the host; a fixed-size copy per width on a little-endian host.
std::uint32_t get_le(const std::uint8_t* p, unsigned size) {
    if constexpr (std::endian::native == std::endian::little) {
        switch (size) {
        case 4: {
            std::uint32_t v;
            // A copy instead of a pointer cast, because p may be unaligned: SRAM accepts a word at
            // 0x20000001.
            std::memcpy(&v, p, 4);
            return v;
        }
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        // Sizes other than 4 and 2 end up here as one byte, so callers must refuse 0, 3 or 8
        // beforehand.
        default: return p[0];
        }
    }
    std::uint32_t v = 0;
    // Byte i lands at bit 8 * i, so 44 33 22 11 gives 0x11223344. The cast comes first because a
    // uint8_t would be promoted to signed int before the shift.
    for (unsigned i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

void put_le(std::uint8_t* p, unsigned size, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        switch (size) {
        case 4: std::memcpy(p, &v, 4); return;
        case 2: {
            const auto h = static_cast<std::uint16_t>(v);
            std::memcpy(p, &h, 2);
            return;
        }
        default: p[0] = static_cast<std::uint8_t>(v); return;
        }
    }
    for (unsigned i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// True when [addr, addr + len) lies inside [base, base + region).
constexpr bool inside(std::uint32_t addr, std::uint64_t len, std::uint32_t base,
                      std::uint32_t region) {
    // Compares distances instead of end addresses, so no sum can wrap. In SRAM, 0x20002FFE lies
    // 0x3FFE into 0x4000 bytes, which leaves 2, and a length of 4 is refused. The order matters:
    // the first two tests keep the later subtractions from going below zero.
    return addr >= base && addr - base <= region && len <= region - (addr - base);
}

}  // namespace

Bus::Bus()
    : flash_(kFlashSize, 0xFF),
      sram_(kSramSize, 0),
      pages_(kPeriphPages, nullptr),
      direct_(kPeriphPages, nullptr) {}

// Claims one page; 0x40052000 goes to slot 0x52. Both checks come before any table is changed, so
// a throw leaves the bus as it was.
void Bus::attach(std::uint32_t page_base, Device& dev) {
    if (page_base < kPeriphBase || page_base >= kPeriphEnd || page_base % kPageSize != 0)
        throw std::invalid_argument(
            "Bus::attach: " + hex(page_base) + " for device '" + std::string(dev.name()) +
            "' is not a 4 KiB page base inside the peripheral range 0x40000000-0x400FFFFF");
    Device*& slot = pages_[(page_base - kPeriphBase) / kPageSize];
    if (slot != nullptr)
        throw std::invalid_argument("Bus::attach: page " + hex(page_base) +
                                    " is already claimed by '" + std::string(slot->name()) +
                                    "'; cannot attach '" + std::string(dev.name()) + "' there");
    slot = &dev;
    // direct_ holds a device only while nobody watches it. It may already be watched at this
    // point, because a hook can name a device before it is attached.
    direct_[(page_base - kPeriphBase) / kPageSize] = dev.watched() ? nullptr : &dev;
}

void Bus::attach_scs(Device& scs) { scs_ = &scs; }

// Null covers memory addresses, unclaimed pages and an SCS with nothing attached alike.
Device* Bus::device_at(std::uint32_t addr) const {
    if (addr >= kPeriphBase && addr < kPeriphEnd) return pages_[(addr - kPeriphBase) / kPageSize];
    if (addr >= kScsBase && addr < kScsEnd) return scs_;
    return nullptr;
}

// The result is in ascending address order because pages_ is indexed by address and the SCS lies
// above the peripheral range. A device attached to two pages appears twice.
std::vector<Bus::Attached> Bus::devices() const {
    std::vector<Attached> out;
    for (std::size_t i = 0; i < pages_.size(); ++i)
        if (pages_[i] != nullptr)
            out.push_back({kPeriphBase + static_cast<std::uint32_t>(i) * kPageSize, pages_[i]});
    if (scs_ != nullptr) out.push_back({kScsBase, scs_});
    return out;
}

// Finds the device for a peripheral or SCS address. Offsets handed to a model are aligned
// to the access size (the model contract), so a misaligned access the core let through is
// answered with a fault here rather than passed on.
static Device* route(const std::vector<Device*>& pages, Device* scs, std::uint32_t addr,
                     unsigned size, std::uint32_t& offset) {
    Device* dev = nullptr;
    if (addr >= kPeriphBase && addr < kPeriphEnd) {
        dev = pages[(addr - kPeriphBase) / kPageSize];
        // For 0x40052006 the offset is 6: with size 4 the mask below gives 6 & 3 = 2, a refusal,
        // while size 2 gives 6 & 1 = 0 and passes.
        offset = (addr - kPeriphBase) % kPageSize;
    } else if (addr >= kScsBase && addr < kScsEnd) {
        dev = scs;
        offset = addr - kScsBase;
    }
    // size is 1, 2 or 4 (checked by the callers): a mask, not a division, on every access.
    if (dev == nullptr || (offset & (size - 1)) != 0) return nullptr;
    return dev;
}

// dev names the device even when the model refuses the access, so that a hook can tell whose fault
// it was. It is null when routing fails, which includes a misaligned access to a claimed page.
inline bool Bus::device_read(std::uint32_t addr, unsigned size, std::uint32_t& value,
                             const Device*& dev) {
    std::uint32_t offset = 0;
    Device* d = route(pages_, scs_, addr, size, offset);
    dev = d;
    if (d == nullptr) return false;
    // The model fills a local, so a refused read does not pass its result on to value.
    std::uint32_t v = 0;
    if (!d->read(offset, size, v)) return false;
    value = v & size_mask(size);
    return true;
}

inline bool Bus::device_write(std::uint32_t addr, unsigned size, std::uint32_t value,
                              const Device*& dev) {
    std::uint32_t offset = 0;
    Device* d = route(pages_, scs_, addr, size, offset);
    dev = d;
    if (d == nullptr) return false;
    return d->write(offset, size, value & size_mask(size));
}

// What the core's accesses do, hooks aside; read() and write() add the hooks out of line, so
// that the plain path keeps few registers of its own.
inline bool Bus::plain_read(std::uint32_t addr, unsigned size, std::uint32_t& value,
                            const Device*& dev) {
    bool ok = false;
    if (!valid_size(size)) {
        ok = false;
    } else if (addr < kFlashSize) {
        // Flash is taken to start at address 0 here. At 0x1FFFE two bytes remain, so a halfword
        // passes and a word is refused.
        ok = size <= kFlashSize - addr;
        if (ok) value = get_le(flash_.data() + addr, size);
    } else if (addr - kSramBase < kSramSize) {
        ok = size <= kSramSize - (addr - kSramBase);
        if (ok) value = get_le(sram_.data() + (addr - kSramBase), size);
    } else {
        ok = device_read(addr, size, value, dev);
    }
    if (!ok) value = 0;
    return ok;
}

inline bool Bus::plain_write(std::uint32_t addr, unsigned size, std::uint32_t value,
                             const Device*& dev) {
    if (!valid_size(size) || addr < kFlashSize) return false;  // flash is read-only to the core
    // One unsigned comparison checks both ends: 0x1FFFEFFF, just below SRAM, wraps to 0xFFFFFFFF
    // and fails like an address that is too high.
    if (addr - kSramBase < kSramSize) {
        const bool ok = size <= kSramSize - (addr - kSramBase);
        if (ok) put_le(sram_.data() + (addr - kSramBase), size, value);
        return ok;
    }
    return device_write(addr, size, value, dev);
}

bool Bus::read(std::uint32_t addr, unsigned size, std::uint32_t& value, std::uint32_t pc) {
    // A hook on a single device also sends SRAM and flash accesses down the watched path; notify()
    // then filters by device.
    if (active_hooks_ != 0 || device_hooks_ != 0) [[unlikely]]
        return watched_read(addr, size, value, pc);
    const Device* dev = nullptr;
    return plain_read(addr, size, value, dev);
}

bool Bus::write(std::uint32_t addr, unsigned size, std::uint32_t value, std::uint32_t pc) {
    if (active_hooks_ != 0 || device_hooks_ != 0) [[unlikely]]
        return watched_write(addr, size, value, pc);
    const Device* dev = nullptr;
    return plain_write(addr, size, value, dev);
}

bool Bus::watched_read(std::uint32_t addr, unsigned size, std::uint32_t& value, std::uint32_t pc) {
    const Device* dev = nullptr;
    // The access is finished before the hooks run, so they get the value read and the final fault
    // state.
    const bool ok = plain_read(addr, size, value, dev);
    notify(pc, addr, value, size, AccessKind::Read, ok, dev);
    return ok;
}

bool Bus::watched_write(std::uint32_t addr, unsigned size, std::uint32_t value, std::uint32_t pc) {
    const Device* dev = nullptr;
    const bool ok = plain_write(addr, size, value, dev);
    notify(pc, addr, ok ? value & size_mask(size) : 0, size, AccessKind::Write, ok, dev);
    return ok;
}

void Bus::notify(std::uint32_t pc, std::uint32_t addr, std::uint32_t value, unsigned size,
                 AccessKind kind, bool ok, const Device* dev) {
    const BusAccess a{sched_ != nullptr ? sched_->now() : 0, pc,   addr, value,
                      static_cast<std::uint8_t>(size),       kind, !ok,  dev};
    // A hook may access the bus itself and re-enter here. Only the outermost call clears the flag
    // and frees removed callables, because an outer loop may still be running one of them.
    const bool outer = !notifying_;
    notifying_ = true;
    const std::size_t n = hooks_.size();  // hooks added by a hook start with the next access
    for (std::size_t i = 0; i < n; ++i) {
        const HookSlot& h = hooks_[i];
        // An empty device list means the hook sees all accesses.
        if (h.live && (h.devices.empty() ||
                       std::find(h.devices.begin(), h.devices.end(), dev) != h.devices.end()))
            h.fn(a);
    }
    if (outer) {
        notifying_ = false;
        for (HookSlot& s : hooks_)
            if (!s.live && s.fn) s.fn = nullptr;  // deferred destruction of removed hooks
    }
}

std::size_t Bus::add_hook(Hook h) {
    if (!h) throw std::invalid_argument("Bus::add_hook: the hook is empty; pass a callable");
    hooks_.push_back(HookSlot{std::move(h), true, {}, true});
    ++active_hooks_;
    // The id is the slot's index. Removal only marks a slot dead, so other ids stay valid.
    return hooks_.size() - 1;
}

std::size_t Bus::add_device_hook(Hook h, std::vector<Device*> devices) {
    if (!h) throw std::invalid_argument("Bus::add_device_hook: the hook is empty; pass a callable");
    // dev is null for memory and for failed routing, so a null left in the list would make the
    // hook fire on those.
    std::erase(devices, nullptr);
    if (devices.empty())
        throw std::invalid_argument("Bus::add_device_hook: no device to watch; name one");
    // The SCS has no entry in direct_ to clear, so a hook naming it is counted with the hooks on
    // everything.
    const bool global =
        scs_ != nullptr && std::find(devices.begin(), devices.end(), scs_) != devices.end();
    hooks_.push_back(HookSlot{std::move(h), true, std::move(devices), global});
    watch(hooks_.back(), true);
    return hooks_.size() - 1;
}

// Must run once with true and once with false per slot, or the counters drift; the live check in
// remove_hook() stops a second removal from counting again.
void Bus::watch(const HookSlot& slot, bool on) {
    if (slot.global) {
        on ? ++active_hooks_ : --active_hooks_;
        return;
    }
    on ? ++device_hooks_ : --device_hooks_;
    for (Device* d : slot.devices) {
        on ? d->add_watcher() : d->remove_watcher();
        // A device may hold several pages, so the whole table is scanned. watched() decides rather
        // than on, since another hook may still be watching the same device.
        for (std::size_t i = 0; i < pages_.size(); ++i)
            if (pages_[i] == d) direct_[i] = d->watched() ? nullptr : d;
    }
}

void Bus::remove_hook(std::size_t id) {
    if (id >= hooks_.size() || !hooks_[id].live) return;
    hooks_[id].live = false;
    watch(hooks_[id], false);
    if (!notifying_) hooks_[id].fn = nullptr;  // else freed once the running hooks return
}

// All or nothing: the span must fit inside one region. An empty span succeeds at any address and
// announces no flash change.
bool Bus::poke(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (inside(addr, bytes.size(), kFlashBase, kFlashSize)) {
        std::copy(bytes.begin(), bytes.end(), flash_.begin() + (addr - kFlashBase));
        // Comes after the copy, so a listener that reads flash finds the new bytes.
        notify_flash_changed(addr, static_cast<std::uint32_t>(bytes.size()));
        return true;
    }
    if (inside(addr, bytes.size(), kSramBase, kSramSize)) {
        std::copy(bytes.begin(), bytes.end(), sram_.begin() + (addr - kSramBase));
        return true;
    }
    return false;
}

bool Bus::peek(std::uint32_t addr, std::span<std::uint8_t> out) const {
    if (out.empty()) return true;
    const std::uint8_t* src = nullptr;
    if (inside(addr, out.size(), kFlashBase, kFlashSize))
        src = flash_.data() + (addr - kFlashBase);
    else if (inside(addr, out.size(), kSramBase, kSramSize))
        src = sram_.data() + (addr - kSramBase);
    else
        return false;
    std::copy(src, src + out.size(), out.begin());
    return true;
}

std::size_t Bus::add_flash_listener(FlashListener fn) {
    if (!fn)
        throw std::invalid_argument(
            "Bus::add_flash_listener: the listener is empty; pass a callable");
    flash_listeners_.push_back(std::move(fn));
    return flash_listeners_.size() - 1;
}

void Bus::remove_flash_listener(std::size_t id) {
    // Cleared instead of erased, so the ids of later listeners keep their meaning.
    if (id < flash_listeners_.size()) flash_listeners_[id] = nullptr;
}

void Bus::notify_flash_changed(std::uint32_t addr, std::uint32_t len) {
    ++flash_gen_;
    // Copies, so that a listener may remove itself or add others while being called.
    const std::vector<FlashListener> listeners = flash_listeners_;
    // A listener removed by an earlier one during this round is still called, because the copy
    // holds it.
    for (const FlashListener& fn : listeners)
        if (fn) fn(addr, len);
}

}  // namespace orvex
