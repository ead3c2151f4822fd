#pragma once
// Initial bisection of the coarsest graph: randomized growing trials (greedy and
// breadth-first, alternating), each improved by FM passes; the smallest cut wins.
// part[v] is 0 (the grown side) or 1.
#include <cstdint>
#include <span>
#include <vector>

#include "sparse-solver/metis/graph.hpp"
#include "sparse-solver/metis/rng.hpp"

namespace kestrix::initial_partition {

// The best labelling over the options' trials; all 0 when there are no trials.
std::vector<std::uint8_t> bisect(const NdGraph& graph, const NdOptions& options, Rng& rng);

// Side 0 grows from a random vertex by the largest cut gain until it weighs `target`
// or no side-1 neighbour is left.
std::vector<std::uint8_t> grow_greedy(const NdGraph& graph, Rng& rng, std::int64_t target);

// Side 0 grows breadth-first from a random vertex until it weighs `target`.
std::vector<std::uint8_t> grow_bfs(const NdGraph& graph, Rng& rng, std::int64_t target);

// Summed weight of the edges between the two sides, clamped to 2147483647.
std::int32_t edge_cut(const NdGraph& graph, std::span<const std::uint8_t> part);

}  // namespace kestrix::initial_partition
