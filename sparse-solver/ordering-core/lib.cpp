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
  const auto limit = static_cast<std::uint32_t>(n);
  for (std::int32_t x : adjncy) {
    if (static_cast<std::uint32_t>(x) >= limit) return std::nullopt;
  }
  // Strictly ascending rows: a repeated neighbour would inflate degrees past n - 1
  // and corrupt the orderings' bucket lists.
  for (std::size_t v = 0; v < n; ++v) {
    for (std::int32_t p = xadj[v] + 1; p < xadj[v + 1]; ++p) {
      if (adjncy[static_cast<std::size_t>(p)] <= adjncy[static_cast<std::size_t>(p) - 1]) {
        return std::nullopt;
      }
    }
  }
  return GraphView(n, xadj, adjncy);
}

bool is_structurally_symmetric(const GraphView& graph) {
  // Rows are strictly ascending, so visiting v in ascending order meets the entries
  // of every row u in stored order: one cursor per row suffices.
  const std::size_t n = graph.n();
  const auto xadj = graph.xadj();
  const auto adjncy = graph.adjncy();
  std::vector<std::int32_t> cursor(xadj.begin(), xadj.end() - 1);
  auto skip_self = [&](std::size_t u) {
    auto& c = cursor[u];
    if (c < xadj[u + 1] && static_cast<std::size_t>(adjncy[static_cast<std::size_t>(c)]) == u) ++c;
  };
  for (std::size_t v = 0; v < n; ++v) {
    for (std::int32_t u : graph.row(v)) {
      const auto uu = static_cast<std::size_t>(u);
      if (uu == v) continue;
      skip_self(uu);
      auto& c = cursor[uu];
      if (c >= xadj[uu + 1] || static_cast<std::size_t>(adjncy[static_cast<std::size_t>(c)]) != v) {
        return false;
      }
      ++c;
    }
  }
  for (std::size_t u = 0; u < n; ++u) {
    skip_self(u);
    if (cursor[u] != xadj[u + 1]) return false;
  }
  return true;
}

}  // namespace kestrix
