#include "geometry-kernel/csg/box_tree.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <span>

#include "common/cancel.hpp"
#include "common/numeric_cast.hpp"
#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/topo/large_arrays.hpp"

namespace tessark::arrange {

namespace {

// Minimum and maximum that ignore a NaN operand in favour of the other.
double min_num(double a, double b) { return (b < a || a != a) ? b : a; }
double max_num(double a, double b) { return (b > a || a != a) ? b : a; }

Box union_of(const Box& a, const Box& b) {
  Box u;
  for (int k = 0; k < 3; ++k) {
    u.lo[k] = min_num(a.lo[k], b.lo[k]);
    u.hi[k] = max_num(a.hi[k], b.hi[k]);
  }
  return u;
}

// A box's centre and index, kept together so that partitioning moves contiguous data.
struct Item {
  double c[3];
  std::size_t index;
};

// Nodes of a tree over n items: the split always takes n / 2 to the left, so the count
// depends on n alone and every subtree's place in the pre-order list is known before it
// is built.
// (node_count(m), node_count(m + 1)) for m >= 1: the halves of m and m + 1 are m / 2 and
// m / 2 + 1, so one step down per halving.
std::pair<std::size_t, std::size_t> node_counts(std::size_t m) {
  if (m + 1 <= 4) return {1, 1};
  auto [a, b] = node_counts(m / 2);
  std::size_t at_m = m <= 4 ? 1 : 1 + a + (m % 2 == 0 ? a : b);
  std::size_t at_next = m % 2 == 0 ? 1 + a + b : 1 + b + b;
  return {at_m, at_next};
}
std::size_t node_count(std::size_t n) { return node_counts(n).first; }

// Subtrees above this many items are built in parallel.
constexpr std::size_t kParallelItems = std::size_t{1} << 13;

struct Builder {
  std::vector<BoxTree::Node>& nodes;
  std::size_t* leaf_order;
  Box* leaf_boxes;
  std::span<const Box> boxes;

  // Centre on axis K, then index: a total order, so the halves and every leaf's order
  // are determined.
  template <int K>
  static bool less(const Item& a, const Item& b) {
    return a.c[K] < b.c[K] || (a.c[K] == b.c[K] && a.index < b.index);
  }

  // Partitions items[0..n) at the median on axis K; halves that become leaves are put
  // in full order.
  template <int K>
  static void split(Item* items, std::size_t n, std::size_t half) {
    auto cmp = [](const Item& a, const Item& b) { return less<K>(a, b); };
    std::nth_element(items, items + half, items + n, cmp);
    if (half <= 4) std::sort(items, items + half, cmp);
    if (n - half <= 4) std::sort(items + half, items + n, cmp);
  }

