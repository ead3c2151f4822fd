/*
 * Shrinks the separator (label 2) of a three-way vertex labelling while carrying it from the
 * coarsest graph back to the input graph. uncoarsen projects the labels one level at a time,
 * rebalances sides that differ too much and calls refine, which runs one-sided passes in pairs. A
 * pass queues the separator by gain, moves vertices out of it and uses the queue's log to return
 * to the lightest separator it saw. SideWeights mirrors the labels throughout, so a label and its
 * weights must change together. SepQueue keeps small gain ranges in buckets and others in a heap.
 */
#include "sparse-solver/metis/sep_refine.hpp"

#include <cmath>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cstdlib>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"
#include "sparse-solver/metis/fm_refine.hpp"

namespace kestrix {
namespace {

// Gain ranges up to this many values (or n) are kept in buckets.
constexpr std::int64_t kMaxBuckets = 4096;

// Link of a vertex that is not queued.
constexpr std::int32_t kOut = -2;

}  // namespace

// Labels index the array directly, so they must be 0, 1 or 2.
SideWeights SideWeights::of(const NdGraph& g, std::span<const std::uint8_t> part) {
  SideWeights s;
  for (std::int32_t v = 0; v < g.nvtxs; ++v) s.w[part[v]] += g.vwgt[v];
  return s;
}

// Starts out in heap form, where pos_[v] is v's heap slot, or -1 while v is not queued.
SepQueue::SepQueue(std::int32_t n) : pos_(static_cast<std::size_t>(n), -1) {}

SepQueue SepQueue::for_graph(const NdGraph& g) {
  SepQueue q(g.nvtxs);
  // A gain is vwgt[v] minus the weight of some of v's neighbours.
  std::int64_t max_vwgt = 1, max_degree = 0;
  for (std::int32_t v = 0; v < g.nvtxs; ++v) {
    max_vwgt = std::max<std::int64_t>(max_vwgt, g.vwgt[v]);
    max_degree = std::max<std::int64_t>(max_degree, g.degree(v));
  }
  // With vertex weights of at least 1, gains run from 1 - max_vwgt * max_degree to max_vwgt. Unit
  // weights and a maximum degree of 5 give the gains -4..1, so 6 buckets with lowest_ = -4.
  const std::int64_t range = max_vwgt * (max_degree + 1);
  // A wide range would cost more memory than the graph's vertices justify and long walks over
  // empty buckets, so the heap stays in use.
  if (range > std::max<std::int64_t>(g.nvtxs, kMaxBuckets)) return q;
  q.bucketed_ = true;
  q.lowest_ = 1 - max_vwgt * max_degree;
  q.head_.assign(static_cast<std::size_t>(range), -1);
  q.links_.assign(static_cast<std::size_t>(g.nvtxs), Link{0, 0, -1, kOut});
  q.pos_.clear();
  return q;
}

// The assertion catches a key that has drifted from the true gain before it indexes outside the
// bucket array.
std::size_t SepQueue::bucket(std::int64_t key) const {
  const std::int64_t b = key - lowest_;
  QUELLON_ASSERT(b >= 0 && b < static_cast<std::int64_t>(head_.size()), "separator refinement: gain out of range");
  return static_cast<std::size_t>(b);
}

// Inserts v into its key's list below the entries with newer stamps.
void SepQueue::link(std::int32_t v, std::uint64_t stamp) {
  Link& l = links_[v];
  const std::size_t b = bucket(l.key);
  l.stamp = stamp;
  std::int32_t before = -1, after = head_[b];
  // Each list runs from newest to oldest stamp. A fresh stamp stops at once at the head; the walk
  // is for stamps reserved earlier and linked later.
  while (after >= 0 && links_[after].stamp > stamp) {
    before = after;
    after = links_[after].next;
  }
  l.prev = before;
  l.next = after;
  if (before >= 0) links_[before].next = v;
  else head_[b] = v;
  if (after >= 0) links_[after].prev = v;
  // top_ is only an upper bound on the highest filled bucket: it is raised here and lowered lazily
  // by pop.
  top_ = std::max(top_, static_cast<std::int64_t>(b));
}

void SepQueue::unlink(std::int32_t v) {
  Link& l = links_[v];
  if (l.prev >= 0) links_[l.prev].next = l.next;
  else head_[bucket(l.key)] = l.next;
  if (l.next >= 0) links_[l.next].prev = l.prev;
  // kOut marks v as not queued, whereas -1 marks a list head. size_ is left alone, so that
  // add_to_key can unlink and relink without counting.
  l.prev = kOut;
}

// In heap form v must be queued, or pos_[v] is -1 and the index is invalid.
std::int64_t SepQueue::key(std::int32_t v) const {
  return bucketed_ ? links_[v].key : heap_[static_cast<std::size_t>(pos_[v])].key;
}

// v must not be queued already, since neither form looks for an existing entry.
void SepQueue::push_stamped(std::int32_t v, std::int64_t key, std::uint64_t stamp) {
  ++size_;
  if (bucketed_) {
    links_[v].key = key;
    link(v, stamp);
    return;
  }
  heap_.push_back({});
  place(heap_.size() - 1, {key, stamp, v});
  sift_up(heap_.size() - 1);
}

// The queue must not be empty: the bucket walk has no lower bound, and the heap form reads slot 0.
std::int32_t SepQueue::pop() {
  --size_;
  if (bucketed_) {
    while (head_[static_cast<std::size_t>(top_)] < 0) --top_;
    const std::int32_t v = head_[static_cast<std::size_t>(top_)];
    unlink(v);
    return v;
  }
  const std::int32_t v = heap_[0].v;
  pos_[v] = -1;
  // Copied before pop_back. If the removed slot was the only one, there is nothing left to put at
  // the root.
  const Slot last = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) {
    place(0, last);
    sift_down(0);
  }
  return v;
}

