#include "geometry-kernel/geom/bvh.hpp"

#include <tbb/task_group.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>

#include "common/thread_pool.hpp"

namespace tessark {

namespace {

constexpr std::uint32_t kLeafSize = 4;
constexpr std::uint32_t kBins = 16;
// Splits at depths up to this one try the surface-area bins first.
constexpr std::uint32_t kBinnedDepth = 39;

// The total order of doubles (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN) as integers.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

struct Bin {
  Aabb box;
  std::uint32_t count = 0;
};

struct Split {
  int axis = 0;
  std::uint32_t j = 0;
};

// The bin of centre coordinate c: ⌊16 (c − lo) / extent⌋ clamped into 0..15, 0 when
// undefined. Compared as a double before the cast, which is then always in range.
std::uint32_t bin_of(double c, double lo, double extent) {
  const double b = static_cast<double>(kBins) * (c - lo) / extent;
  if (!(b >= 1)) return 0;
  if (b >= kBins - 1) return kBins - 1;
  return static_cast<std::uint32_t>(b);
}

// std::fmin and std::fmax of a box bound and a value, without the library call (the
// compiler cannot inline their rule for an undefined first operand): x replaces acc
// when smaller (larger); an undefined x never does. Bounds start finite and only ever
// take such values, so they are never undefined, and this compiles to one minsd/maxsd.
double min_of(double acc, double x) { return x < acc ? x : acc; }
double max_of(double acc, double x) { return x > acc ? x : acc; }

// A range order[s, e) waiting for its node.
struct Range {
  std::uint32_t s = 0, e = 0, depth = 0;
};

// A subtree built by one task: nodes linked by local indices, root first. A stub (an
// inner node with count = left = 0) stands for the subtree built as stubs[first].
struct Part {
  std::vector<BvhNode> nodes;
  std::vector<std::unique_ptr<Part>> stubs;
};

bool is_stub(const BvhNode& n) { return n.count == 0 && n.left == 0; }

// The items' boxes and centres kept in the order of bvh.order and swapped along with it,
// so that each pass over a range reads memory in sequence. Tasks own disjoint ranges.
struct Builder {
  Bvh& bvh;
  std::span<const Vec3> centres;  // the caller's order
  std::vector<Aabb> boxes_at;
  std::vector<Vec3> centres_at;
  std::uint32_t spawn_size;  // ranges this large get a task of their own

  void swap_items(std::uint32_t a, std::uint32_t b) {
    std::swap(bvh.order[a], bvh.order[b]);
    std::swap(boxes_at[a], boxes_at[b]);
    std::swap(centres_at[a], centres_at[b]);
  }

  // The cheapest binned split of the range, if any: per axis with a positive centre
  // extent, the 15 bin boundaries that leave items on both sides.
  std::optional<Split> binned_split(const Range& r, const Aabb& centre_box) const {
    std::array<double, 3> lo{}, extent{};
    std::array<bool, 3> used{};
    for (int a = 0; a < 3; ++a) {
      lo[a] = centre_box.min[a];
      extent[a] = centre_box.max[a] - centre_box.min[a];
      used[a] = extent[a] > 0;
    }
    if (!used[0] && !used[1] && !used[2]) return std::nullopt;
    std::array<std::array<Bin, kBins>, 3> bins{};
    for (std::uint32_t k = r.s; k < r.e; ++k)
      for (int a = 0; a < 3; ++a) {
        if (!used[a]) continue;
        Bin& b = bins[a][bin_of(centres_at[k][a], lo[a], extent[a])];
        b.box.unite(boxes_at[k]);
        ++b.count;
      }
    std::optional<Split> best;
    double best_cost = 0;
    for (int a = 0; a < 3; ++a) {
      if (!used[a]) continue;
      // Right-side unions and counts of bins j..15, then a sweep from the left.
      std::array<Aabb, kBins> right_box{};
      std::array<std::uint32_t, kBins> right_count{};
      Aabb acc;
      std::uint32_t n = 0;
      for (std::uint32_t j = kBins; j-- > 0;) {
        acc.unite(bins[a][j].box);
        n += bins[a][j].count;
        right_box[j] = acc;
        right_count[j] = n;
      }
      Aabb left;
      std::uint32_t left_count = 0;
      for (std::uint32_t j = 1; j < kBins; ++j) {
        left.unite(bins[a][j - 1].box);
        left_count += bins[a][j - 1].count;
        if (left_count == 0 || right_count[j] == 0) continue;
        const double cost = left_count * left.half_area() + right_count[j] * right_box[j].half_area();
        if (!best || cost < best_cost) {
          best = Split{a, j};
          best_cost = cost;
        }
      }
    }
    return best;
  }

  // Splits the range at the chosen bin boundary; returns the split position.
  std::uint32_t partition_binned(const Range& r, const Aabb& centre_box, const Split& split) {
    const int a = split.axis;
    const double lo = centre_box.min[a], extent = centre_box.max[a] - centre_box.min[a];
    std::uint32_t m = r.s;
    for (std::uint32_t k = r.s; k < r.e; ++k)
      if (bin_of(centres_at[k][a], lo, extent) < split.j) swap_items(k, m++);
    return m;
  }