  // Builds the node over items[0..n) at position `at` of the pre-order list, its leaves'
  // indices and boxes from position `first` of the leaf order (the items keep their
  // places). A leaf's box is the union of its boxes in leaf order, an inner node's the
  // union of its children's (left, then right).
  void node(Item* items, std::size_t n, std::size_t at, std::size_t first) {
    if (n <= 4) {
      BoxTree::Node& leaf = nodes[at];
      leaf.first = first;
      leaf.count = n;
      for (std::size_t i = 0; i < n; ++i) {
        leaf_order[first + i] = items[i].index;
        leaf_boxes[first + i] = boxes[items[i].index];
        leaf.box = i == 0 ? leaf_boxes[first] : union_of(leaf.box, leaf_boxes[first + i]);
      }
      return;
    }
    // The centres' extent per axis, NaN centres left out (a comparison with NaN keeps
    // the running value) and noted; running values in locals, so the loop is not held
    // up by stores.
    double hi[3], lo[3];
    bool nan[3];
    {
      const double big = std::numeric_limits<double>::max();
      double hx = -big, hy = -big, hz = -big, lx = big, ly = big, lz = big;
      bool nx = false, ny = false, nz = false;
      for (std::size_t i = 0; i < n; ++i) {
        const double x = items[i].c[0], y = items[i].c[1], z = items[i].c[2];
        hx = x > hx ? x : hx, hy = y > hy ? y : hy, hz = z > hz ? z : hz;
        lx = x < lx ? x : lx, ly = y < ly ? y : ly, lz = z < lz ? z : lz;
        nx |= x != x, ny |= y != y, nz |= z != z;
      }
      hi[0] = hx, hi[1] = hy, hi[2] = hz, lo[0] = lx, lo[1] = ly, lo[2] = lz;
      nan[0] = nx, nan[1] = ny, nan[2] = nz;
    }
    double spread[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    QUELLON_ASSERT(spread[0] == spread[0] && spread[1] == spread[1] && spread[2] == spread[2], "finite");
    int axis = spread[0] <= spread[1] ? 1 : 0;
    if (spread[axis] <= spread[2]) axis = 2;
    QUELLON_ASSERT(!nan[axis], "finite");
    std::size_t half = n / 2;
    if (axis == 0)
      split<0>(items, n, half);
    else if (axis == 1)
      split<1>(items, n, half);
    else
      split<2>(items, n, half);
    nodes[at].axis = axis;
    nodes[at].left = at + 1;
    nodes[at].right = at + 1 + node_count(half);
    auto left = [&] { node(items, half, nodes[at].left, first); };
    auto right = [&] { node(items + half, n - half, nodes[at].right, first + half); };
    if (n >= kParallelItems) {
      tbb::parallel_invoke(left, right);
      quellon::cancel::check_loop();
    } else {
      left();
      right();
    }
    nodes[at].box = union_of(nodes[nodes[at].left].box, nodes[nodes[at].right].box);
  }
};

}  // namespace

BoxTree BoxTree::build(std::vector<std::size_t>& indices, std::span<const Box> boxes) {
  QUELLON_ASSERT(!indices.empty(), "non-empty");
  const std::size_t n = indices.size();
  for (std::size_t idx : indices) QUELLON_ASSERT(idx < boxes.size(), "box index out of range");
  const bool parallel = n >= kParallelItems;
  if (parallel) quellon::pool::ensure_started();
  // Loops over all items, on the pool for a large tree.
  auto each = [&](auto&& f) {
    if (!parallel) {
      for (std::size_t i = 0; i < n; ++i) f(i);
      return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) f(i);
    });
    quellon::cancel::check_loop();
  };
  // Arrays left unfilled until their parallel loops write them, so that the pages are
  // first touched on the pool.
  std::unique_ptr<Item[]> items = std::make_unique_for_overwrite<Item[]>(n);
  each([&](std::size_t i) {
    std::size_t idx = indices[i];
    const Box& b = boxes[idx];
    items[i] = {{(b.lo[0] + b.hi[0]) * 0.5, (b.lo[1] + b.hi[1]) * 0.5, (b.lo[2] + b.hi[2]) * 0.5}, idx};
  });
  BoxTree t;
  resize_touched(t.nodes_, node_count(n));
  t.indices_ = std::make_unique_for_overwrite<std::size_t[]>(n);  // every slot written by its leaf
  t.boxes_ = std::make_unique_for_overwrite<Box[]>(n);
  Builder{t.nodes_, t.indices_.get(), t.boxes_.get(), boxes}.node(items.get(), n, kRoot, 0);
  each([&](std::size_t i) { indices[i] = t.indices_[i]; });
  return t;
}

void collect_candidate_pairs(const BoxTree& tree, std::size_t node, std::vector<Pair>& pairs) {
  visit_candidate_pairs(tree, node, [&](std::size_t i, std::size_t j) { pairs.emplace_back(i, j); });
}

void collect_cross_pairs(const BoxTree& tree, std::size_t p, std::size_t q, std::vector<Pair>& pairs) {
  visit_cross_pairs(tree, p, q, [&](std::size_t i, std::size_t j) { pairs.emplace_back(i, j); });
}

namespace {

// The traversal of collect_candidate_pairs and collect_cross_pairs, unrolled to `depth`
// levels into tasks in the same order; below that each task runs the sequential walk.
struct Planner {
  const BoxTree& tree;
  std::vector<PairTask>& tasks;

  void candidates(std::size_t node, int depth) {
    const BoxTree::Node& n = tree.nodes()[node];
    if (n.leaf() || depth == 0) {
      tasks.push_back({false, node, 0});
      return;
    }
    candidates(n.left, depth - 1);
    candidates(n.right, depth - 1);
    cross(n.left, n.right, depth - 1);
  }

  void cross(std::size_t p, std::size_t q, int depth) {
    const auto& nodes = tree.nodes();
    for (;;) {
      const BoxTree::Node& np = nodes[p];
      const BoxTree::Node& nq = nodes[q];
      if (!np.box.overlaps(nq.box)) return;
      if (depth <= 0 || (np.leaf() && nq.leaf())) {
        tasks.push_back({true, p, q});
        return;
      }
      if (!np.leaf()) {
        cross(np.left, q, depth - 1);
        p = np.right;
      } else {
        cross(p, nq.left, depth - 1);
        q = nq.right;
      }
      --depth;
    }
  }
};

}  // namespace

