/*
 * Builds the dissection's graph from a compressed adjacency pattern. The view overload unpacks its
 * arrays for the raw one, which checks each offset and neighbour before using it and returns an
 * error instead of a partial graph. Symmetry is not checked, so the caller must supply both
 * directions of an edge.
 */
#include "sparse-solver/metis/graph.hpp"

namespace kestrix {

quellon::Result<NdGraph, OrderingError> NdGraph::from_pattern(
    const GraphView& pattern, std::optional<std::span<const std::int32_t>> vertex_weights) {
  return from_pattern(pattern.n(), pattern.xadj(), pattern.adjncy(), vertex_weights);
}

quellon::Result<NdGraph, OrderingError> NdGraph::from_pattern(
    std::size_t n, std::span<const std::int32_t> xadj, std::span<const std::int32_t> adjncy,
    std::optional<std::span<const std::int32_t>> vertex_weights) {
  constexpr std::size_t kLimit = std::size_t{1} << 31;
  const OrderingError invalid{OrderingError::Kind::InvalidStructure};
  // Tested before n + 1 is formed, which could wrap to 0 for the largest n.
  if (n >= kLimit) return quellon::fail(OrderingError{OrderingError::Kind::WorkspaceOverflow});
  if (xadj.size() < n + 1) return quellon::fail(invalid);
  NdGraph g;
  g.nvtxs = static_cast<std::int32_t>(n);
  g.xadj.assign(n + 1, 0);
  g.adjncy.reserve(std::min<std::size_t>(adjncy.size(), kLimit));
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<std::uint32_t>(xadj[i]);
    const auto b = static_cast<std::uint32_t>(xadj[i + 1]);
    if (a > b || b > adjncy.size()) return quellon::fail(invalid);
    std::int64_t last = -1;
    for (std::uint32_t p = a; p < b; ++p) {
      const std::int32_t r = adjncy[p];
      // Read as unsigned, a negative neighbour such as -1 becomes 4294967295 and fails the same
      // test as one that is too large.
      if (static_cast<std::size_t>(static_cast<std::uint32_t>(r)) >= n) return quellon::fail(invalid);
      // Compares with the last neighbour kept, so in row 0 the list 3, 0, 3 yields one 3, while 3,
      // 4, 3 keeps both.
      if (static_cast<std::size_t>(r) == i || r == last) continue;
      g.adjncy.push_back(r);
      last = r;
    }
    if (g.adjncy.size() >= kLimit) return quellon::fail(OrderingError{OrderingError::Kind::WorkspaceOverflow});
    g.xadj[i + 1] = static_cast<std::int32_t>(g.adjncy.size());
  }
  g.adjwgt.assign(g.adjncy.size(), 1);
  if (vertex_weights) {
    if (vertex_weights->size() != n) return quellon::fail(invalid);
    for (std::int32_t w : *vertex_weights)
      if (w < 1) return quellon::fail(invalid);
    g.vwgt.assign(vertex_weights->begin(), vertex_weights->end());
  } else {
    g.vwgt.assign(n, 1);
  }
  return g;
}

}  // namespace kestrix
