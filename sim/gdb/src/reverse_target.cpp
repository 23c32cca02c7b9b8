#include "orvex/gdb/reverse_target.hpp"

#include <optional>
#include <vector>

namespace orvex::gdb {

namespace {

bool in_memory(std::uint32_t addr, std::size_t len) { return CpuTarget::in_memory(addr, len); }

StopInfo history_begin() {
    StopInfo s;
    s.kind = StopInfo::Kind::HistoryBegin;
    return s;
}

}  // namespace

ReverseTarget::ReverseTarget(CpuTarget& inner, History& history)
    : inner_(inner), history_(history) {
    history_.set_quiet_hook([this](bool quiet) { inner_.set_quiet(quiet); });
}

ReverseTarget::~ReverseTarget() { history_.set_quiet_hook({}); }

void ReverseTarget::write_register(unsigned n, std::uint32_t v) {
    history_.input([this, n, v] { inner_.write_register(n, v); });
    inner_.write_register(n, v);
}

bool ReverseTarget::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) {
    if (in_memory(addr, out.size())) return inner_.read_memory(addr, out);
    Bus& bus = history_.board().bus();
    bool device = false;
    for (std::size_t i = 0; i < out.size() && !device; ++i)
        device = bus.device_at(addr + static_cast<std::uint32_t>(i)) != nullptr;
    if (!device) return inner_.read_memory(addr, out);  // nothing there: a fault, no effect
    if (history_.in_past()) {
        // Looking at the past changes nothing in it: the registers as they are, without the
        // side effects of a read (no flag counts as seen).
        for (std::size_t i = 0; i < out.size();) {
            const auto a = addr + static_cast<std::uint32_t>(i);
            const unsigned size = out.size() - i >= 4 && a % 4 == 0 ? 4 : 1;
            Device* d = bus.device_at(a);
            std::uint32_t v = 0;
            const std::uint32_t base = a >= kScsBase ? kScsBase : a & ~(kPageSize - 1);
            if (!d || !d->peek(a - base, size, v)) return false;
            for (unsigned b = 0; b < size; ++b) out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
            i += size;
        }
        return true;
    }
    // In the present, as the core reads: flags it marks as seen change what follows, so the
    // read is an input like a write.
    const std::size_t len = out.size();
    history_.input([this, addr, len] {
        std::vector<std::uint8_t> scratch(len);
        inner_.read_memory(addr, scratch);
    });
    return inner_.read_memory(addr, out);
}

bool ReverseTarget::write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) {
    history_.input([this, addr, bytes = std::vector<std::uint8_t>(in.begin(), in.end())] {
        inner_.write_memory(addr, bytes);
    });
    return inner_.write_memory(addr, in);
}

void ReverseTarget::reset() {
    history_.input([this] { inner_.reset(); });
    inner_.reset();
}

StopInfo ReverseTarget::step() {
    StopInfo s = inner_.step();
    history_.after_step();
    return s;
}

StopInfo ReverseTarget::reverse_step() {
    const auto before = history_.previous_position(history_.now());
    if (!before) {
        history_.go_to(history_.begin());
        return history_begin();
    }
    history_.go_to(*before);
    StopInfo s;
    s.kind = StopInfo::Kind::Step;
    return s;
}

bool ReverseTarget::add_breakpoint(std::uint32_t addr) {
    forget_hits();
    return inner_.add_breakpoint(addr);
}

bool ReverseTarget::remove_breakpoint(std::uint32_t addr) {
    forget_hits();
    return inner_.remove_breakpoint(addr);
}

bool ReverseTarget::add_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) {
    forget_hits();
    const bool ok = inner_.add_watchpoint(kind, addr, len);
    if (ok) watches_.push_back({kind, addr, len});
    return ok;
}

bool ReverseTarget::remove_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) {
    forget_hits();
    for (auto it = watches_.begin(); it != watches_.end(); ++it)
        if (it->kind == kind && it->addr == addr && it->len == len) {
            watches_.erase(it);
            break;
        }
    return inner_.remove_watchpoint(kind, addr, len);
}

std::vector<std::uint8_t> ReverseTarget::watched_bytes() const {
    // The bytes of the write watchpoints in memory (a device's are not compared).
    std::vector<std::uint8_t> out;
    for (const Watch& w : watches_) {
        if (w.kind != WatchKind::Write || !in_memory(w.addr, w.len)) continue;
        std::vector<std::uint8_t> b(w.len);
        history_.board().bus().peek(w.addr, b);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

std::vector<ReverseTarget::Hit> ReverseTarget::hits(std::size_t k, Cycle end) {
    if (cache_ && cache_->k == k && cache_->end >= end &&
        cache_->generation == history_.generation()) {
        std::vector<Hit> h;
        for (const Hit& x : cache_->hits)
            if (x.at < end) h.push_back(x);
        return h;
    }
    history_.restore(k);
    std::vector<Hit> h;
    if (inner_.has_breakpoint(inner_.read_register(kPc))) {
        StopInfo s;
        s.kind = StopInfo::Kind::Breakpoint;
        h.push_back({history_.now(), s});
    }
    // A write that leaves a watched variable as it was is no stop for gdb's `watch`: it would
    // only look, see no change and go on back. Such writes are left out.
    std::vector<std::uint8_t> values = watched_bytes();
    while (history_.now() < end) {
        const StopInfo s = inner_.run_slice(end - history_.now());
        if (s.kind == StopInfo::Kind::Breakpoint) {
            h.push_back({history_.now(), s});
            continue;
        }
        if (s.kind == StopInfo::Kind::Watchpoint) {
            if (s.watch == WatchKind::Write && in_memory(s.addr, 1)) {
                std::vector<std::uint8_t> now = watched_bytes();
                if (now == values) continue;
                values = std::move(now);
            }
            h.push_back({history_.now(), s});
            continue;
        }
        if (s.kind != StopInfo::Kind::None) break;  // a lock-up or the like: no further
    }
    std::vector<Hit> before;
    for (const Hit& x : h)
        if (x.at < end) before.push_back(x);
    cache_ = Cache{k, end, history_.generation(), before};
    return before;
}

StopInfo ReverseTarget::reverse_continue() {
    // Back through the checkpoints' stretches, the latest first: each replayed with the
    // debugger's breakpoints and watchpoints armed, its last stop before where the board
    // stood is where the reverse run ends.
    const Cycle from = history_.now();
    std::size_t k = history_.checkpoints();
    while (k > 0 && history_.checkpoint_at(k - 1) >= from) --k;
    while (k > 0) {
        --k;
        const Cycle end =
            k + 1 < history_.checkpoints() && history_.checkpoint_at(k + 1) < from
                ? history_.checkpoint_at(k + 1)
                : from;
        const std::vector<Hit> h = hits(k, end);
        if (!h.empty()) {
            history_.go_to(h.back().at);
            return h.back().stop;
        }
    }
    history_.go_to(history_.begin());
    return history_begin();
}

}  // namespace orvex::gdb
