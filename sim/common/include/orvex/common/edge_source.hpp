// A digital level over time given by its edges, in picoseconds: what drives the PWT's input.
// Implementations (square waves, VCD files, ...) live with the board.
#pragma once

#include <optional>

#include "orvex/common/clock.hpp"

namespace orvex {

struct Edge {
    Picos time;
    bool level;  // the level from this edge on
};

class EdgeSource {
public:
    virtual ~EdgeSource() = default;
    // The first edge at or after `t`; nullopt when the level never changes again. Must be cheap
    // (called once per edge by the PWT).
    virtual std::optional<Edge> next_edge(Picos t) const = 0;
    // The level at time `t` (after any edge at exactly `t`).
    virtual bool level_at(Picos t) const = 0;
};

}  // namespace orvex
