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
    // The edge that follows `e` (an edge of this source): the next one after its time, or,
    // where the level at that very instant is not `e`'s (a pulse of zero width, which a source
    // switched at the instant of one of its edges can have), an edge at the same instant back.
    // A source that can tell it in one step overrides this; the answer must be the same.
    virtual std::optional<Edge> edge_after(const Edge& e) const {
        if (level_at(e.time) != e.level) return Edge{e.time, !e.level};
        return next_edge(e.time + 1);
    }
};

inline std::optional<Edge> next_edge_after(const EdgeSource& source, const Edge& e) {
    return source.edge_after(e);
}

}  // namespace orvex
