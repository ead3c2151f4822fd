#include "sparse-solver/metis/fm_refine.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/numeric_cast.hpp"

namespace kestrix::fm_refine {
namespace {

// Gains change by signed 32-bit steps; wrapping keeps that defined on huge weights.
std::int32_t wrap_add(std::int32_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

struct Entry {
  std::int32_t gain;
  std::int32_t v;
};
// Max-heap order: greater gain first, then smaller vertex. Entries equal in both
// are identical, so the pop sequence does not depend on the heap's layout.
struct Lower {
  bool operator()(const Entry& a, const Entry& b) const {
    return a.gain < b.gain || (a.gain == b.gain && a.v > b.v);
  }
};

constexpr int kStallMoves = 50;

}  // namespace

std::int64_t max_part_weight(double imbalance, std::int64_t total) {
  return quellon::saturating_cast<std::int64_t>(std::ceil((1.0 + imbalance) * static_cast<double>(total) * 0.5));
}

std::int32_t refine_bisection(const NdGraph& g, std::span<std::uint8_t> part, std::int32_t cut_in,
                              const NdOptions& options) {
  const std::int32_t n = g.nvtxs;
  const std::int32_t* xadj = g.xadj.data();
  const std::int32_t* adj = g.adjncy.data();
  const std::int32_t* wgt = g.adjwgt.data();
  std::int64_t total = 0;
  for (std::int32_t w : g.vwgt) total += w;
  const std::int64_t maxpw = max_part_weight(options.tuning.imbalance, total);

  std::vector<std::int32_t> gain(static_cast<std::size_t>(n));
  std::vector<std::uint8_t> locked(static_cast<std::size_t>(n));
  std::vector<std::int32_t> moves;
  std::vector<Entry> heap;
  std::int64_t cut = cut_in;
  for (std::int32_t pass = 0; pass < options.tuning.refine_passes; ++pass) {
    std::int64_t w[2] = {0, 0};
    heap.clear();
    for (std::int32_t v = 0; v < n; ++v) {
      std::int32_t internal = 0, external = 0;
      for (std::int32_t p = xadj[v]; p < xadj[v + 1]; ++p) {
        if (part[adj[p]] == part[v]) internal = add_weight(internal, wgt[p]);
        else external = add_weight(external, wgt[p]);
      }
      gain[v] = external - internal;
      heap.push_back({gain[v], v});
      w[part[v]] += g.vwgt[v];
    }
    std::make_heap(heap.begin(), heap.end(), Lower{});
    std::fill(locked.begin(), locked.end(), 0);
    moves.clear();

    const std::int64_t start_cut = cut;
    std::int64_t best_cut = cut;
    std::size_t best_moves = 0;
    bool balanced_best = std::max(w[0], w[1]) <= maxpw;
    int stall = 0;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), Lower{});
      const Entry top = heap.back();
      heap.pop_back();
      const std::int32_t v = top.v;
      if (locked[v] || top.gain != gain[v]) continue;
      const std::uint8_t from = part[v];
      part[v] = static_cast<std::uint8_t>(1 - from);
      w[from] -= g.vwgt[v];
      w[1 - from] += g.vwgt[v];
      locked[v] = 1;
      moves.push_back(v);
      for (std::int32_t p = xadj[v]; p < xadj[v + 1]; ++p) {
        const std::int32_t u = adj[p];
        if (locked[u]) continue;
        const std::int64_t step = 2 * std::int64_t{wgt[p]};
        gain[u] = wrap_add(gain[u], part[u] == from ? step : -step);
        heap.push_back({gain[u], u});
        std::push_heap(heap.begin(), heap.end(), Lower{});
      }
      cut -= top.gain;
      if (std::max(w[0], w[1]) <= maxpw && (!balanced_best || cut < best_cut)) {
        best_cut = cut;
        best_moves = moves.size();
        balanced_best = true;
        stall = 0;
      } else if (++stall >= kStallMoves) {
        break;
      }
    }
    if (balanced_best) {
      for (std::size_t i = moves.size(); i > best_moves; --i) {
        const std::int32_t v = moves[i - 1];
        part[v] = static_cast<std::uint8_t>(1 - part[v]);
      }
      cut = best_cut;
    }
    if (cut == start_cut) break;
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(cut, -kMaxWeight, kMaxWeight));
}

}  // namespace kestrix::fm_refine
