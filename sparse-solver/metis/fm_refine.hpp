#pragma once
// Fiduccia-Mattheyses refinement of a two-way labelling (0/1): vertices move one at
// a time by the largest cut gain, each at most once per pass, and every pass rolls
// back to its best balanced state.
#include <cstdint>
#include <span>

#include "sparse-solver/metis/graph.hpp"

namespace kestrix::fm_refine {

// Refines `part` in place (at most refine_passes passes) and returns its new cut.
std::int32_t refine_bisection(const NdGraph& graph, std::span<std::uint8_t> part, std::int32_t cut,
                              const NdOptions& options);

// Balance bound of the two sides: ceil((1 + imbalance) * total / 2).
std::int64_t max_part_weight(double imbalance, std::int64_t total);

}  // namespace kestrix::fm_refine
