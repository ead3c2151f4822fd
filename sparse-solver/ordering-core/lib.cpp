#include "sparse-solver/ordering-core/lib.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace kestrix {

bool operator==(const OrderingError& a, const OrderingError& b) {
  if (a.kind != b.kind) return false;
  return a.kind != OrderingError::Kind::Internal ||
         std::strcmp(a.internal_message, b.internal_message) == 0;
}

std::string OrderingError::text() const {
  switch (kind) {
    case Kind::InvalidStructure:
      return "ordering input failed structural validation";
    case Kind::NotSymmetric:
      return "ordering input pattern was not structurally symmetric";
    case Kind::WorkspaceOverflow:
      return "ordering workspace exceeded the largest signed 32-bit integer (2147483647)";
    case Kind::Disconnected:
      return "ordering input graph is disconnected";
    case Kind::Internal:
      return fmt::format("ordering internal error: {}", internal_message);
    case Kind::Interrupted:
      return "ordering interrupted";
  }
  return "ordering error";
}

std::optional<GraphView> GraphView::create(std::size_t n, std::span<const std::int32_t> xadj,
                                           std::span<const std::int32_t> adjncy) {
  // The rules are checked in a fixed order so that the cheap ones fail first.
  if (xadj.empty() || xadj.size() - 1 != n) return std::nullopt;
  if (xadj[0] != 0) return std::nullopt;
  if (xadj[n] < 0 || static_cast<std::size_t>(xadj[n]) != adjncy.size()) return std::nullopt;
  for (std::size_t v = 0; v < n; ++v) {
    if (xadj[v + 1] < xadj[v]) return std::nullopt;
  }
  if (n >= (std::size_t{1} << 31)) return std::nullopt;
  // Neighbour range and row order in one sweep (no reason is reported, so the
  // order of these two checks is not observable). Rows must be strictly ascending:
  // a repeated neighbour would inflate degrees past n - 1 and corrupt the
  // orderings' bucket lists.
  const auto limit = static_cast<std::uint32_t>(n);
  for (std::size_t v = 0; v < n; ++v) {
    std::int64_t prev = -1;
    for (std::int32_t p = xadj[v]; p < xadj[v + 1]; ++p) {
      const std::int32_t x = adjncy[static_cast<std::size_t>(p)];
      if (static_cast<std::uint32_t>(x) >= limit || x <= prev) return std::nullopt;
      prev = x;
    }
  }
  return GraphView(n, xadj, adjncy);
}

bool is_structurally_symmetric(const GraphView& graph) {
  // Rows are strictly ascending. Visiting v in ascending order, each entry u > v of
  // row v must be the next unread entry of row u's lower part (entries below u), and
  // by the time v is reached its own lower part must be read to the end.
  const std::size_t n = graph.n();
  const auto xadj = graph.xadj();
  const auto adjncy = graph.adjncy();
  std::vector<std::int32_t> cursor(xadj.begin(), xadj.end() - 1);
  for (std::size_t v = 0; v < n; ++v) {
    const auto vv = static_cast<std::int32_t>(v);
    std::int32_t p = xadj[v];
    const std::int32_t end = xadj[v + 1];
    while (p < end && adjncy[static_cast<std::size_t>(p)] < vv) ++p;
    if (cursor[v] != p) return false;
    for (; p < end; ++p) {
      const auto u = static_cast<std::size_t>(adjncy[static_cast<std::size_t>(p)]);
      if (u == v) continue;
      auto& c = cursor[u];
      if (c >= xadj[u + 1] || adjncy[static_cast<std::size_t>(c)] != vv) return false;
      ++c;
    }
  }
  return true;
}

}  // namespace kestrix
