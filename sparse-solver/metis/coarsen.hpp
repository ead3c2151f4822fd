#pragma once
// Coarsening of a nested-dissection subgraph: vertices are matched in pairs (heavy
// edges first, low degrees first, ties broken by a random visiting order) and every
// pair merged into one coarse vertex, level after level, until the graph is small
// or stops shrinking.
#include <cstdint>
#include <span>
#include <vector>

#include "sparse-solver/metis/graph.hpp"
#include "sparse-solver/metis/rng.hpp"

namespace kestrix {

// One level: the coarse graph and, per vertex of the next finer graph, the coarse
// vertex it was merged into.
struct CoarseLevel {
  NdGraph graph;
  std::vector<std::int32_t> cmap;
};

namespace coarsen {

// The hierarchy, finest level first (possibly empty). Draws from `rng` only to
// shuffle the visiting order of each step.
std::vector<CoarseLevel> coarsen(const NdGraph& graph, const NdOptions& options, Rng& rng);

// The fine vertices of each coarse vertex: first[c], then second[c] when c merged a
// pair (the larger index first), -1 otherwise.
struct Members {
  std::vector<std::int32_t> first;
  std::vector<std::int32_t> second;
};

// Members of every coarse vertex of a matching's map (at most two each).
Members members_of(std::span<const std::int32_t> cmap, std::int32_t nc);

// Coarse vertices [first, last): their weights written to `vwgt`, and their adjacency
// appended to the outputs: one end offset per coarse vertex (running count of
// `adjncy`), neighbours in order of first discovery with their summed weights.
// `marker` is empty or holds nc (marker, weight) pairs whose markers are coarse
// numbers other than those in the range, or -1; it is filled on first need.
void contract_range(const NdGraph& fine, std::span<const std::int32_t> cmap, const Members& members,
                    std::int32_t first, std::int32_t last,
                    std::vector<std::pair<std::int32_t, std::int32_t>>& marker, std::span<std::int32_t> vwgt,
                    std::vector<std::int32_t>& ends, std::vector<std::int32_t>& adjncy,
                    std::vector<std::int32_t>& adjwgt);

// The coarse graph of one matching: vertex weights summed, adjacency contracted in
// parallel chunks when the fine graph is large and the current pool has threads.
NdGraph contract(const NdGraph& fine, std::span<const std::int32_t> cmap, const Members& members,
                 const NdOptions& options);
NdGraph contract(const NdGraph& fine, std::span<const std::int32_t> cmap, std::int32_t nc,
                 const NdOptions& options);

}  // namespace coarsen
}  // namespace kestrix
