#pragma once
// The weighted graph that the multilevel nested dissection works on, and its options.
// All indices, offsets and weights are signed 32-bit; weight sums saturate at
// 2147483647.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/numeric/settings.hpp"
#include "sparse-solver/ordering-core/lib.hpp"

namespace kestrix {

inline constexpr std::int32_t kMaxWeight = 2147483647;

// Sum of two positive 32-bit weights, saturating.
inline std::int32_t add_weight(std::int32_t a, std::int32_t b) {
  const std::int64_t s = std::int64_t{a} + b;
  return s > kMaxWeight ? kMaxWeight : static_cast<std::int32_t>(s);
}

// Undirected graph: the neighbours of v are adjncy[xadj[v] .. xadj[v+1]-1], every edge
// stored in both directions, no self-loops. Neighbour order is significant: every
// traversal of the dissection visits neighbours in stored order.
struct NdGraph {
  std::vector<std::int32_t> xadj{0};
  std::vector<std::int32_t> adjncy;
  std::vector<std::int32_t> vwgt;    // >= 1 per vertex
  std::vector<std::int32_t> adjwgt;  // >= 1 per adjacency entry
  std::int32_t nvtxs = 0;

  std::int32_t degree(std::int32_t v) const { return xadj[v + 1] - xadj[v]; }
  std::int32_t nedges() const { return xadj[nvtxs]; }

  // The graph of a symmetric pattern: self-entries dropped, adjacent repeats merged,
  // unit edge weights; vertex weights copied when given (n entries, each >= 1).
  static quellon::Result<NdGraph, OrderingError> from_pattern(
      const GraphView& pattern, std::optional<std::span<const std::int32_t>> vertex_weights);
  // The same on raw arrays, which need not form a valid GraphView.
  static quellon::Result<NdGraph, OrderingError> from_pattern(
      std::size_t n, std::span<const std::int32_t> xadj, std::span<const std::int32_t> adjncy,
      std::optional<std::span<const std::int32_t>> vertex_weights);
};

// One run's options: the seed, the tuning values of the settings and the caller's stop
// request, polled at every dissection step.
struct NdOptions {
  std::uint64_t seed = 1;
  NdSettings tuning;
  std::stop_token stop;
};

}  // namespace kestrix