std::vector<Pair> collect_all_pairs(const BoxTree& tree) {
  std::vector<std::vector<Pair>> parts = collect_pair_parts(tree);
  if (parts.size() == 1) return std::move(parts[0]);
  std::vector<Pair> pairs;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  pairs.reserve(total);
  for (const auto& part : parts) pairs.insert(pairs.end(), part.begin(), part.end());
  return pairs;
}

std::vector<PairTask> pair_tasks(const BoxTree& tree) {
  std::vector<PairTask> tasks;
  if (tree.nodes().size() < 512)
    tasks.push_back({false, BoxTree::kRoot, 0});
  else
    Planner{tree, tasks}.candidates(BoxTree::kRoot, 12);
  return tasks;
}

std::vector<std::vector<Pair>> collect_pair_parts(const BoxTree& tree) {
  return *collect_pair_parts(tree, std::numeric_limits<std::uint64_t>::max());
}

namespace {

// Ends one piece's walk once the pairs found pass the limit; caught within the piece.
struct PastLimit {};

// A piece adds its pairs to the shared total (and looks for a stop request) this often.
constexpr std::size_t kCountEvery = 4096;

}  // namespace

std::optional<std::vector<std::vector<Pair>>> collect_pair_parts(const BoxTree& tree, std::uint64_t limit) {
  std::vector<PairTask> tasks = pair_tasks(tree);
  std::vector<std::vector<Pair>> parts(tasks.size());
  std::atomic<std::uint64_t> found{0};
  std::atomic<bool> over{false};
  auto walk = [&](std::size_t k) {
    if (over.load(std::memory_order_relaxed)) return;
    std::vector<Pair>& part = parts[k];
    std::size_t counted = 0;  // this part's pairs already in `found`
    auto count = [&] {
      const std::uint64_t fresh = part.size() - counted;
      counted = part.size();
      if (found.fetch_add(fresh, std::memory_order_relaxed) + fresh > limit) over.store(true, std::memory_order_relaxed);
      quellon::cancel::check();
      if (over.load(std::memory_order_relaxed)) throw PastLimit{};
    };
    try {
      visit_task_pairs(tree, tasks[k], [&](std::size_t i, std::size_t j) {
        part.emplace_back(i, j);
        if (part.size() - counted == kCountEvery) count();
      });
      count();
    } catch (const PastLimit&) {
    }
  };
  if (tasks.size() == 1) {
    walk(0);
  } else {
    quellon::pool::ensure_started();
    tbb::parallel_for(std::size_t{0}, tasks.size(), walk);
    quellon::cancel::check_loop();
  }
  if (over.load(std::memory_order_relaxed)) return std::nullopt;
  return parts;
}

std::uint64_t estimate_pair_count(const BoxTree& tree, std::span<const Box> boxes, std::size_t samples) {
  const std::size_t n = boxes.size();
  if (n < 2 || samples == 0) return 0;
  const std::size_t taken = std::min(n, samples);
  // Each sampled box's overlaps with the others; a pair of two sampled boxes counts twice,
  // as it does in the sum over all boxes.
  std::vector<std::uint64_t> hits(taken, 0);
  tbb::parallel_for(std::size_t{0}, taken, [&](std::size_t k) {
    const Box& query = boxes[k * n / taken];
    std::uint64_t count = 0;
    visit_overlapping(tree, query, [&](std::size_t, const Box&) { ++count; });
    // The box itself was counted, unless a NaN keeps it from overlapping anything.
    hits[k] = count - (query.overlaps(query) ? 1 : 0);
  });
  quellon::cancel::check_loop();
  std::uint64_t sum = 0;
  for (const std::uint64_t h : hits) sum += h;
  const double scaled = static_cast<double>(sum) * (static_cast<double>(n) / static_cast<double>(taken)) / 2.0;
  return quellon::saturating_cast<std::uint64_t>(scaled);
}

Box triangle_box(const std::array<std::array<double, 3>, 3>& v) {
  Box b;
  for (int k = 0; k < 3; ++k) {
    b.lo[k] = std::min({v[0][k], v[1][k], v[2][k]});
    b.hi[k] = std::max({v[0][k], v[1][k], v[2][k]});
    // A NaN coordinate leaves the box NaN on that axis: it overlaps nothing.
    if (v[0][k] != v[0][k] || v[1][k] != v[1][k] || v[2][k] != v[2][k])
      b.lo[k] = b.hi[k] = std::numeric_limits<double>::quiet_NaN();
  }
  return b;
}

}  // namespace tessark::arrange
