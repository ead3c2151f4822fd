#pragma once
// Vertex separator from an edge bisection: a minimum vertex cover (by count) of the
// edges crossing between the two boundaries, found by maximum bipartite matching and
// Koenig's alternating search.
#include <cstdint>
#include <span>

#include "sparse-solver/metis/graph.hpp"

namespace kestrix::separator {

// Labels the cover's vertices 2 in place; a labelling without crossing edges stays.
void vertex_separator(const NdGraph& graph, std::span<std::uint8_t> part);

}  // namespace kestrix::separator
