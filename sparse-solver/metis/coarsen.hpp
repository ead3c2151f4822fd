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

// Partner of every fine vertex under a matching's map (itself when alone); a coarse
// vertex merges one or two fine vertices.
std::vector<std::int32_t> partners_of(std::span<const std::int32_t> cmap, std::int32_t nc);

// Where the contraction of each coarse vertex c went: its weight, its number of
// neighbours, and the position of its list in the buffer of chunk `chunk[c]`.
struct ContractOutput {
  std::span<std::int32_t> vwgt;
  std::vector<std::int32_t> degree;
  std::vector<std::int64_t> at;
  std::vector<std::int32_t> chunk;
};

// Contracts the coarse vertices led by fine vertices [first, last) (a vertex leads
// when it is alone or the smaller of its pair): their fine vertices are walked in
// decreasing index order and each neighbour list, in order of first discovery with
// summed edge weights, is appended to `adjncy` and `adjwgt`. `marker` is empty or
// holds one (coarse vertex, weight) pair per coarse vertex whose marks are not those
// of the vertices contracted here; it is filled on first need.
void contract_leaders(const NdGraph& fine, std::span<const std::int32_t> cmap, std::span<const std::int32_t> match,
                      std::int32_t first, std::int32_t last,
                      std::vector<std::pair<std::int32_t, std::int32_t>>& marker, ContractOutput& out,
                      std::vector<std::int32_t>& adjncy, std::vector<std::int32_t>& adjwgt);

// The coarse graph of a matching (partner per fine vertex, cmap, nc coarse vertices):
// weights summed, adjacency contracted in parallel chunks when the fine graph is
// large and the current pool has threads; the result is the same either way.
NdGraph contract(const NdGraph& fine, std::span<const std::int32_t> cmap, std::span<const std::int32_t> match,
                 std::int32_t nc, const NdOptions& options);
NdGraph contract(const NdGraph& fine, std::span<const std::int32_t> cmap, std::int32_t nc,
                 const NdOptions& options);

}  // namespace coarsen
}  // namespace kestrix
