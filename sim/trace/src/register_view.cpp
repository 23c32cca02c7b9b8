/*
 * Turns a named peripheral's registers into text, one line each with address, value and decoded
 * fields. The attached devices are searched in bus order, ignoring case, and the first match is
 * read through peek and returned. The core's system control space is recognised but refused.
 * Failures are exceptions: invalid_argument for an unknown name, runtime_error for a known device
 * that cannot be shown.
 */
#include "orvex/trace/register_view.hpp"
#include "orvex/common/hex.hpp"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "orvex/trace/bus_trace.hpp"

namespace orvex::trace {

namespace {

// The casts matter because toupper is undefined for negative char values other than EOF.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::string describe_registers(const Bus& bus, std::string_view device) {
    std::string names;
    for (const Bus::Attached& a : bus.devices()) {
        if (a.base == kScsBase) {
            // The core's own registers, by their group names (NVIC, SCB, SYST) or as a whole.
            bool in_scs = same_name(a.device->name(), device);
            // A register called NVIC_X makes "nvic" match here, by the part before its first
            // underscore. Names without an underscore are passed over.
            for (const RegisterDesc& r : a.device->registers()) {
                const std::string_view n = r.name;
                in_scs |= n.find('_') != std::string_view::npos &&
                          same_name(n.substr(0, n.find('_')), device);
            }
            if (in_scs)
                throw std::runtime_error(std::string(device) +
                                         " is in the core's system control space, which has no "
                                         "read without side effects; read single registers "
                                         "with x/wx ADDRESS");
            continue;
        }
        // The list is complete only when the loop ends without a match, which is the only case
        // that prints it. The core's block never gets this far, so it is not offered as a choice.
        names += (names.empty() ? "" : ", ") + std::string(a.device->name());
        if (!same_name(a.device->name(), device)) continue;

        std::string out = std::string(a.device->name()) + " at " + hex(a.base) + "\n";
        for (const RegisterDesc& r : a.device->registers()) {
            // Width is in bits: 32 gives a 4-byte read and 8 hex digits below.
            const unsigned size = r.width / 8u;
            std::uint32_t value = 0;
            // One refused read gives up the whole description, including the lines already built.
            if (!a.device->peek(r.offset, size, value))
                throw std::runtime_error(std::string(a.device->name()) +
                                         " does not answer: its clock is gated off (its bit in "
                                         "SIM_SCGC is 0), so every access would fault");
            char name[16];
            // The buffer holds 15 characters and the terminator, so a 12-character name still fits
            // with its spaces; snprintf cuts anything longer.
            std::snprintf(name, sizeof name, "  %-10s ", r.name);
            out += name + hex(a.base + r.offset) + "  " + hex(value, static_cast<int>(size * 2));
            const std::string fields = BusTracer::describe_fields(r, value);
            if (!fields.empty()) out += "  " + fields;
            out += '\n';
        }
        return out;
    }
    throw std::invalid_argument("no peripheral named '" + std::string(device) +
                                "' on this board; choose from " + names);
}

}  // namespace orvex::trace