void SepQueue::add_to_key(std::int32_t v, std::int64_t w) {
  if (bucketed_) {
    // Must come before the key changes, because unlink finds the list head through the old key.
    unlink(v);
    links_[v].key += w;
    link(v, reserve_stamp());
    return;
  }
  const auto i = static_cast<std::size_t>(pos_[v]);
  heap_[i].key += w;
  // The new stamp makes this the latest change among equal keys, even when w is 0.
  heap_[i].stamp = ++counter_;
  if (w >= 0) sift_up(i);
  else sift_down(i);
}

void SepQueue::clear() {
  if (bucketed_) {
    // Walks down from the top until all queued vertices are accounted for, so buckets below the
    // last filled one are not visited. Only prev is overwritten, which keeps next usable for the
    // walk.
    for (; top_ >= 0 && size_ > 0; --top_) {
      std::int32_t& h = head_[static_cast<std::size_t>(top_)];
      for (std::int32_t v = h; v >= 0; v = links_[v].next) {
        links_[v].prev = kOut;
        --size_;
      }
      h = -1;
    }
    top_ = -1;
    size_ = 0;
    return;
  }
  // Resets only the queued vertices' slots, not the whole array.
  for (const Slot& s : heap_) pos_[s.v] = -1;
  heap_.clear();
  size_ = 0;
}

// A 4-ary heap: half the depth of a binary one, and the four children of a slot
// share one or two cache lines.
void SepQueue::sift_up(std::size_t i) {
  // s is held aside while parents shift down and is written once at the end. The parent of slots
  // 5..8 is (5 - 1) / 4 = (8 - 1) / 4 = 1.
  const Slot s = heap_[i];
  while (i > 0) {
    const std::size_t p = (i - 1) / 4;
    if (!above(s, heap_[p])) break;
    place(i, heap_[p]);
    i = p;
  }
  place(i, s);
}

