#include "sparse-solver/metis/coarsen.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <numeric>

namespace kestrix::coarsen {
namespace {

using Marker = std::pair<std::int32_t, std::int32_t>;

// Shuffled vertices, then a stable counting sort by ascending degree.
std::vector<std::int32_t> visiting_order(const NdGraph& g, Rng& rng) {
  const std::int32_t n = g.nvtxs;
  std::vector<std::int32_t> shuffled(static_cast<std::size_t>(n));
  std::iota(shuffled.begin(), shuffled.end(), 0);
  rng::shuffle(rng, std::span<std::int32_t>(shuffled));
  std::int32_t max_degree = 0;
  for (std::int32_t v = 0; v < n; ++v) max_degree = std::max(max_degree, g.degree(v));
  std::vector<std::int32_t> start(static_cast<std::size_t>(max_degree) + 2, 0);
  for (std::int32_t v = 0; v < n; ++v) ++start[static_cast<std::size_t>(g.degree(v)) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::int32_t> order(static_cast<std::size_t>(n));
  for (std::int32_t v : shuffled) order[static_cast<std::size_t>(start[static_cast<std::size_t>(g.degree(v))]++)] = v;
  return order;
}

// Heavy-edge matching in the visiting order; returns the number of coarse vertices.
// match[v] is v's partner, or v itself when v stays alone.
std::int32_t heavy_edge_matching(const NdGraph& g, std::span<const std::int32_t> order,
                                 std::vector<std::int32_t>& match, std::vector<std::int32_t>& cmap) {
  const std::int32_t* xadj = g.xadj.data();
  const std::int32_t* adj = g.adjncy.data();
  const std::int32_t* wgt = g.adjwgt.data();
  std::int32_t nc = 0;
  for (std::int32_t v : order) {
    if (match[v] != -1) continue;
    std::int32_t best = -1;
    std::int32_t best_w = -1;
    for (std::int32_t p = xadj[v]; p < xadj[v + 1]; ++p) {
      const std::int32_t u = adj[p];
      if (match[u] != -1) continue;
      const std::int32_t w = wgt[p];
      if (w > best_w || (w == best_w && u < best)) {
        best = u;
        best_w = w;
      }
    }
    if (best >= 0) {
      match[v] = best;
      match[best] = v;
      cmap[v] = cmap[best] = nc;
    } else {
      match[v] = v;
      cmap[v] = nc;
    }
    ++nc;
  }
  return nc;
}

// Pairs vertices left alone through a common neighbour: k takes the first unmatched
// x != k in the lists of its neighbours, in stored order. Matched vertices never
// return, so each list keeps a cursor past its matched prefix and is skipped over
// once overall (a hub of a star would otherwise be rescanned for every leaf).
// Renumbers the coarse vertices in index order and returns their count.
std::int32_t two_hop_matching(const NdGraph& g, std::vector<std::int32_t>& match,
                              std::vector<std::int32_t>& cmap) {
  const std::int32_t n = g.nvtxs;
  const std::int32_t* xadj = g.xadj.data();
  const std::int32_t* adj = g.adjncy.data();
  std::vector<std::int32_t> cursor(g.xadj.begin(), g.xadj.end() - 1);
  auto alone = [&](std::int32_t x) { return match[x] == x; };
  for (std::int32_t k = 0; k < n; ++k) {
    if (!alone(k)) continue;
    for (std::int32_t p = xadj[k]; p < xadj[k + 1]; ++p) {
      const std::int32_t e = adj[p];
      const std::int32_t end = xadj[e + 1];
      std::int32_t q = cursor[e];
      while (q < end && !alone(adj[q])) ++q;
      cursor[e] = q;
      if (q < end && adj[q] == k) {
        ++q;
        while (q < end && !alone(adj[q])) ++q;
      }
      if (q < end) {
        const std::int32_t x = adj[q];
        match[k] = x;
        match[x] = k;
        break;
      }
    }
  }
  std::fill(cmap.begin(), cmap.end(), -1);
  std::int32_t nc = 0;
  for (std::int32_t e = 0; e < n; ++e) {
    if (cmap[e] >= 0) continue;
    cmap[e] = nc;
    if (match[e] != e) cmap[match[e]] = nc;
    ++nc;
  }
  return nc;
}

std::size_t pool_threads() {
  return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

}  // namespace

void contract_range(const NdGraph& fine, std::span<const std::int32_t> cmap, const Members& members,
                    std::int32_t first, std::int32_t last, std::span<Marker> marker,
                    std::vector<std::int32_t>& ends, std::vector<std::int32_t>& adjncy,
                    std::vector<std::int32_t>& adjwgt) {
  const std::int32_t* xadj = fine.xadj.data();
  const std::int32_t* adj = fine.adjncy.data();
  const std::int32_t* wgt = fine.adjwgt.data();
  for (std::int32_t c = first; c < last; ++c) {
    const std::size_t begin = adjncy.size();
    for (std::int32_t f = members.head[c]; f >= 0; f = members.next[f]) {
      for (std::int32_t p = xadj[f]; p < xadj[f + 1]; ++p) {
        const std::int32_t d = cmap[adj[p]];
        if (d == c) continue;
        Marker& m = marker[d];
        if (m.first != c) {
          m = {c, wgt[p]};
          adjncy.push_back(d);
        } else {
          m.second = add_weight(m.second, wgt[p]);
        }
      }
    }
    for (std::size_t i = begin; i < adjncy.size(); ++i) adjwgt.push_back(marker[adjncy[i]].second);
    ends.push_back(static_cast<std::int32_t>(adjncy.size()));
  }
}

NdGraph contract(const NdGraph& fine, std::span<const std::int32_t> cmap, std::int32_t nc,
                 const NdOptions& options) {
  const std::int32_t n = fine.nvtxs;
  NdGraph coarse;
  coarse.nvtxs = nc;
  coarse.vwgt.assign(static_cast<std::size_t>(nc), 0);
  for (std::int32_t v = 0; v < n; ++v) {
    std::int32_t& w = coarse.vwgt[cmap[v]];
    w = add_weight(w, fine.vwgt[v]);
  }
  Members members;
  members.head.assign(static_cast<std::size_t>(nc), -1);
  members.next.resize(static_cast<std::size_t>(n));
  for (std::int32_t v = 0; v < n; ++v) {
    members.next[v] = members.head[cmap[v]];
    members.head[cmap[v]] = v;
  }

  const std::size_t threads = pool_threads();
  std::size_t chunks = 1;
  if (static_cast<std::uint64_t>(fine.nedges()) >= options.tuning.parallel_contract_min_edges && threads >= 2)
    chunks = std::min<std::size_t>(static_cast<std::size_t>(nc), 8 * threads);

  coarse.xadj.clear();
  coarse.xadj.reserve(static_cast<std::size_t>(nc) + 1);
  coarse.xadj.push_back(0);
  if (chunks < 2) {
    coarse.adjncy.reserve(static_cast<std::size_t>(fine.nedges()));
    coarse.adjwgt.reserve(static_cast<std::size_t>(fine.nedges()));
    std::vector<Marker> marker(static_cast<std::size_t>(nc), Marker{-1, 0});
    contract_range(fine, cmap, members, 0, nc, marker, coarse.xadj, coarse.adjncy, coarse.adjwgt);
    return coarse;
  }

  struct Chunk {
    std::vector<std::int32_t> ends, adjncy, adjwgt;
  };
  std::vector<Chunk> out(chunks);
  tbb::enumerable_thread_specific<std::vector<Marker>> markers(
      [nc] { return std::vector<Marker>(static_cast<std::size_t>(nc), Marker{-1, 0}); });
  auto bound = [&](std::size_t a) {
    return static_cast<std::int32_t>(a * static_cast<std::size_t>(nc) / chunks);
  };
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t a) {
    const std::int32_t first = bound(a), last = bound(a + 1);
    std::size_t capacity = 0;
    for (std::int32_t c = first; c < last; ++c)
      for (std::int32_t f = members.head[c]; f >= 0; f = members.next[f])
        capacity += static_cast<std::size_t>(fine.degree(f));
    Chunk& ch = out[a];
    ch.ends.reserve(static_cast<std::size_t>(last - first));
    ch.adjncy.reserve(capacity);
    ch.adjwgt.reserve(capacity);
    contract_range(fine, cmap, members, first, last, markers.local(), ch.ends, ch.adjncy, ch.adjwgt);
  });
  std::size_t total = 0;
  for (const Chunk& ch : out) total += ch.adjncy.size();
  coarse.adjncy.reserve(total);
  coarse.adjwgt.reserve(total);
  for (const Chunk& ch : out) {
    const auto shift = static_cast<std::int32_t>(coarse.adjncy.size());
    for (std::int32_t e : ch.ends) coarse.xadj.push_back(e + shift);
    coarse.adjncy.insert(coarse.adjncy.end(), ch.adjncy.begin(), ch.adjncy.end());
    coarse.adjwgt.insert(coarse.adjwgt.end(), ch.adjwgt.begin(), ch.adjwgt.end());
  }
  return coarse;
}

std::vector<CoarseLevel> coarsen(const NdGraph& graph, const NdOptions& options, Rng& rng) {
  std::vector<CoarseLevel> levels;
  const NdGraph* current = &graph;
  while (current->nvtxs > options.tuning.coarsen_to) {
    const std::int32_t n = current->nvtxs;
    const std::vector<std::int32_t> order = visiting_order(*current, rng);
    std::vector<std::int32_t> match(static_cast<std::size_t>(n), -1);
    std::vector<std::int32_t> cmap(static_cast<std::size_t>(n), -1);
    std::int32_t nc = heavy_edge_matching(*current, order, match, cmap);
    if (n >= 4 && static_cast<double>(nc) / static_cast<double>(n) > options.tuning.two_hop_ratio)
      nc = two_hop_matching(*current, match, cmap);
    if (nc == 0 || nc >= n) break;  // nothing merged: the level would not shrink
    levels.push_back({contract(*current, cmap, nc, options), std::move(cmap)});
    if (static_cast<double>(nc) > 0.95 * static_cast<double>(n)) break;
    current = &levels.back().graph;
  }
  return levels;
}

}  // namespace kestrix::coarsen
