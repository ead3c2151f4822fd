#pragma once
// Vertex-separator refinement (a vertex-based FM) and the uncoarsening that carries a
// separator from the coarsest graph back to the node's own graph. part[v] is 0 or 1
// for the two sides, 2 for the separator.
#include <cstdint>
#include <span>
#include <vector>

#include "sparse-solver/metis/coarsen.hpp"
#include "sparse-solver/metis/graph.hpp"
#include "sparse-solver/metis/rng.hpp"

namespace kestrix {

// Total vertex weight on side 0, side 1 and in the separator.
struct SideWeights {
  std::int64_t w[3] = {0, 0, 0};

  static SideWeights of(const NdGraph& graph, std::span<const std::uint8_t> part);
};

// Priority queue of separator vertices by gain; ties go to the vertex pushed or
// changed last (stamps from one counter are never repeated, so the pop order does
// not depend on the layout). Where the gains of a graph span a small range it keeps
// one list per gain value, newest first, in place of a heap. Also holds the pass's
// move log and its candidate list, reused across passes.
class SepQueue {
 public:
  // A heap over n vertices.
  explicit SepQueue(std::int32_t n);
  // Buckets when the gains that `graph` can produce span a small range, else a heap.
  static SepQueue for_graph(const NdGraph& graph);

  bool empty() const { return size_ == 0; }
  bool queued(std::int32_t v) const { return bucketed_ ? links_[v].prev != -2 : pos_[v] >= 0; }
  std::int64_t key(std::int32_t v) const;
  void push(std::int32_t v, std::int64_t key) { push_stamped(v, key, reserve_stamp()); }
  // The stamp of a push made later, as if it were made now.
  std::uint64_t reserve_stamp() { return ++counter_; }
  void push_stamped(std::int32_t v, std::int64_t key, std::uint64_t stamp);
  std::int32_t pop();
  // Adds w to the key of a queued vertex.
  void add_to_key(std::int32_t v, std::int64_t w);
  // Empties the queue (the stamp counter runs on).
  void clear();

  struct LogEntry {
    std::uint32_t v;
    std::uint8_t old_label;
  };
  std::vector<LogEntry> log;
  std::vector<std::uint32_t> candidates;

 private:
  struct Slot {
    std::int64_t key;
    std::uint64_t stamp;
    std::int32_t v;
  };
  static bool above(const Slot& a, const Slot& b) {
    return a.key > b.key || (a.key == b.key && a.stamp > b.stamp);
  }
  void place(std::size_t i, const Slot& s) {
    heap_[i] = s;
    pos_[s.v] = static_cast<std::int32_t>(i);
  }
  void sift_up(std::size_t i);
  void sift_down(std::size_t i);
  std::size_t bucket(std::int64_t key) const;
  void link(std::int32_t v, std::uint64_t stamp);
  void unlink(std::int32_t v);

  std::size_t size_ = 0;
  std::uint64_t counter_ = 0;
  // Heap mode: the heap and each vertex's slot (-1 when not queued).
  std::vector<std::int32_t> pos_;
  std::vector<Slot> heap_;
  // Bucket mode: per vertex its key, stamp and list links in one record (prev -2
  // when not queued), a list head per gain value from `lowest_` up, and the highest
  // list that may be non-empty.
  struct Link {
    std::uint64_t stamp;
    std::int64_t key;
    std::int32_t next, prev;
  };
  bool bucketed_ = false;
  std::int64_t lowest_ = 0;
  std::vector<std::int32_t> head_;
  std::vector<Link> links_;
  std::int64_t top_ = -1;
};

namespace sep_refine {

// Improves the separator of `part` in place: pairs of one-sided passes (toward the
// lighter side first) while the separator weight shrinks, at most refine_passes.
void refine(const NdGraph& graph, std::span<std::uint8_t> part, const NdOptions& options, Rng& rng);

// Moves separator vertices into side `side` (dropping those that would push it above
// `max_weight`), rolls back to the lightest separator seen and returns its weight.
std::int64_t one_sided_pass(const NdGraph& graph, std::span<std::uint8_t> part, SideWeights& weights,
                            std::uint8_t side, std::int64_t max_weight, std::uint64_t stall_limit,
                            Rng& rng, SepQueue& queue, double worsen_factor);

// Queues every separator vertex, in random order, with its gain toward `side`.
void load_separator(const NdGraph& graph, std::span<const std::uint8_t> part, SepQueue& queue, Rng& rng,
                    std::uint8_t side);

// Moves separator vertex v into `side`, pulls its neighbours on the other side into
// the separator (queued with their gains), logs every label change and returns the
// change of the separator weight.
std::int64_t move_to_side(const NdGraph& graph, std::span<std::uint8_t> part, SideWeights& weights,
                          SepQueue& queue, std::int32_t v, std::uint8_t side);

// Total weight of v's neighbours labelled `side`.
std::int64_t weight_on_side(const NdGraph& graph, std::span<const std::uint8_t> part, std::int32_t v,
                            std::uint8_t side);

// Carries the separator of the coarsest graph (`coarse_part`, over the last level's
// graph, or over `graph` when there are no levels) back to `graph`: refine, then per
// level project, rebalance when the sides drift apart, and refine. Releases the
// levels as it goes and returns the labels of `graph`.
std::vector<std::uint8_t> uncoarsen(const NdGraph& graph, std::vector<CoarseLevel>& levels,
                                    std::vector<std::uint8_t> coarse_part, const NdOptions& options,
                                    Rng& rng);

}  // namespace sep_refine
}  // namespace kestrix
