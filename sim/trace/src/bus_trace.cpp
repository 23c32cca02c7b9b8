/*
 * Writes accesses to peripherals as lines of text, folding a run of identical ones into one line
 * with a count. on_access() filters an access, then either counts it as a repeat of the held one
 * or writes the held one and holds the new one; write_line() does the formatting. With folding on,
 * a held access reaches the stream only when a different one arrives, on flush() or in the
 * destructor, so the stream and the traced devices must still exist then.
 */
#include "orvex/trace/bus_trace.hpp"
#include "orvex/common/hex.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <stdexcept>

namespace orvex::trace {

namespace {

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// "NVIC_ISER" -> "NVIC"; a name without '_' has no prefix.
std::string_view prefix_of(std::string_view reg) {
    const auto us = reg.find('_');
    return us == std::string_view::npos ? std::string_view{} : reg.substr(0, us);
}

// The cycle and the PC's name are padded to these widths, so that the columns line up.
constexpr std::size_t kCycleWidth = 10, kPcWidth = 22;

void pad_to(std::string& s, std::size_t width) {
    if (s.size() < width) s.resize(width, ' ');
}

// kPageSize must be a power of two for the mask to work. Everything from kScsBase up counts as one
// block, however far the offset runs.
std::uint32_t page_base(std::uint32_t addr) {
    return addr >= kScsBase ? kScsBase : addr & ~(kPageSize - 1);
}

// Widths are in bits: a 32-bit register at offset 4 covers offsets 4 to 7, so an access at 6 finds
// it. Null when no register covers the offset.
const RegisterDesc* find_register(const Device& dev, std::uint32_t offset) {
    for (const RegisterDesc& r : dev.registers())
        if (offset >= r.offset && offset < r.offset + r.width / 8u) return &r;
    return nullptr;
}

}  // namespace

std::vector<std::string> BusTracer::known_names(const Bus& bus) {
    std::set<std::string> names;
    for (const auto& a : bus.devices()) {
        names.insert(upper(a.device->name()));
        for (const RegisterDesc& r : a.device->registers())
            if (auto p = prefix_of(r.name); !p.empty()) names.insert(upper(p));
    }
    return {names.begin(), names.end()};
}

// An empty list leaves the filter empty, which wanted() takes as everything. So does a list
// holding just kAllAccesses, which only turns folding off.
BusTracer::BusTracer(std::ostream& out, const Bus& bus, std::string_view devices,
                     const Clock* clock, PcNamer pc_name)
    : out_(out), clock_(clock), pc_name_(std::move(pc_name)) {
    const auto known = known_names(bus);
    while (!devices.empty()) {
        const auto comma = devices.find(',');
        std::string name = upper(devices.substr(0, comma));
        devices = comma == std::string_view::npos ? std::string_view{} : devices.substr(comma + 1);
        // Spaces go before the lookup, so "pwt, uart2" works; an entry left empty, as in
        // "pwt,,uart2", is skipped.
        name.erase(std::remove_if(name.begin(), name.end(),
                                  [](unsigned char c) { return std::isspace(c); }),
                   name.end());
        if (name.empty()) continue;
        if (name == upper(kAllAccesses)) {
            join_repeats_ = false;
            continue;
        }
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            std::string list;
            for (const auto& k : known) list += (list.empty() ? "" : ",") + k;
            throw std::invalid_argument("--trace-bus: no device or register group named '" + name +
                                        "' on this board; choose from " + list + " (and " +
                                        std::string(kAllAccesses) +
                                        " for a line per access, repeats included)");
        }
        filter_.insert(name);
    }
}

std::string BusTracer::describe_fields(const RegisterDesc& reg, std::uint32_t value,
                                       std::uint32_t only_mask) {
    std::vector<const FieldDesc*> fields;
    // A zero mask never passes this test, which keeps the shift further down below 32.
    for (const FieldDesc& f : reg.fields)
        if (f.mask & only_mask) fields.push_back(&f);
    std::sort(fields.begin(), fields.end(),
              [](const FieldDesc* a, const FieldDesc* b) { return a->mask > b->mask; });
    std::string out;
    for (const FieldDesc* f : fields) {
        // With mask 0xFFFF0000, the value 0x02710FF0 gives 0x02710000, shifted right by 16: 0x271,
        // shown as 625.
        const std::uint32_t v = (value & f->mask) >> std::countr_zero(f->mask);
        if (v == 0) continue;
        if (!out.empty()) out += '|';
        out += f->name;
        if (std::popcount(f->mask) > 1) {
            out += '(';
            out += std::to_string(v);
            out += ')';
        }
    }
    return out;
}