void SepQueue::sift_down(std::size_t i) {
  const Slot s = heap_[i];
  const std::size_t size = heap_.size();
  for (;;) {
    const std::size_t first = 4 * i + 1;
    if (first >= size) break;
    // The last parent may have fewer than four children.
    const std::size_t last = std::min(first + 4, size);
    std::size_t best = first;
    for (std::size_t c = first + 1; c < last; ++c)
      if (above(heap_[c], heap_[best])) best = c;
    if (!above(heap_[best], s)) break;
    place(i, heap_[best]);
    i = best;
  }
  place(i, s);
}

namespace sep_refine {

// Sums the neighbours' vertex weights, not edge weights, because the separator's cost is counted
// in vertices.
std::int64_t weight_on_side(const NdGraph& g, std::span<const std::uint8_t> part, std::int32_t v,
                            std::uint8_t side) {
  std::int64_t w = 0;
  for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
    const std::int32_t u = g.adjncy[p];
    if (part[u] == side) w += g.vwgt[u];
  }
  return w;
}

void load_separator(const NdGraph& g, std::span<const std::uint8_t> part, SepQueue& queue, Rng& rng,
                    std::uint8_t side) {
  queue.clear();
  queue.candidates.clear();
  for (std::int32_t v = 0; v < g.nvtxs; ++v)
    if (part[v] == 2) queue.candidates.push_back(static_cast<std::uint32_t>(v));
  // The queue order among equal gains follows insertion, so shuffling gives each pass different
  // tie-breaks.
  rng::shuffle(rng, std::span<std::uint32_t>(queue.candidates));
  const auto other = static_cast<std::uint8_t>(1 - side);
  for (std::uint32_t c : queue.candidates) {
    const auto v = static_cast<std::int32_t>(c);
    // Moving v to side forces its neighbours on the other side into the separator. If v weighs 3
    // and those weigh 1 and 1, the gain is 1.
    queue.push(v, g.vwgt[v] - weight_on_side(g, part, v, other));
  }
}

// Moves separator vertex v to side and pulls its neighbours on the other side into the separator,
// so that no edge joins sides 0 and 1. Returns the change in separator weight, the negative of v's
// gain: weight 3 out and 1 + 1 in gives -1. The labels, weights, queue and log are all updated
// together; v must already have been popped.
std::int64_t move_to_side(const NdGraph& g, std::span<std::uint8_t> part, SideWeights& weights,
                          SepQueue& queue, std::int32_t v, std::uint8_t side) {
  const auto other = static_cast<std::uint8_t>(1 - side);
  const std::int32_t* xadj = g.xadj.data();
  const std::int32_t* adj = g.adjncy.data();
  const std::int32_t* vwgt = g.vwgt.data();
  std::uint8_t* label = part.data();
  queue.log.push_back({static_cast<std::uint32_t>(v), 2});
  // Relabelled before the sweeps below, so v no longer counts as a separator neighbour and is not
  // queued again.
  label[v] = side;
  weights.w[2] -= vwgt[v];
  weights.w[side] += vwgt[v];
  std::int64_t change = -std::int64_t{vwgt[v]};
  for (std::int32_t p = xadj[v]; p < xadj[v + 1]; ++p) {
    const std::int32_t u = adj[p];
    if (label[u] != other) continue;
    queue.log.push_back({static_cast<std::uint32_t>(u), other});
    label[u] = 2;
    weights.w[other] -= vwgt[u];
    weights.w[2] += vwgt[u];
    change += vwgt[u];
    // u is queued before its separator neighbours are touched (its stamp comes
    // first); its gain is summed in the same sweep over its neighbours.
    const std::uint64_t u_stamp = queue.reserve_stamp();
    std::int64_t u_other = 0;
    for (std::int32_t q = xadj[u]; q < xadj[u + 1]; ++q) {
      const std::int32_t y = adj[q];
      const std::uint8_t ly = label[y];
      if (ly == other) {
        u_other += vwgt[y];
      } else if (ly == 2 && y != u) {
        // u has left the other side, so moving y no longer drags it in and y's gain rises by u's
        // weight. If y was popped earlier and skipped, it gets another chance with a freshly
        // summed gain, which already excludes u.
        if (queue.queued(y)) queue.add_to_key(y, vwgt[u]);
        else queue.push(y, vwgt[y] - weight_on_side(g, part, y, other));
      }
    }
    // Linked late with the earlier stamp, so u ranks behind the neighbours just touched when their
    // bucket is the same.
    queue.push_stamped(u, vwgt[u] - u_other, u_stamp);
  }
  return change;
}

