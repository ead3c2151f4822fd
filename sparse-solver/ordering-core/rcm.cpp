/*
 * Computes a bandwidth-reducing permutation one connected component at a time. The driver rejects
 * unusable graphs, counts degrees, then scans vertices in index order; each unvisited one seeds a
 * root search that runs repeated breadth-first passes, and a second breadth-first pass from the
 * chosen root appends the component to the order. The search passes share the level and reached
 * buffers, and each pass must hand level back as all -1 for the next to work. Visited flags belong
 * to the numbering alone.
 */
#include "sparse-solver/ordering-core/rcm.hpp"

#include <algorithm>

#include "common/internal_error.hpp"

namespace kestrix::rcm {

namespace {

constexpr int kMaxImprovements = 16;
constexpr std::size_t kInsertionSortLimit = 20;

// Orders vertices by ascending degree; short lists keep equal degrees in their order.
void sort_by_degree(std::vector<std::int32_t>& v, const std::vector<std::int32_t>& degree) {
  auto less = [&](std::int32_t a, std::int32_t b) {
    return degree[static_cast<std::size_t>(a)] < degree[static_cast<std::size_t>(b)];
  };
  // The strict comparison stops the shift at an equal degree, which keeps ties in place. std::sort
  // gives no such promise, so ties in lists above the limit may change order.
  if (v.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      std::int32_t x = v[i];
      std::size_t j = i;
      for (; j > 0 && less(x, v[j - 1]); --j) v[j] = v[j - 1];
      v[j] = x;
    }
  } else {
    std::sort(v.begin(), v.end(), less);
  }
}

}  // namespace

LevelStructure level_structure(std::int32_t root, const GraphView& graph,
                               std::vector<std::int32_t>& level,
                               std::vector<std::int32_t>& reached) {
  const auto r = static_cast<std::size_t>(root);
  level.at(r) = 0;
  reached.clear();
  reached.push_back(root);
  LevelStructure out;
  // The reached list is itself the breadth-first queue: vertices are appended in
  // the order they are queued.
  for (std::size_t head = 0; head < reached.size(); ++head) {
    const std::int32_t j = reached[head];
    const std::int32_t lj = level[static_cast<std::size_t>(j)];
    out.eccentricity = std::max(out.eccentricity, lj);
    for (std::int32_t k : graph.row(static_cast<std::size_t>(j))) {
      auto& lk = level[static_cast<std::size_t>(k)];
      // A level of 0 or more means already queued, so a vertex enters once, at its shortest
      // distance from the root.
      if (k == j || lk >= 0) continue;
      lk = lj + 1;
      reached.push_back(k);
    }
  }
  for (std::int32_t v : reached) {
    auto& lv = level[static_cast<std::size_t>(v)];
    if (lv == out.eccentricity) out.last_level.push_back(v);
  }
  // Resetting just the reached vertices keeps the cost proportional to the component rather than
  // to n.
  for (std::int32_t v : reached) level[static_cast<std::size_t>(v)] = -1;
  return out;
}

std::int32_t pseudo_peripheral_root(std::int32_t start, const GraphView& graph,
                                    const std::vector<std::int32_t>& degree,
                                    std::vector<std::int32_t>& level,
                                    std::vector<std::int32_t>& reached) {
  LevelStructure best = level_structure(start, graph, level, reached);
  std::int32_t root = start;
  // On the path 0-1-2-3-4 started at 2, the depth is 2 and the last level is {0, 4}; the tie keeps
  // 0, whose depth 4 makes it the root. Candidate 4 then also gives 4, which is no gain, so 0 is
  // returned.
  for (int improvements = 0; improvements < kMaxImprovements;) {
    QUELLON_ASSERT(!best.last_level.empty(), "last level is non-empty");
    std::int32_t candidate = best.last_level.front();
    for (std::int32_t v : best.last_level) {
      if (degree[static_cast<std::size_t>(v)] < degree[static_cast<std::size_t>(candidate)]) {
        candidate = v;
      }
    }
    LevelStructure next = level_structure(candidate, graph, level, reached);
    if (next.eccentricity <= best.eccentricity) break;
    root = candidate;
    best = std::move(next);
    ++improvements;
  }
  return root;
}

quellon::Result<std::vector<std::int32_t>, OrderingError> reverse_cuthill_mckee(
    const GraphView& graph) {
  const std::size_t n = graph.n();
  // Vertex indices and degrees are held as signed 32-bit integers.
  if (n >= (std::size_t{1} << 31)) {
    return quellon::fail(OrderingError{OrderingError::Kind::WorkspaceOverflow});
  }
  std::vector<std::int32_t> order;
  if (n == 0) return order;
  // A one-sided edge lets a level structure wander into components already numbered.
  if (!is_structurally_symmetric(graph)) {
    return quellon::fail(OrderingError{OrderingError::Kind::NotSymmetric});
  }

  std::vector<std::int32_t> degree(n, 0);
  for (std::size_t v = 0; v < n; ++v) {
    std::int32_t d = 0;
    for (std::int32_t u : graph.row(v)) d += static_cast<std::size_t>(u) != v ? 1 : 0;
    degree[v] = d;
  }
  std::vector<std::int32_t> level(n, -1);
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::int32_t> reached;
  std::vector<std::int32_t> collected;
  order.reserve(n);

  for (std::size_t s = 0; s < n; ++s) {
    // Unvisited here means the whole component is unnumbered, since earlier components were
    // numbered to the end.
    if (visited[s]) continue;
    const std::int32_t root =
        pseudo_peripheral_root(static_cast<std::int32_t>(s), graph, degree, level, reached);
    // `order` doubles as the numbering queue: its unread tail is the queue.
    std::size_t head = order.size();
    visited[static_cast<std::size_t>(root)] = 1;
    order.push_back(root);
    for (; head < order.size(); ++head) {
      const std::int32_t u = order[head];
      collected.clear();
      for (std::int32_t v : graph.row(static_cast<std::size_t>(u))) {
        if (v != u && !visited[static_cast<std::size_t>(v)]) collected.push_back(v);
      }
      if (collected.size() >= 2) sort_by_degree(collected, degree);
      for (std::int32_t v : collected) {
        // Marking on append, not on reading, stops a later queue vertex from collecting the same
        // neighbour again.
        visited[static_cast<std::size_t>(v)] = 1;
        order.push_back(v);
      }
    }
  }
  QUELLON_ASSERT(order.size() == n, "rcm numbered every vertex once");
  // Reversal spans all components, so the one found last comes first.
  std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace kestrix::rcm