bool BusTracer::wanted(const Device& dev, const RegisterDesc* reg) const {
    if (filter_.empty()) return true;
    if (filter_.count(upper(dev.name()))) return true;
    // A register without a prefix can't match here, because the constructor never puts an empty
    // string in the filter.
    return reg && filter_.count(upper(prefix_of(reg->name)));
}

std::vector<Device*> BusTracer::devices(const Bus& bus) const {
    std::vector<Device*> out;
    for (const Bus::Attached& a : bus.devices()) {
        bool any = wanted(*a.device, nullptr);
        for (const RegisterDesc& r : a.device->registers()) any = any || wanted(*a.device, &r);
        if (any) out.push_back(a.device);
    }
    return out;
}

BusTracer::~BusTracer() { flush(); }

void BusTracer::flush() {
    if (repeats_) write_line();
}

bool BusTracer::failed() const { return out_.fail(); }

void BusTracer::on_access(const BusAccess& a) {
    if (out_.fail()) return;  // the output failed: nothing more can reach it
    if (!a.device || a.kind == AccessKind::Fetch) return;  // flash and SRAM are not traced
    const RegisterDesc* reg = find_register(*a.device, a.addr - page_base(a.addr));
    if (!wanted(*a.device, reg)) return;
    ++accesses_;
    const Picos t = clock_ ? clock_->time_at(a.cycle) : 0;
    // The cycle is left out of the comparison, since repeats come at different times. Filtered
    // accesses return before this point, so they don't end a run.
    if (repeats_ && a.pc == open_.pc && a.addr == open_.addr && a.size == open_.size &&
        a.kind == open_.kind && a.value == open_.value && a.fault == open_.fault) {
        ++repeats_;
        last_time_ = t;
        last_cycle_ = a.cycle;
        return;
    }
    flush();
    open_ = a;
    repeats_ = 1;
    open_time_ = last_time_ = t;
    last_cycle_ = a.cycle;
    // Writing at once puts repeats_ back to 0, so the next access can't join this one.
    if (!join_repeats_) write_line();
}

std::string BusTracer::when(Picos t, Cycle cycle) const {
    std::string s = clock_ ? seconds_text(t).append("  ") : std::string();
    return s.append(1, '#').append(std::to_string(cycle));
}

void BusTracer::write_line() {
    const BusAccess& a = open_;
    const std::uint32_t base = page_base(a.addr);
    const std::uint32_t offset = a.addr - base;
    const RegisterDesc* reg = find_register(*a.device, offset);

    std::string head = when(open_time_, a.cycle);
    // Counted from the '#', so the length of the time before it doesn't matter: "#1234" gets five
    // spaces.
    pad_to(head, head.find('#') + kCycleWidth);
    std::string pc;
    if (pc_name_) {
        pc = pc_name_(a.pc);
        pad_to(pc, kPcWidth);
    } else {
        pc = "pc=" + hex(a.pc);
    }

    std::string name;
    if (reg) {
        name = reg->name;
        // An access inside a register shows its distance in bytes: offset 6 in a register at 4
        // gives "+2".
        if (offset != reg->offset) {
            name += '+';
            name += std::to_string(offset - reg->offset);
        }
    } else {
        name = std::string(a.device->name()) + "+" + hex(offset, 3);
    }
    const std::string val = std::string(" ") + (a.kind == AccessKind::Write ? 'w' : 'r') +
                            std::to_string(a.size * 8u) + " " + hex(a.value, a.size * 2);

    out_ << head << "  " << pc << "  " << a.device->name() << "  " << name << val;
    if (a.fault) {
        out_ << " FAULT";
    } else if (reg && a.size * 8u <= reg->width) {
        // A narrow access reaches some bytes of the register: name only the fields there.
        const unsigned shift = (offset - reg->offset) * 8;
        // Four bytes are a separate case because shifting a 32-bit value by 32 is undefined. One
        // byte at distance 2 gives shift 16 and mask 0x00FF0000; the value moves up by the same
        // shift, so it lines up with the field masks.
        const std::uint32_t bytes = (a.size == 4 ? 0xFFFFFFFFu : ((1u << (a.size * 8)) - 1))
                                    << shift;
        const std::string fields = describe_fields(*reg, a.value << shift, bytes);
        if (!fields.empty()) out_ << ' ' << fields;
    }
    if (repeats_ > 1) out_ << "  x" << repeats_ << " until " << when(last_time_, last_cycle_);
    out_ << '\n';
    ++lines_;
    // Zero means nothing is held, so a flush() right after this writes nothing.
    repeats_ = 0;
}

}  // namespace orvex::trace
