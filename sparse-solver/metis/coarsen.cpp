/*
 * Shrinks a graph level by level by merging vertices in pairs. Each round of the coarsen loop
 * draws a visiting order, matches vertices with their heaviest free neighbour, pairs leftovers
 * through shared neighbours when too many stay alone, and contracts the pairs. Two arrays pass
 * between these steps and must agree: match holds the partner (the vertex itself when alone), cmap
 * the coarse number. Contraction works on chunks of fine vertices, each with its own buffer, and
 * then copies the lists into one graph in coarse order.
 */
#include "sparse-solver/metis/coarsen.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <numeric>

#include "common/internal_error.hpp"

namespace kestrix::coarsen {
namespace {

using Marker = std::pair<std::int32_t, std::int32_t>;

// The matching visits vertices in random order and so waits on memory; it
// prefetches the vertices a few steps ahead.
constexpr std::int32_t kAhead = 16;

inline void prefetch(const void* p) { __builtin_prefetch(p); }

// Coarse vertices with at most this many fine adjacency entries are contracted
// without the marker table.
constexpr std::int32_t kSmallScan = 24;

// Shuffled vertices, then a stable counting sort by ascending degree.
std::vector<std::int32_t> visiting_order(const NdGraph& g, Rng& rng) {
  const std::int32_t n = g.nvtxs;
  std::vector<std::int32_t> shuffled(static_cast<std::size_t>(n));
  std::iota(shuffled.begin(), shuffled.end(), 0);
  rng::shuffle(rng, std::span<std::int32_t>(shuffled));
  std::int32_t max_degree = 0;
  for (std::int32_t v = 0; v < n; ++v) max_degree = std::max(max_degree, g.degree(v));
  // start[d] becomes the number of vertices of degree below d, which is the first slot for degree
  // d; hence the count at d + 1. Degrees {2, 1, 2} give counts {0, 0, 1, 2} and sums {0, 0, 1, 3}:
  // the degree-1 vertex takes slot 0, the others slots 1 and 2.
  std::vector<std::int32_t> start(static_cast<std::size_t>(max_degree) + 2, 0);
  for (std::int32_t v = 0; v < n; ++v) ++start[static_cast<std::size_t>(g.degree(v)) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::int32_t> order(static_cast<std::size_t>(n));
  for (std::int32_t v : shuffled) order[static_cast<std::size_t>(start[static_cast<std::size_t>(g.degree(v))]++)] = v;
  return order;
}

// Heavy-edge matching in the visiting order; coarse vertices are numbered as they are
// created. Returns their number.
std::int32_t heavy_edge_matching(const NdGraph& g, std::span<const std::int32_t> order,
                                 std::vector<std::int32_t>& match, std::vector<std::int32_t>& cmap) {
  const std::int32_t n = g.nvtxs;
  const std::int32_t* xadj = g.xadj.data();
  const std::int32_t* adj = g.adjncy.data();
  const std::int32_t* wgt = g.adjwgt.data();
  std::int32_t* mt = match.data();
  std::int32_t nc = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    // The three prefetches form a chain, each relying on what an earlier one fetched: 16 steps
    // ahead the match entry and offset of w, 8 ahead the start of the lists at that offset, 4
    // ahead the match entries of the listed neighbours. The result does not depend on them.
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
      // Weights are at least 1, so the first unmatched neighbour beats the initial -1. Ties go to
      // the smaller index, whatever the list order: weights 3, 5, 5 on neighbours 2, 9, 4 select
      // 4.
      if (w > best_w || (w == best_w && u < best)) {
        best = u;
        best_w = w;
      }
    }
    if (best >= 0) {
      mt[v] = best;
      mt[best] = v;
      cmap[v] = cmap[best] = nc;
    } else {
      // All neighbours are already decided, so v stays alone. Two lone vertices are never
      // adjacent, since the one visited first would have taken the other.
      mt[v] = v;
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
// Renumbers the coarse vertices in index order and returns their number.
std::int32_t two_hop_matching(const NdGraph& g, std::vector<std::int32_t>& match, std::vector<std::int32_t>& cmap) {
  // In a star of a hub and nine leaves, the heavy-edge step pairs the hub with one leaf and leaves
  // eight alone: 9 coarse vertices for 10. Here each lone leaf finds the next one through the
  // hub's list, which makes four more pairs and 5 coarse vertices.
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
      // The cursor may pass matched entries only. When the first lone entry is k itself, the
      // search looks beyond it but the cursor stays put, because k remains alone if nothing
      // follows.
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
  // The old numbers follow the visiting order and do not reflect the new pairs, so all are
  // dropped. A pair is numbered at its smaller member: match {2, 1, 0, 3} gives cmap {0, 1, 0, 2}.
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

// Remembers the first fine vertex seen for each coarse one and links the second to it both ways:
// cmap {0, 1, 0} gives {2, 1, 0}. A third would find the first already linked, which the second
// assertion checks.
std::vector<std::int32_t> partners_of(std::span<const std::int32_t> cmap, std::int32_t nc) {
  std::vector<std::int32_t> first(static_cast<std::size_t>(nc), -1);
  std::vector<std::int32_t> match(cmap.size());
  for (std::int32_t v = 0; v < static_cast<std::int32_t>(cmap.size()); ++v) {
    const std::int32_t c = cmap[v];
    QUELLON_ASSERT(c >= 0 && c < nc, "coarsening: coarse vertex out of range");
    match[v] = v;
    if (first[c] < 0) {
      first[c] = v;
      continue;
    }
    const std::int32_t u = first[c];
    QUELLON_ASSERT(match[u] == u, "coarsening: a coarse vertex merges at most two vertices");
    match[u] = v;
    match[v] = u;
  }
  return match;
}

// A pair is handled once, at its smaller member, even if the partner lies outside [first, last).
// Calls on disjoint ranges therefore write different slots of `out` and can run at the same time,
// given separate markers and lists.
void contract_leaders(const NdGraph& fine, std::span<const std::int32_t> cmap, std::span<const std::int32_t> match,
                      std::int32_t first, std::int32_t last, std::vector<Marker>& marker, ContractOutput& out,
                      std::vector<std::int32_t>& adjncy, std::vector<std::int32_t>& adjwgt) {
  const std::int32_t* xadj = fine.xadj.data();
  const std::int32_t* adj = fine.adjncy.data();
  const std::int32_t* wgt = fine.adjwgt.data();
  for (std::int32_t v = first; v < last; ++v) {
    const std::int32_t partner = match[v];
    if (partner < v) continue;  // led by its partner
    const std::int32_t c = cmap[v];
    // Members in decreasing index order: the partner, then v.
    const std::int32_t f1 = partner, f2 = partner != v ? v : -1;
    const std::int32_t span1 = xadj[f1 + 1] - xadj[f1];
    const std::int32_t span2 = f2 >= 0 ? xadj[f2 + 1] - xadj[f2] : 0;
    out.vwgt[c] = f2 >= 0 ? add_weight(fine.vwgt[f1], fine.vwgt[f2]) : fine.vwgt[f1];
    const std::size_t begin = adjncy.size();
    if (span1 + span2 <= kSmallScan) {
      // Few entries: merge repeated neighbours by a scan of the list so far, which
      // stays in registers and cache where the marker table would miss.
      Marker found[kSmallScan];
      // Each fine entry adds at most one element, so k cannot exceed kSmallScan.
      std::int32_t k = 0;
      for (std::int32_t f : {f1, f2}) {
        if (f < 0) break;
        for (std::int32_t p = xadj[f]; p < xadj[f + 1]; ++p) {
          const std::int32_t d = cmap[adj[p]];
          // The edge inside a pair vanishes here, which keeps the coarse graph free of self-loops.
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
      if (marker.empty()) marker.assign(out.vwgt.size(), Marker{-1, 0});
      for (std::int32_t f : {f1, f2}) {
        if (f < 0) break;
        for (std::int32_t p = xadj[f]; p < xadj[f + 1]; ++p) {
          const std::int32_t d = cmap[adj[p]];
          if (d == c) continue;
          Marker& m = marker[d];
          // A mark counts only if its tag is c, so marks of earlier coarse vertices expire without
          // clearing the table. If both members touch d, with weights 2 and 3, the first stores
          // {c, 2} and lists d, and the second only raises the weight to 5.
          if (m.first != c) {
            m = {c, wgt[p]};
            adjncy.push_back(d);
          } else {
            m.second = add_weight(m.second, wgt[p]);
          }
        }
      }
      // The sums are final only once both members are walked, so the weights are appended last, in
      // the order of the new neighbours.
      for (std::size_t i = begin; i < adjncy.size(); ++i) adjwgt.push_back(marker[adjncy[i]].second);
    }
    out.degree[c] = static_cast<std::int32_t>(adjncy.size() - begin);
    out.at[c] = static_cast<std::int64_t>(begin);
  }
}

NdGraph contract(const NdGraph& fine, std::span<const std::int32_t> cmap, std::int32_t nc,
                 const NdOptions& options) {
  return contract(fine, cmap, partners_of(cmap, nc), nc, options);
}

NdGraph contract(const NdGraph& fine, std::span<const std::int32_t> cmap, std::span<const std::int32_t> match,
                 std::int32_t nc, const NdOptions& options) {
  const std::int32_t n = fine.nvtxs;
  NdGraph coarse;
  coarse.nvtxs = nc;
  coarse.vwgt.resize(static_cast<std::size_t>(nc));
  // The first member is a view of coarse.vwgt, so that vector must have its final size by now and
  // must not be resized while chunks write through the view.
  ContractOutput out{coarse.vwgt, std::vector<std::int32_t>(static_cast<std::size_t>(nc)),
                     std::vector<std::int64_t>(static_cast<std::size_t>(nc)),
                     std::vector<std::int32_t>(static_cast<std::size_t>(nc))};

  const std::size_t threads = pool_threads();
  std::size_t chunks = 1;
  if (static_cast<std::uint64_t>(fine.nedges()) >= options.tuning.parallel_contract_min_edges && threads >= 2)
    chunks = std::min<std::size_t>(static_cast<std::size_t>(n), 8 * threads);
  // With n = 0 the minimum above can be 0, and bound would divide by it.
  chunks = std::max<std::size_t>(chunks, 1);

  // Coarse vertices are contracted in the order of their smaller fine vertex (the
  // fine graph's own order, which keeps its rows and map entries close in memory);
  // each chunk of fine vertices writes its lists to a buffer of its own, and the
  // lists are then gathered in coarse order.
  struct Chunk {
    std::vector<std::int32_t> adjncy, adjwgt;
  };
  std::vector<Chunk> buffers(chunks);
  // Chunks meet without gaps or overlap: n = 10 with 4 chunks gives the bounds 0, 2, 5, 7, 10.
  auto bound = [&](std::size_t a) { return static_cast<std::int32_t>(a * static_cast<std::size_t>(n) / chunks); };
  auto run_chunk = [&](std::size_t a, std::vector<Marker>& marker) {
    const std::int32_t first = bound(a), last = bound(a + 1);
    // Only a starting size: a partner in a later chunk brings its entries here too, so the lists
    // may outgrow it.
    const auto capacity = static_cast<std::size_t>(fine.xadj[last] - fine.xadj[first]);
    Chunk& ch = buffers[a];
    ch.adjncy.reserve(capacity);
    ch.adjwgt.reserve(capacity);
    contract_leaders(fine, cmap, match, first, last, marker, out, ch.adjncy, ch.adjwgt);
    for (std::int32_t v = first; v < last; ++v)
      if (match[v] >= v) out.chunk[cmap[v]] = static_cast<std::int32_t>(a);
  };
  if (chunks == 1) {
    std::vector<Marker> marker;
    run_chunk(0, marker);
  } else {
    // A thread reuses its table across chunks, which works because no coarse vertex is led in two
    // chunks. The tables must not outlive this contraction: the same coarse numbers on another
    // level would pass for current tags.
    tbb::enumerable_thread_specific<std::vector<Marker>> markers;
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t a) { run_chunk(a, markers.local()); });
  }

  coarse.xadj.resize(static_cast<std::size_t>(nc) + 1);
  coarse.xadj[0] = 0;
  // A fine entry yields at most one coarse entry, so the sum never exceeds the fine graph's count.
  // The offsets need every degree, so all chunks must be done first.
  for (std::int32_t c = 0; c < nc; ++c) coarse.xadj[c + 1] = coarse.xadj[c] + out.degree[c];
  const auto total = static_cast<std::size_t>(coarse.xadj[nc]);
  coarse.adjncy.resize(total);
  coarse.adjwgt.resize(total);
  auto gather = [&](std::int32_t lo, std::int32_t hi) {
    for (std::int32_t c = lo; c < hi; ++c) {
      if (c + kAhead < hi) {
        const Chunk& ahead = buffers[static_cast<std::size_t>(out.chunk[c + kAhead])];
        prefetch(ahead.adjncy.data() + out.at[c + kAhead]);
        prefetch(ahead.adjwgt.data() + out.at[c + kAhead]);
      }
      const Chunk& ch = buffers[static_cast<std::size_t>(out.chunk[c])];
      const auto from = static_cast<std::size_t>(out.at[c]);
      const auto to = static_cast<std::size_t>(coarse.xadj[c]);
      std::copy_n(ch.adjncy.begin() + static_cast<std::ptrdiff_t>(from), out.degree[c],
                  coarse.adjncy.begin() + static_cast<std::ptrdiff_t>(to));
      std::copy_n(ch.adjwgt.begin() + static_cast<std::ptrdiff_t>(from), out.degree[c],
                  coarse.adjwgt.begin() + static_cast<std::ptrdiff_t>(to));
    }
  };
  if (chunks == 1) {
    gather(0, nc);
  } else {
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t a) {
      gather(static_cast<std::int32_t>(a * static_cast<std::size_t>(nc) / chunks),
             static_cast<std::int32_t>((a + 1) * static_cast<std::size_t>(nc) / chunks));
    });
  }
  return coarse;
}

std::vector<CoarseLevel> coarsen(const NdGraph& graph, const NdOptions& options, Rng& rng) {
  std::vector<CoarseLevel> levels;
  // Points into levels after the first round. push_back may relocate the elements, so current is
  // read only before it and set again after it.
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
    // Braced initializers are evaluated left to right, so contract has finished reading cmap
    // before it is moved into the level.
    levels.push_back({contract(*current, cmap, match, nc, options), std::move(cmap)});
    // A poorly shrinking level is still kept, but as the last: going from 1000 vertices to 960
    // ends the loop, going to 900 does not.
    if (static_cast<double>(nc) > 0.95 * static_cast<double>(n)) break;
    current = &levels.back().graph;
  }
  return levels;
}

}  // namespace kestrix::coarsen
