#include "sparse-solver/metis/coarsen.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <numeric>

#include "common/internal_error.hpp"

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

// The matching loops and the contraction visit vertices in random order, so they
// wait on memory; each prefetches the vertices a few steps ahead.
constexpr std::int32_t kAhead = 16;

inline void prefetch(const void* p) { __builtin_prefetch(p); }

// Coarse vertices with at most this many fine adjacency entries are contracted
// without the marker table.
constexpr std::int32_t kSmallScan = 48;

// Heavy-edge matching in the visiting order. match[v] is v's partner, or v itself
// when v stays alone; coarse vertices are numbered as they are created.
Members heavy_edge_matching(const NdGraph& g, std::span<const std::int32_t> order,
                            std::vector<std::int32_t>& match, std::vector<std::int32_t>& cmap) {
  const std::int32_t n = g.nvtxs;
  const std::int32_t* xadj = g.xadj.data();
  const std::int32_t* adj = g.adjncy.data();
  const std::int32_t* wgt = g.adjwgt.data();
  std::int32_t* mt = match.data();
  Members members;
  members.first.reserve(static_cast<std::size_t>(n));
  members.second.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const std::int32_t w = order[i + kAhead];
      prefetch(mt + w);
      prefetch(xadj + w);
    }
    if (i + kAhead / 2 < n) {
      const std::int32_t w = order[i + kAhead / 2];
      prefetch(adj + xadj[w]);
      prefetch(wgt + xadj[w]);
    }
    if (i + kAhead / 4 < n) {
      const std::int32_t w = order[i + kAhead / 4];
      for (std::int32_t p = xadj[w]; p < xadj[w + 1]; ++p) prefetch(mt + adj[p]);
    }
    const std::int32_t v = order[i];
    if (mt[v] != -1) continue;
    std::int32_t best = -1;
    std::int32_t best_w = -1;
    for (std::int32_t p = xadj[v]; p < xadj[v + 1]; ++p) {
      const std::int32_t u = adj[p];
      if (mt[u] != -1) continue;
      const std::int32_t w = wgt[p];
      if (w > best_w || (w == best_w && u < best)) {
        best = u;
        best_w = w;
      }
    }
    const auto c = static_cast<std::int32_t>(members.first.size());
    if (best >= 0) {
      mt[v] = best;
      mt[best] = v;
      cmap[v] = cmap[best] = c;
      members.first.push_back(std::max(v, best));
      members.second.push_back(std::min(v, best));
    } else {
      mt[v] = v;
      cmap[v] = c;
      members.first.push_back(v);
      members.second.push_back(-1);
    }
  }
  return members;
}

// Pairs vertices left alone through a common neighbour: k takes the first unmatched
// x != k in the lists of its neighbours, in stored order. Matched vertices never
// return, so each list keeps a cursor past its matched prefix and is skipped over
// once overall (a hub of a star would otherwise be rescanned for every leaf).
// Renumbers the coarse vertices in index order.
Members two_hop_matching(const NdGraph& g, std::vector<std::int32_t>& match, std::vector<std::int32_t>& cmap) {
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
  Members members;
  for (std::int32_t e = 0; e < n; ++e) {
    if (cmap[e] >= 0) continue;
    const auto c = static_cast<std::int32_t>(members.first.size());
    cmap[e] = c;
    const std::int32_t partner = match[e];  // above e when not e: smaller ones are numbered
    if (partner != e) cmap[partner] = c;
    members.first.push_back(partner);
    members.second.push_back(partner != e ? e : -1);
  }
  return members;
}

std::size_t pool_threads() {
  return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

}  // namespace

Members members_of(std::span<const std::int32_t> cmap, std::int32_t nc) {
  Members m;
  m.first.assign(static_cast<std::size_t>(nc), -1);
  m.second.assign(static_cast<std::size_t>(nc), -1);
  for (std::int32_t v = 0; v < static_cast<std::int32_t>(cmap.size()); ++v) {
    const std::int32_t c = cmap[v];
    QUELLON_ASSERT(c >= 0 && c < nc && m.second[c] < 0, "coarsening: a coarse vertex needs one or two members");
    m.second[c] = m.first[c];
    m.first[c] = v;
  }
  return m;
}

