#include "orvex/host/pacer.hpp"

#include <algorithm>
#include <utility>

namespace orvex::host {

namespace {
constexpr Picos kPicosPerNano = 1000;
}

Pacer::Pacer(bool enabled, Now now) : enabled_(enabled), now_(std::move(now)) {
    wall_anchor_ = now_();
}

void Pacer::restart(Picos sim_now) {
    sim_anchor_ = sim_now;
    wall_anchor_ = now_();
}

Picos Pacer::allowed() const {
    if (!enabled_) return static_cast<Picos>(-1);
    const auto passed = std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - wall_anchor_);
    if (passed.count() <= 0) return sim_anchor_;
    return saturating_add(sim_anchor_, static_cast<Picos>(passed.count()) * kPicosPerNano);
}

Pacer::WallClock::time_point Pacer::due(Picos sim) const {
    if (sim <= sim_anchor_) return wall_anchor_;
    const auto ns =
        std::chrono::nanoseconds(static_cast<std::int64_t>((sim - sim_anchor_) / kPicosPerNano));
    return wall_anchor_ + std::chrono::duration_cast<WallClock::duration>(ns);
}

Pacer::Step Pacer::next(Picos now, Picos limit, Picos step) const {
    const Picos target = std::min(limit, saturating_add(now, std::max<Picos>(step, 1)));
    if (!enabled_) return {target, std::nullopt};
    const Picos worth = std::min(target, saturating_add(now, kMinStep));
    const Picos allowed_now = allowed();
    if (allowed_now >= worth) return {std::min(target, allowed_now), std::nullopt};
    return {now, due(worth)};
}

}  // namespace orvex::host
