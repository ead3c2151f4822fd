#include "geometry-kernel/geom/bvh.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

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

// The cheapest binned split of order[s, e), if any: per axis with a positive centre
// extent, the 15 bin boundaries that leave items on both sides.
std::optional<Split> binned_split(const Bvh& bvh, std::span<const Vec3> centres, std::uint32_t s, std::uint32_t e,
                                  const Aabb& centre_box) {
  std::optional<Split> best;
  double best_cost = 0;
  for (int a = 0; a < 3; ++a) {
    const double lo = centre_box.min[a], extent = centre_box.max[a] - centre_box.min[a];
    if (!(extent > 0)) continue;
    std::array<Bin, kBins> bins{};
    for (std::uint32_t k = s; k < e; ++k) {
      const std::uint32_t item = bvh.order[k];
      Bin& b = bins[bin_of(centres[item][a], lo, extent)];
      b.box.unite(bvh.boxes[item]);
      ++b.count;
    }
    // Right-side unions and counts of bins j..15, then a sweep from the left.
    std::array<Aabb, kBins> right_box{};
    std::array<std::uint32_t, kBins> right_count{};
    Aabb acc;
    std::uint32_t n = 0;
    for (std::uint32_t j = kBins; j-- > 0;) {
      acc.unite(bins[j].box);
      n += bins[j].count;
      right_box[j] = acc;
      right_count[j] = n;
    }
    Aabb left;
    std::uint32_t left_count = 0;
    for (std::uint32_t j = 1; j < kBins; ++j) {
      left.unite(bins[j - 1].box);
      left_count += bins[j - 1].count;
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

// Splits order[s, e) for the chosen bin boundary; returns the split position.
std::uint32_t partition_binned(Bvh& bvh, std::span<const Vec3> centres, std::uint32_t s, std::uint32_t e,
                               const Aabb& centre_box, const Split& split) {
  const int a = split.axis;
  const double lo = centre_box.min[a], extent = centre_box.max[a] - centre_box.min[a];
  std::uint32_t m = s;
  for (std::uint32_t k = s; k < e; ++k)
    if (bin_of(centres[bvh.order[k]][a], lo, extent) < split.j) std::swap(bvh.order[k], bvh.order[m++]);
  return m;
}

// Puts the median of order[s, e) by the centre coordinate of the widest axis in place.
std::uint32_t partition_median(Bvh& bvh, std::span<const Vec3> centres, std::uint32_t s, std::uint32_t e,
                               const Aabb& centre_box) {
  std::array<std::int64_t, 3> extent{};
  for (int a = 0; a < 3; ++a) extent[a] = total_order_key(centre_box.max[a] - centre_box.min[a]);
  int axis = 0;
  if (extent[1] >= extent[axis]) axis = 1;
  if (extent[2] >= extent[axis]) axis = 2;
  const std::uint32_t m = s + (e - s) / 2;
  auto first = bvh.order.begin();
  std::nth_element(first + s, first + m, first + e, [&](std::uint32_t x, std::uint32_t y) {
    return total_order_key(centres[x][axis]) < total_order_key(centres[y][axis]);
  });
  return m;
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

double Aabb::distance2(const Vec3& q) const {
  double d2 = 0;
  for (int a = 0; a < 3; ++a) {
    const double d = std::max({min[a] - q[a], 0.0, q[a] - max[a]});
    d2 += d * d;
  }
  return d2;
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
  bvh.nodes.reserve(2 * (n / kLeafSize) + 1);
  // Ranges waiting for their node: the left child is popped (and stored) before the
  // right one, and its whole subtree before the right child's, which gives preorder.
  struct Task {
    std::uint32_t s, e, depth, parent;
    bool right;
  };
  std::vector<Task> tasks{{0, static_cast<std::uint32_t>(n), 0, 0, false}};
  while (!tasks.empty()) {
    const Task t = tasks.back();
    tasks.pop_back();
    const auto index = static_cast<std::uint32_t>(bvh.nodes.size());
    if (index > 0) (t.right ? bvh.nodes[t.parent].right : bvh.nodes[t.parent].left) = index;
    BvhNode node;
    for (std::uint32_t k = t.s; k < t.e; ++k) node.bounds.unite(bvh.boxes[bvh.order[k]]);
    node.first = t.s;
    node.count = t.e - t.s;
    bvh.nodes.push_back(node);
    if (node.count <= kLeafSize) continue;
    Aabb centre_box;
    for (std::uint32_t k = t.s; k < t.e; ++k) centre_box.extend(centres[bvh.order[k]]);
    std::optional<Split> split;
    if (t.depth <= kBinnedDepth) split = binned_split(bvh, centres, t.s, t.e, centre_box);
    const std::uint32_t m = split ? partition_binned(bvh, centres, t.s, t.e, centre_box, *split)
                                  : partition_median(bvh, centres, t.s, t.e, centre_box);
    bvh.nodes[index].first = 0;
    bvh.nodes[index].count = 0;
    tasks.push_back({m, t.e, t.depth + 1, index, true});
    tasks.push_back({t.s, m, t.depth + 1, index, false});
  }
  return bvh;
}

}  // namespace tessark