// Grows one side out of the separator, accepting temporary losses to get past local minima, then
// undoes everything after the best point. A vertex that reaches side stays there for the pass, so
// the loop ends. On return weights.w[2] equals the returned value.
std::int64_t one_sided_pass(const NdGraph& g, std::span<std::uint8_t> part, SideWeights& weights,
                            std::uint8_t side, std::int64_t max_weight, std::uint64_t stall_limit,
                            Rng& rng, SepQueue& queue, double worsen_factor) {
  std::int64_t current = weights.w[2];
  load_separator(g, part, queue, rng, side);
  queue.log.clear();
  std::int64_t best = current;
  std::size_t best_log = 0;
  std::uint64_t stall = 0;
  double allowance = worsen_factor * static_cast<double>(std::max<std::int64_t>(best, 1));
  while (!queue.empty()) {
    const std::int32_t v = queue.pop();
    // Dropped rather than kept: v is queued again only if a later move changes one of its
    // neighbours.
    if (weights.w[side] + g.vwgt[v] > max_weight) continue;
    current += move_to_side(g, part, weights, queue, v, side);
    if (current < best) {
      best = current;
      best_log = queue.log.size();
      stall = 0;
      // With a worsen_factor of 0.1 and a best of 200, the pass ends once the separator weighs
      // more than 220. Moves that merely equal the best count towards the stall limit.
      allowance = worsen_factor * static_cast<double>(std::max<std::int64_t>(best, 1));
    } else if (++stall > stall_limit || static_cast<double>(current - best) > allowance) {
      break;
    }
  }
  // Undone newest first, because a vertex can appear twice: pulled from the other side into the
  // separator, then moved to side. Going backwards restores label 2 first and the original side
  // last.
  for (std::size_t i = queue.log.size(); i > best_log; --i) {
    const SepQueue::LogEntry e = queue.log[i - 1];
    const std::int32_t w = g.vwgt[e.v];
    // Uses the current label, so it must run before part is restored.
    weights.w[part[e.v]] -= w;
    weights.w[e.old_label] += w;
    part[e.v] = e.old_label;
  }
  queue.log.resize(best_log);
  return best;
}

void refine(const NdGraph& g, std::span<std::uint8_t> part, const NdOptions& options, Rng& rng) {
  SideWeights weights = SideWeights::of(g, part);
  if (weights.w[2] == 0) return;
  SepQueue queue = SepQueue::for_graph(g);
  const std::int32_t passes = options.tuning.refine_passes;
  if (passes == 0) return;
  const std::int64_t max_weight =
      fm_refine::max_part_weight(options.tuning.imbalance, weights.w[0] + weights.w[1] + weights.w[2]);
  std::int64_t previous = weights.w[2];
  for (std::int32_t step = 1;; ++step) {
    // The lighter side grows first, with ties going to side 0; the second pass then grows the
    // opposite side.
    const std::uint8_t s = weights.w[0] > weights.w[1] ? 1 : 0;
    const std::int64_t c1 = one_sided_pass(g, part, weights, s, max_weight, options.tuning.sep_stall_limit,
                                           rng, queue, options.tuning.sep_worsen_factor);
    const std::int64_t c2 =
        one_sided_pass(g, part, weights, static_cast<std::uint8_t>(1 - s), max_weight,
                       options.tuning.sep_stall_limit, rng, queue, options.tuning.sep_worsen_factor);
    const std::int64_t best = std::min(c1, c2);
    // A pass never returns more than the separator weight it started with, so best cannot exceed
    // previous. Equality means that neither direction helped.
    if (best >= previous || step >= passes) break;
    previous = best;
  }
}

