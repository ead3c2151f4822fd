/*
 * Produces a first two-way split of a small or large graph by repeated trials. Each trial grows
 * side 0 from a random vertex until it holds about half the weight, leaves the rest on side 1,
 * measures the cut and, if enabled, passes the labels to the refinement. The trials draw from one
 * generator in turn, so their order and number affect the outcome.
 */
#include "sparse-solver/metis/initial_partition.hpp"


#include "sparse-solver/metis/fm_refine.hpp"

namespace kestrix::initial_partition {
namespace {

std::int64_t total_weight(const NdGraph& g) {
  std::int64_t total = 0;
  for (std::int32_t w : g.vwgt) total += w;
  return total;
}

}  // namespace

std::int32_t edge_cut(const NdGraph& g, std::span<const std::uint8_t> part) {
  std::int64_t cut = 0;
  for (std::int32_t v = 0; v < g.nvtxs; ++v)
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      const std::int32_t u = g.adjncy[p];
      // Every edge is stored in both directions; v < u counts it once.
      if (v < u && part[v] != part[u]) cut += g.adjwgt[p];
    }
  return static_cast<std::int32_t>(std::min<std::int64_t>(cut, kMaxWeight));
}

std::vector<std::uint8_t> grow_greedy(const NdGraph& g, Rng& rng, std::int64_t target) {
  const std::int32_t n = g.nvtxs;
  std::vector<std::uint8_t> part(static_cast<std::size_t>(n), 1);
  if (n == 0) return part;
  std::vector<std::int32_t> edge_total(static_cast<std::size_t>(n), 0);
  for (std::int32_t v = 0; v < n; ++v)
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) edge_total[v] = add_weight(edge_total[v], g.adjwgt[p]);
  std::vector<std::int32_t> connectivity(static_cast<std::size_t>(n), 0);
  std::vector<std::uint8_t> listed(static_cast<std::size_t>(n), 0);
  std::vector<std::int32_t> candidates;

  auto grow_update = [&](std::int32_t x) {
    for (std::int32_t p = g.xadj[x]; p < g.xadj[x + 1]; ++p) {
      const std::int32_t u = g.adjncy[p];
      if (part[u] != 1) continue;
      connectivity[u] = add_weight(connectivity[u], g.adjwgt[p]);
      if (!listed[u]) {
        listed[u] = 1;
        candidates.push_back(u);
      }
    }
  };

  const auto s = static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(n)));
  // Labelled before grow_update runs, since that function lists only neighbours still on side 1.
  part[s] = 0;
  std::int64_t w0 = g.vwgt[s];
  grow_update(s);
  while (w0 < target && !candidates.empty()) {
    std::size_t chosen = 0;
    bool found = false;
    std::int64_t best_gain = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::int32_t v = candidates[i];
      if (part[v] != 1) continue;
      // Connectivity is the weight towards side 0, so this is the drop in cut from moving v: with
      // 3 of a total 5 towards side 0, 2 * 3 - 5 = 1. Ties go to the candidate earliest in the
      // list.
      const std::int64_t gain = 2 * std::int64_t{connectivity[v]} - edge_total[v];
      if (!found || gain > best_gain) {
        found = true;
        best_gain = gain;
        chosen = i;
      }
    }
    const std::int32_t v = candidates[chosen];
    // The last candidate fills the gap, which avoids shifting the list but changes the order that
    // decides later ties.
    candidates[chosen] = candidates.back();
    candidates.pop_back();
    if (part[v] == 0) continue;
    part[v] = 0;
    listed[v] = 0;
    grow_update(v);
    w0 += g.vwgt[v];
  }
  return part;
}

std::vector<std::uint8_t> grow_bfs(const NdGraph& g, Rng& rng, std::int64_t target) {
  const std::int32_t n = g.nvtxs;
  std::vector<std::uint8_t> part(static_cast<std::size_t>(n), 1);
  if (n == 0) return part;
  std::vector<std::uint8_t> visited(static_cast<std::size_t>(n), 0);
  std::vector<std::int32_t> queue;
  queue.reserve(static_cast<std::size_t>(n));
  const auto s = static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(n)));
  queue.push_back(s);
  visited[s] = 1;
  std::int64_t w0 = 0;
  for (std::size_t head = 0; head < queue.size() && w0 < target; ++head) {
    const std::int32_t v = queue[head];
    part[v] = 0;
    w0 += g.vwgt[v];
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      const std::int32_t u = g.adjncy[p];
      if (visited[u]) continue;
      // Marked when queued, not when taken, so a vertex enters once and the reserved n slots
      // suffice. Vertices still queued when the target is reached stay on side 1.
      visited[u] = 1;
      queue.push_back(u);
    }
  }
  return part;
}

std::vector<std::uint8_t> bisect(const NdGraph& g, const NdOptions& options, Rng& rng) {
  std::vector<std::uint8_t> best(static_cast<std::size_t>(g.nvtxs), 0);
  // A trial must be strictly better, so the earliest of equal cuts wins. If no trial gets below
  // kMaxWeight, the all-zero labelling is returned.
  std::int32_t best_cut = kMaxWeight;
  const std::int64_t target = total_weight(g) / 2;
  for (std::int32_t t = 0; t < options.tuning.initial_trials; ++t) {
    std::vector<std::uint8_t> part = t % 2 == 0 ? grow_greedy(g, rng, target) : grow_bfs(g, rng, target);
    std::int32_t cut = edge_cut(g, part);
    if (g.nvtxs >= 2 && options.tuning.refine_passes != 0)
      cut = fm_refine::refine_bisection(g, part, cut, options);
    if (cut < best_cut) {
      best_cut = cut;
      best = std::move(part);
    }
  }
  return best;
}

}  // namespace kestrix::initial_partition