  // Puts the median of the range by the centre coordinate of the widest axis in place.
  std::uint32_t partition_median(const Range& r, const Aabb& centre_box) {
    std::array<std::int64_t, 3> extent{};
    for (int a = 0; a < 3; ++a) extent[a] = total_order_key(centre_box.max[a] - centre_box.min[a]);
    int axis = 0;
    if (extent[1] >= extent[axis]) axis = 1;
    if (extent[2] >= extent[axis]) axis = 2;
    const std::uint32_t m = r.s + (r.e - r.s) / 2;
    auto first = bvh.order.begin();
    std::nth_element(first + r.s, first + m, first + r.e, [&](std::uint32_t x, std::uint32_t y) {
      return total_order_key(centres[x][axis]) < total_order_key(centres[y][axis]);
    });
    for (std::uint32_t k = r.s; k < r.e; ++k) {
      boxes_at[k] = bvh.boxes[bvh.order[k]];
      centres_at[k] = centres[bvh.order[k]];
    }
    return m;
  }

  // Builds the subtree of `root` into `part`; children of at least spawn_size items
  // become stubs built by tasks of `tasks`.
  void build(Part& part, const Range& root, tbb::task_group& tasks) {
    // Ranges waiting for their node: the left child is popped (and stored) before the
    // right one, and its whole subtree before the right child's, which gives preorder.
    struct Task {
      Range range;
      std::uint32_t parent;
      bool right;
    };
    std::vector<Task> stack{{root, 0, false}};
    while (!stack.empty()) {
      const Task t = stack.back();
      stack.pop_back();
      const auto index = static_cast<std::uint32_t>(part.nodes.size());
      if (index > 0) (t.right ? part.nodes[t.parent].right : part.nodes[t.parent].left) = index;
      const std::uint32_t count = t.range.e - t.range.s;
      BvhNode node;
      if (index > 0 && count > kLeafSize && count >= spawn_size) {
        node.first = static_cast<std::uint32_t>(part.stubs.size());
        Part* child = part.stubs.emplace_back(std::make_unique<Part>()).get();
        part.nodes.push_back(node);
        tasks.run([this, child, range = t.range, &tasks] { build(*child, range, tasks); });
        continue;
      }
      // Unions in item order: a minimum of +0 and -0 keeps the one seen first.
      Aabb centre_box;
      for (std::uint32_t k = t.range.s; k < t.range.e; ++k) {
        node.bounds.unite(boxes_at[k]);
        if (count > kLeafSize) centre_box.extend(centres_at[k]);
      }
      node.first = t.range.s;
      node.count = count;
      part.nodes.push_back(node);
      if (count <= kLeafSize) continue;
      std::optional<Split> split;
      if (t.range.depth <= kBinnedDepth) split = binned_split(t.range, centre_box);
      const std::uint32_t m = split ? partition_binned(t.range, centre_box, *split) : partition_median(t.range, centre_box);
      part.nodes[index].first = 0;
      part.nodes[index].count = 0;
      stack.push_back({{m, t.range.e, t.range.depth + 1}, index, true});
      stack.push_back({{t.range.s, m, t.range.depth + 1}, index, false});
    }
  }
};

// The parts' nodes in preorder with global links.
std::vector<BvhNode> splice(const Part& root, std::size_t capacity) {
  std::vector<BvhNode> out;
  out.reserve(capacity);
  struct Visit {
    const Part* part;
    std::uint32_t local, parent;
    bool right;
  };
  std::vector<Visit> stack{{&root, 0, 0, false}};
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    BvhNode node = v.part->nodes[v.local];
    if (is_stub(node)) {
      stack.push_back({v.part->stubs[node.first].get(), 0, v.parent, v.right});
      continue;
    }
    const auto index = static_cast<std::uint32_t>(out.size());
    if (index > 0) (v.right ? out[v.parent].right : out[v.parent].left) = index;
    const std::uint32_t left = node.left, right = node.right;
    node.left = node.right = 0;
    out.push_back(node);
    if (node.count > 0) continue;
    stack.push_back({v.part, right, index, true});
    stack.push_back({v.part, left, index, false});
  }
  return out;
}

}  // namespace

void Aabb::extend(const Vec3& p) {
  for (int a = 0; a < 3; ++a) {
    min[a] = min_of(min[a], p[a]);
    max[a] = max_of(max[a], p[a]);
  }
}

void Aabb::unite(const Aabb& b) {
  for (int a = 0; a < 3; ++a) {
    min[a] = min_of(min[a], b.min[a]);
    max[a] = max_of(max[a], b.max[a]);
  }
}

double Aabb::half_area() const {
  const double dx = std::max(max[0] - min[0], 0.0), dy = std::max(max[1] - min[1], 0.0),
               dz = std::max(max[2] - min[2], 0.0);
  return dx * dy + dy * dz + dz * dx;
}

Bvh Bvh::build(std::vector<Aabb> boxes, std::span<const Vec3> centres) {
  Bvh bvh;
  bvh.boxes = std::move(boxes);
  const std::size_t n = bvh.boxes.size();
  QUELLON_ASSERT(centres.size() == n, "one centre per bvh item");
  QUELLON_ASSERT(n < std::numeric_limits<std::uint32_t>::max(), "bvh items fit 32-bit indices");
  bvh.order.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) bvh.order[i] = i;
  if (n == 0) return bvh;
  // Subtrees are built by tasks of their own, each split decided by its range alone, so
  // the tree does not depend on where the tasks begin or how many workers there are.
  constexpr std::uint32_t kSpawnSize = 4096;
  Builder builder{bvh, centres, bvh.boxes, {centres.begin(), centres.end()}, kSpawnSize};
  const Range root{0, static_cast<std::uint32_t>(n), 0};
  Part tree;
  if (n >= kSpawnSize) quellon::pool::ensure_started();
  tbb::task_group tasks;
  builder.build(tree, root, tasks);
  tasks.wait();
  bvh.nodes = splice(tree, 2 * (n / kLeafSize) + 1);
  return bvh;
}

}  // namespace tessark
