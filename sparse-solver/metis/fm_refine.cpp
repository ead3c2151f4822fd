/*
 * Lowers the cut of a 0/1 labelling by moving single vertices across, and computes the weight
 * limit for a side. Each pass recomputes the gains and side weights, fills a heap with all
 * vertices, and keeps moving the top one, locking it and updating its unlocked neighbours. The
 * pass notes the balanced state with the smallest cut and then undoes the moves made after it. The
 * gain array and the heap must change together, and the cut is carried along from the caller's
 * value without a recount.
 */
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

// The unlocked vertices by gain: greater gain first, then smaller vertex. Every
// gain change re-places its vertex, so the top is always the vertex a lazy heap of
// (gain, vertex) pushes would yield after skipping its stale entries. A slot holds
// the gain and the complemented vertex in one integer, so one comparison orders it.
class GainHeap {
 public:
  void reset(std::span<const std::int32_t> gain) {
    const auto n = static_cast<std::int32_t>(gain.size());
    heap_.resize(gain.size());
    pos_.resize(gain.size());
    for (std::int32_t v = 0; v < n; ++v) {
      heap_[v] = key(gain[v], v);
      pos_[v] = v;
    }
    // Entries from n / 2 on are leaves, so sifting the inner nodes from last to first builds the
    // heap in linear time.
    for (std::int32_t i = n / 2; i-- > 0;) sift_down(i);
  }
  bool empty() const { return heap_.empty(); }
  std::int32_t pop() {
    const std::int32_t v = vertex(heap_[0]);
    pos_[v] = -1;
    const std::int64_t last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      // The moved entry's position is still the old one until sift_down records it, which its
      // final place does even when nothing shifts.
      heap_[0] = last;
      sift_down(0);
    }
    return v;
  }
  // v's gain is now `gain` (v is in the heap).
  void changed(std::int32_t v, std::int32_t gain) {
    // Needs a valid position: popped vertices have -1, so the caller must skip locked ones.
    const std::int32_t i = pos_[v];
    const std::int64_t k = key(gain, v);
    const bool up = k > heap_[i];
    heap_[i] = k;
    if (up) sift_up(i);
    else sift_down(i);
  }

 private:
  // The gain fills the upper half and keeps its sign. The lower half is never negative and grows
  // as v shrinks, so at gain 3 vertex 5 (2147483642) beats vertex 7 (2147483640), while no vertex
  // number can outweigh a gain.
  static std::int64_t key(std::int32_t gain, std::int32_t v) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(gain)) << 32) |
           static_cast<std::uint32_t>(kMaxWeight - v);
  }
  static std::int32_t vertex(std::int64_t k) { return kMaxWeight - static_cast<std::int32_t>(k & 0xffffffff); }
  void place(std::int32_t i, std::int64_t k) {
    heap_[i] = k;
    pos_[vertex(k)] = i;
  }
  void sift_up(std::int32_t i) {
    const std::int64_t k = heap_[i];
    while (i > 0) {
      const std::int32_t p = (i - 1) / 2;
      if (heap_[p] >= k) break;
      place(i, heap_[p]);
      i = p;
    }
    place(i, k);
  }
  void sift_down(std::int32_t i) {
    const std::int64_t k = heap_[i];
    const auto size = static_cast<std::int32_t>(heap_.size());
    for (;;) {
      std::int32_t c = 2 * i + 1;
      if (c >= size) break;
      if (c + 1 < size && heap_[c + 1] > heap_[c]) ++c;
      if (heap_[c] <= k) break;
      place(i, heap_[c]);
      i = c;
    }
    place(i, k);
  }

  std::vector<std::int64_t> heap_;
  std::vector<std::int32_t> pos_;
};

// Moves in a row without a new best state before the pass gives up; worse states in between are
// allowed, so a pass can climb out of a local minimum.
constexpr int kStallMoves = 50;

}  // namespace

// An imbalance of 0.05 on a total of 100 gives 52.5, rounded up to 53.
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
  GainHeap heap;
  std::int64_t cut = cut_in;
  for (std::int32_t pass = 0; pass < options.tuning.refine_passes; ++pass) {
    std::int64_t w[2] = {0, 0};
    for (std::int32_t v = 0; v < n; ++v) {
      // Sums of positive weights: saturating once at the end equals saturating
      // at every step.
      std::int64_t internal = 0, external = 0;
      const std::uint8_t own = part[v];
      for (std::int32_t p = xadj[v]; p < xadj[v + 1]; ++p) {
        const std::int64_t w = wgt[p];
        if (part[adj[p]] == own) internal += w;
        else external += w;
      }
      // Gain is the drop in cut if v changes sides. Capping both sums first keeps the difference
      // within 32 bits.
      gain[v] = static_cast<std::int32_t>(std::min<std::int64_t>(external, kMaxWeight) -
                                          std::min<std::int64_t>(internal, kMaxWeight));
      w[part[v]] += g.vwgt[v];
    }
    heap.reset(gain);
    std::fill(locked.begin(), locked.end(), 0);
    moves.clear();

    const std::int64_t start_cut = cut;
    std::int64_t best_cut = cut;
    std::size_t best_moves = 0;
    // If the pass starts out of balance, the first balanced state is accepted whatever its cut;
    // after that only a strictly smaller cut counts.
    bool balanced_best = std::max(w[0], w[1]) <= maxpw;
    int stall = 0;
    while (!heap.empty()) {
      const std::int32_t v = heap.pop();
      const std::int32_t v_gain = gain[v];
      const std::uint8_t from = part[v];
      part[v] = static_cast<std::uint8_t>(1 - from);
      w[from] -= g.vwgt[v];
      w[1 - from] += g.vwgt[v];
      locked[v] = 1;
      moves.push_back(v);
      for (std::int32_t p = xadj[v]; p < xadj[v + 1]; ++p) {
        const std::int32_t u = adj[p];
        if (locked[u]) continue;
        // An edge to a vertex on the side v left turns from internal to external, so it counts
        // twice: weight 3 raises the gain of u by 6. On the side v joined, the same edge lowers it
        // by 6.
        const std::int64_t step = part[u] == from ? 2 * std::int64_t{wgt[p]} : -2 * std::int64_t{wgt[p]};
        gain[u] = wrap_add(gain[u], step);
        heap.changed(u, gain[u]);
      }
      cut -= v_gain;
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
      // Undoes the moves after the best state by flipping labels back; with best_moves still 0 the
      // whole pass is undone. If no balanced state was met, the moves stay and cut keeps its
      // running value.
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