void contract_range(const NdGraph& fine, std::span<const std::int32_t> cmap, const Members& members,
                    std::int32_t first, std::int32_t last, std::vector<Marker>& marker, std::span<std::int32_t> vwgt,
                    std::vector<std::int32_t>& ends, std::vector<std::int32_t>& adjncy,
                    std::vector<std::int32_t>& adjwgt) {
  const std::int32_t* xadj = fine.xadj.data();
  const std::int32_t* adj = fine.adjncy.data();
  const std::int32_t* wgt = fine.adjwgt.data();
  const std::int32_t* mfirst = members.first.data();
  const std::int32_t* msecond = members.second.data();
  auto ahead = [&](std::int32_t c, auto&& fn) {
    if (c >= last) return;
    fn(mfirst[c]);
    if (msecond[c] >= 0) fn(msecond[c]);
  };
  for (std::int32_t c = first; c < last; ++c) {
    ahead(c + kAhead, [&](std::int32_t f) {
      prefetch(xadj + f);
      prefetch(fine.vwgt.data() + f);
    });
    ahead(c + kAhead / 2, [&](std::int32_t f) {
      prefetch(adj + xadj[f]);
      prefetch(wgt + xadj[f]);
    });
    ahead(c + kAhead / 4, [&](std::int32_t f) {
      for (std::int32_t p = xadj[f]; p < xadj[f + 1]; ++p) prefetch(cmap.data() + adj[p]);
    });
    const std::int32_t f1 = mfirst[c], f2 = msecond[c];
    const std::int32_t span1 = xadj[f1 + 1] - xadj[f1];
    const std::int32_t span2 = f2 >= 0 ? xadj[f2 + 1] - xadj[f2] : 0;
    vwgt[c] = f2 >= 0 ? add_weight(fine.vwgt[f1], fine.vwgt[f2]) : fine.vwgt[f1];
    if (span1 + span2 <= kSmallScan) {
      // Few entries: merge repeated neighbours by a scan of the list so far, which
      // stays in registers and cache where the marker table would miss.
      Marker found[kSmallScan];
      std::int32_t k = 0;
      for (std::int32_t f : {f1, f2}) {
        if (f < 0) break;
        for (std::int32_t p = xadj[f]; p < xadj[f + 1]; ++p) {
          const std::int32_t d = cmap[adj[p]];
          if (d == c) continue;
          std::int32_t i = 0;
          while (i < k && found[i].first != d) ++i;
          if (i == k) found[k++] = {d, wgt[p]};
          else found[i].second = add_weight(found[i].second, wgt[p]);
        }
      }
      for (std::int32_t i = 0; i < k; ++i) {
        adjncy.push_back(found[i].first);
        adjwgt.push_back(found[i].second);
      }
    } else {
      if (marker.empty()) marker.assign(vwgt.size(), Marker{-1, 0});
      const std::size_t begin = adjncy.size();
      for (std::int32_t f : {f1, f2}) {
        if (f < 0) break;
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
    }
    ends.push_back(static_cast<std::int32_t>(adjncy.size()));
  }
}

NdGraph contract(const NdGraph& fine, std::span<const std::int32_t> cmap, std::int32_t nc,
                 const NdOptions& options) {
  return contract(fine, cmap, members_of(cmap, nc), options);
}

NdGraph contract(const NdGraph& fine, std::span<const std::int32_t> cmap, const Members& members,
                 const NdOptions& options) {
  const auto nc = static_cast<std::int32_t>(members.first.size());
  NdGraph coarse;
  coarse.nvtxs = nc;
  coarse.vwgt.resize(static_cast<std::size_t>(nc));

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
    std::vector<Marker> marker;
    contract_range(fine, cmap, members, 0, nc, marker, coarse.vwgt, coarse.xadj, coarse.adjncy, coarse.adjwgt);
    return coarse;
  }

  struct Chunk {
    std::vector<std::int32_t> ends, adjncy, adjwgt;
  };
  std::vector<Chunk> out(chunks);
  tbb::enumerable_thread_specific<std::vector<Marker>> markers;
  auto bound = [&](std::size_t a) {
    return static_cast<std::int32_t>(a * static_cast<std::size_t>(nc) / chunks);
  };
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t a) {
    const std::int32_t first = bound(a), last = bound(a + 1);
    std::size_t capacity = 0;
    for (std::int32_t c = first; c < last; ++c) {
      capacity += static_cast<std::size_t>(fine.degree(members.first[c]));
      if (members.second[c] >= 0) capacity += static_cast<std::size_t>(fine.degree(members.second[c]));
    }
    Chunk& ch = out[a];
    ch.ends.reserve(static_cast<std::size_t>(last - first));
    ch.adjncy.reserve(capacity);
    ch.adjwgt.reserve(capacity);
    contract_range(fine, cmap, members, first, last, markers.local(), coarse.vwgt, ch.ends, ch.adjncy,
                   ch.adjwgt);
  });
  std::size_t total = 0;
  for (const Chunk& ch : out) total += ch.adjncy.size();
  coarse.adjncy.resize(total);
  coarse.adjwgt.resize(total);
  std::vector<std::size_t> offset(chunks + 1, 0);
  for (std::size_t a = 0; a < chunks; ++a) offset[a + 1] = offset[a] + out[a].adjncy.size();
  coarse.xadj.resize(static_cast<std::size_t>(nc) + 1);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t a) {
    const Chunk& ch = out[a];
    const auto shift = static_cast<std::int32_t>(offset[a]);
    std::int32_t* x = coarse.xadj.data() + bound(a) + 1;
    for (std::size_t i = 0; i < ch.ends.size(); ++i) x[i] = ch.ends[i] + shift;
    std::copy(ch.adjncy.begin(), ch.adjncy.end(), coarse.adjncy.begin() + static_cast<std::ptrdiff_t>(offset[a]));
    std::copy(ch.adjwgt.begin(), ch.adjwgt.end(), coarse.adjwgt.begin() + static_cast<std::ptrdiff_t>(offset[a]));
  });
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
    Members members = heavy_edge_matching(*current, order, match, cmap);
    auto nc = static_cast<std::int32_t>(members.first.size());
    if (n >= 4 && static_cast<double>(nc) / static_cast<double>(n) > options.tuning.two_hop_ratio) {
      members = two_hop_matching(*current, match, cmap);
      nc = static_cast<std::int32_t>(members.first.size());
    }
    if (nc == 0 || nc >= n) break;  // nothing merged: the level would not shrink
    levels.push_back({contract(*current, cmap, members, options), std::move(cmap)});
    if (static_cast<double>(nc) > 0.95 * static_cast<double>(n)) break;
    current = &levels.back().graph;
  }
  return levels;
}

}  // namespace kestrix::coarsen