namespace {

constexpr std::int32_t kProjectGrain = 1 << 15;

// Moves separator vertices into the lighter side until the two sides are within
// `tolerance`; the moves stay.
void rebalance(const NdGraph& g, std::span<std::uint8_t> part, SideWeights& weights, std::int64_t tolerance,
               Rng& rng) {
  // s is the lighter side and h the heavier one. The separator may grow here; uncoarsen calls
  // refine afterwards to reduce it again.
  const std::uint8_t s = weights.w[0] >= weights.w[1] ? 1 : 0;
  const auto h = static_cast<std::uint8_t>(1 - s);
  SepQueue queue = SepQueue::for_graph(g);
  load_separator(g, part, queue, rng, s);
  while (!queue.empty()) {
    const std::int32_t v = queue.pop();
    // Skips a vertex that would make s heavier than h is now: with sides of 40 and 60, a weight of
    // 25 is refused. The queue can therefore run dry before the tolerance is met.
    if (weights.w[s] + g.vwgt[v] > weights.w[h]) continue;
    move_to_side(g, part, weights, queue, v, s);
    if (std::abs(weights.w[0] - weights.w[1]) <= tolerance) break;
  }
}

// Labels of the finer graph from its coarse vertices' labels, with their weights;
// in parallel blocks on large graphs (integer sums: the same for any split).
SideWeights project(const NdGraph& finer, std::span<const std::int32_t> cmap, std::span<const std::uint8_t> coarse,
                    std::span<std::uint8_t> fine) {
  // w may carry the sum of an earlier block, so the weights are added to it rather than started
  // from zero.
  auto block = [&](const tbb::blocked_range<std::int32_t>& r, SideWeights w) {
    for (std::int32_t v = r.begin(); v < r.end(); ++v) {
      fine[v] = coarse[cmap[v]];
      w.w[fine[v]] += finer.vwgt[v];
    }
    return w;
  };
  const tbb::blocked_range<std::int32_t> all(0, finer.nvtxs, kProjectGrain);
  // Below 65536 vertices a single serial block does the work.
  if (finer.nvtxs < 2 * kProjectGrain) return block(all, SideWeights{});
  return tbb::parallel_reduce(all, SideWeights{}, block, [](SideWeights a, const SideWeights& b) {
    for (int s = 0; s < 3; ++s) a.w[s] += b.w[s];
    return a;
  });
}

}  // namespace

// Consumes levels from the coarsest up, leaving it empty on return. Without levels it only refines
// the given labelling on the graph itself.
std::vector<std::uint8_t> uncoarsen(const NdGraph& graph, std::vector<CoarseLevel>& levels,
                                    std::vector<std::uint8_t> part, const NdOptions& options, Rng& rng) {
  refine(levels.empty() ? graph : levels.back().graph, part, options, rng);
  for (std::size_t i = levels.size(); i-- > 0;) {
    const NdGraph& finer = i > 0 ? levels[i - 1].graph : graph;
    std::vector<std::uint8_t> fine_part(static_cast<std::size_t>(finer.nvtxs));
    SideWeights weights = project(finer, levels[i].cmap, part, fine_part);
    part = std::move(fine_part);
    // The coarse graph is no longer needed once projected. finer refers to the preceding element
    // or to graph, so removing the last one leaves it valid.
    levels.pop_back();

    // The allowed difference between the sides, rounded up and at least 1. An imbalance of 0.25
    // and sides totalling 100 give 12.5, so 13: 45 against 55 passes, 40 against 60 is rebalanced.
    const std::int64_t tolerance = std::max<std::int64_t>(
        1, quellon::saturating_cast<std::int64_t>(std::ceil(
               options.tuning.imbalance * static_cast<double>(weights.w[0] + weights.w[1]) * 0.5)));
    if (std::abs(weights.w[0] - weights.w[1]) > tolerance) rebalance(finer, part, weights, tolerance, rng);
    // Recomputes the side weights from the labels, so it does not depend on the weights used
    // above.
    refine(finer, part, options, rng);
  }
  return part;
}

}  // namespace sep_refine
}  // namespace kestrix
