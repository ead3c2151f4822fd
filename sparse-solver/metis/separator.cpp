#include "sparse-solver/metis/separator.hpp"

#include <vector>

namespace kestrix::separator {
namespace {

// Bipartite graph between the side-0 boundary (L) and the side-1 boundary (R).
struct Bipartite {
  std::vector<std::int32_t> ptr{0};
  std::vector<std::int32_t> adj;  // R indices
  std::span<const std::int32_t> of(std::int32_t i) const {
    return {adj.data() + ptr[i], static_cast<std::size_t>(ptr[i + 1] - ptr[i])};
  }
};

// Augmenting-path search from L index `root`, depth first over R neighbours in
// order, as the recursive search would go, on an explicit stack. `visited[r] ==
// stamp` marks the R indices seen in this search.
bool augment(const Bipartite& b, std::int32_t root, std::vector<std::int32_t>& mate_l,
             std::vector<std::int32_t>& mate_r, std::vector<std::int32_t>& visited, std::int32_t stamp) {
  struct Frame {
    std::int32_t l;
    std::int32_t next;  // position in l's list
    std::int32_t r;     // R index being tried through l
  };
  std::vector<Frame> stack{{root, b.ptr[root], -1}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == b.ptr[top.l + 1]) {
      stack.pop_back();
      continue;
    }
    const std::int32_t r = b.adj[top.next++];
    if (visited[r] == stamp) continue;
    visited[r] = stamp;
    top.r = r;
    if (mate_r[r] < 0) {
      for (const Frame& f : stack) {
        mate_l[f.l] = f.r;
        mate_r[f.r] = f.l;
      }
      return true;
    }
    const std::int32_t partner = mate_r[r];
    stack.push_back({partner, b.ptr[partner], -1});
  }
  return false;
}

}  // namespace

void vertex_separator(const NdGraph& g, std::span<std::uint8_t> part) {
  const std::int32_t n = g.nvtxs;
  std::vector<std::int32_t> left, right;
  std::vector<std::int32_t> right_index(static_cast<std::size_t>(n), -1);
  for (std::int32_t v = 0; v < n; ++v) {
    if (part[v] > 1) continue;
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      const std::uint8_t other = part[g.adjncy[p]];
      if (other <= 1 && other != part[v]) {
        if (part[v] == 0) {
          left.push_back(v);
        } else {
          right_index[v] = static_cast<std::int32_t>(right.size());
          right.push_back(v);
        }
        break;
      }
    }
  }
  if (left.empty() || right.empty()) return;

  const auto nl = static_cast<std::int32_t>(left.size());
  const auto nr = static_cast<std::int32_t>(right.size());
  Bipartite b;
  b.ptr.reserve(left.size() + 1);
  for (std::int32_t v : left) {
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      const std::int32_t r = right_index[g.adjncy[p]];
      if (r >= 0) b.adj.push_back(r);
    }
    b.ptr.push_back(static_cast<std::int32_t>(b.adj.size()));
  }

  std::vector<std::int32_t> mate_l(static_cast<std::size_t>(nl), -1), mate_r(static_cast<std::size_t>(nr), -1);
  std::vector<std::int32_t> visited(static_cast<std::size_t>(nr), -1);
  for (std::int32_t i = 0; i < nl; ++i) augment(b, i, mate_l, mate_r, visited, i);

  // Koenig: from the unmatched L vertices along alternating paths.
  std::vector<std::uint8_t> mark_l(static_cast<std::size_t>(nl), 0), mark_r(static_cast<std::size_t>(nr), 0);
  std::vector<std::int32_t> stack;
  for (std::int32_t i = 0; i < nl; ++i)
    if (mate_l[i] < 0) {
      mark_l[i] = 1;
      stack.push_back(i);
    }
  while (!stack.empty()) {
    const std::int32_t i = stack.back();
    stack.pop_back();
    for (std::int32_t r : b.of(i)) {
      if (mark_r[r]) continue;
      mark_r[r] = 1;
      const std::int32_t partner = mate_r[r];
      if (partner >= 0 && !mark_l[partner]) {
        mark_l[partner] = 1;
        stack.push_back(partner);
      }
    }
  }
  for (std::int32_t i = 0; i < nl; ++i)
    if (!mark_l[i]) part[left[i]] = 2;
  for (std::int32_t r = 0; r < nr; ++r)
    if (mark_r[r]) part[right[r]] = 2;
}

}  // namespace kestrix::separator
