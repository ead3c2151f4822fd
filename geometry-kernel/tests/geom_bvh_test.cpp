// The bounding-volume tree (its shape rules and nearest queries against brute force),
// tube paths and the closest point of a triangle.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/bvh.hpp"
#include "geometry-kernel/geom/tube.hpp"

using namespace tessark;

namespace {

Aabb box_of(const Vec3& lo, const Vec3& hi) {
  Aabb b;
  b.extend(lo);
  b.extend(hi);
  return b;
}

Bvh build_points(const std::vector<Vec3>& centres) {
  std::vector<Aabb> boxes;
  for (const Vec3& c : centres) boxes.push_back(box_of(c, c));
  return Bvh::build(std::move(boxes), centres);
}

double distance2(const Vec3& a, const Vec3& b) {
  const Vec3 d = vec3::sub(a, b);
  return vec3::dot(d, d);
}

// Every node: a parent before its children, the union of its items' boxes, and the
// leaves' runs tiling `order`, which is a permutation.
void expect_well_formed(const Bvh& bvh) {
  std::vector<int> covered(bvh.order.size(), 0);
  for (std::size_t i = 0; i < bvh.nodes.size(); ++i) {
    const BvhNode& n = bvh.nodes[i];
    if (n.count > 0) {
      EXPECT_LE(n.count, 4u);
      EXPECT_EQ(n.left + n.right, 0u);
      for (std::uint32_t k = n.first; k < n.first + n.count; ++k) ++covered[bvh.order[k]];
    } else {
      EXPECT_GT(n.left, i);
      EXPECT_GT(n.right, n.left);
    }
  }
  for (int c : covered) EXPECT_EQ(c, 1);
}

}  // namespace

TEST(Bvh, ShapeRules) {
  EXPECT_TRUE(build_points({}).nodes.empty());
  const std::vector<Vec3> four{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  const Bvh small = build_points(four);
  ASSERT_EQ(small.nodes.size(), 1u);
  EXPECT_EQ(small.nodes[0].count, 4u);
  std::vector<Vec3> five = four;
  five.push_back({4, 0, 0});
  const Bvh inner = build_points(five);
  ASSERT_EQ(inner.nodes.size(), 3u);
  EXPECT_EQ(inner.nodes[0].count, 0u);
  EXPECT_EQ(inner.nodes[0].left, 1u);
  EXPECT_EQ(inner.nodes[0].right, 2u);
  // Equal centres leave no binned split: the median on z (the later axis of three equal
  // extents) puts floor(n / 2) items on the left.
  const std::vector<Vec3> same(11, Vec3{1, 2, 3});
  const Bvh median = build_points(same);
  std::uint32_t left_items = 0;
  for (std::uint32_t n = median.nodes[0].left; n < median.nodes[0].right; ++n) left_items += median.nodes[n].count;
  EXPECT_EQ(left_items, 5u);
  expect_well_formed(median);
}

TEST(Bvh, SurfaceAreaSplitSeparatesClusters) {
  // Two clusters far apart on x: the root's children split them.
  std::vector<Vec3> c;
  for (int i = 0; i < 8; ++i) c.push_back({0.01 * i, 0, 0});
  for (int i = 0; i < 3; ++i) c.push_back({100 + 0.01 * i, 0, 0});
  const Bvh bvh = build_points(c);
  const BvhNode& left = bvh.nodes[bvh.nodes[0].left];
  const BvhNode& right = bvh.nodes[bvh.nodes[0].right];
  EXPECT_LT(left.bounds.max[0], 1);
  EXPECT_GT(right.bounds.min[0], 99);
  expect_well_formed(bvh);
}

// Centres at 2^k: each surface-area split peels off the farthest few items, so the tree
// reaches depth 40, below which only median splits are made; queries still find the
// nearest item.
TEST(Bvh, DeepTreesTurnToMedianSplits) {
  std::vector<Vec3> c;
  for (int k = 0; k < 300; ++k) c.push_back({std::ldexp(1.0, k), 0, 0});
  const Bvh bvh = build_points(c);
  expect_well_formed(bvh);
  std::vector<int> depth(bvh.nodes.size(), 0);
  int deepest = 0;
  for (std::size_t i = 0; i < bvh.nodes.size(); ++i)
    if (bvh.nodes[i].count == 0) {
      depth[bvh.nodes[i].left] = depth[bvh.nodes[i].right] = depth[i] + 1;
      deepest = std::max(deepest, depth[i] + 1);
    }
  EXPECT_GT(deepest, 40);
  for (int k = 0; k < 300; k += 7) {
    const Vec3 q{std::ldexp(1.1, k), 1, 0};
    BvhBest best;
    bvh.nearest(0, q, [&](std::uint32_t i) { return distance2(q, c[i]); }, best);
    EXPECT_EQ(c[best.item][0], std::ldexp(1.0, k)) << k;
  }
}

TEST(Bvh, NearestMatchesBruteForce) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-1, 1);
  for (std::size_t n : {1, 5, 37, 1000}) {
    std::vector<Vec3> centres(n);
    std::vector<Aabb> boxes(n);
    for (std::size_t i = 0; i < n; ++i) {
      centres[i] = {u(rng), u(rng), u(rng) * 0.1};
      boxes[i] = box_of(vec3::sub(centres[i], {0.01, 0.01, 0.01}), vec3::add(centres[i], {0.01, 0.01, 0.01}));
    }
    const Bvh bvh = Bvh::build(boxes, centres);
    expect_well_formed(bvh);
    for (int q = 0; q < 200; ++q) {
      const Vec3 p{2 * u(rng), 2 * u(rng), u(rng)};
      std::size_t tests = 0;
      BvhBest best;
      bvh.nearest(0, p, [&](std::uint32_t i) { return ++tests, distance2(p, centres[i]); }, best);
      double brute = INFINITY;
      for (const Vec3& c : centres) brute = std::min(brute, distance2(p, c));
      ASSERT_EQ(best.found, 1u);
      EXPECT_EQ(best.distance2, brute);
      if (n == 1000) {
        EXPECT_LT(tests, n / 4);
      }
    }
  }
}

// Trees large enough that subtrees are built by tasks of their own: the same nodes, bit
// for bit, on one worker and on four; every node's box the union of its items' boxes
// (a subtree spliced under the wrong parent breaks it); queries still exact. Centres on
// a coarse grid with -0 and +0 both present, where a union's zero sign depends on the
// order the items are visited in.
TEST(Bvh, LargeTreesDoNotDependOnWorkers) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> grid(-40, 40);
  const std::size_t n = 30000;
  std::vector<Vec3> centres(n);
  std::vector<Aabb> boxes(n);
  for (std::size_t i = 0; i < n; ++i) {
    centres[i] = {grid(rng) / 40.0, grid(rng) / 40.0, i % 3 == 0 ? -0.0 : 0.0};
    boxes[i] = box_of(centres[i], vec3::add(centres[i], {0.01, 0.0, 0.0}));
  }
  auto built_on = [&](int workers) {
    tbb::task_arena arena(workers);
    return arena.execute([&] { return Bvh::build(boxes, centres); });
  };
  const Bvh one = built_on(1), four = built_on(4);
  EXPECT_EQ(one.order, four.order);
  ASSERT_EQ(one.nodes.size(), four.nodes.size());
  auto bits = [](const Aabb& b) {
    std::array<std::uint64_t, 6> out{};
    for (int a = 0; a < 3; ++a) {
      out[a] = std::bit_cast<std::uint64_t>(b.min[a]);
      out[3 + a] = std::bit_cast<std::uint64_t>(b.max[a]);
    }
    return out;
  };
  for (std::size_t i = 0; i < one.nodes.size(); ++i) {
    const BvhNode &x = one.nodes[i], &y = four.nodes[i];
    ASSERT_EQ(std::tie(x.left, x.right, x.first, x.count), std::tie(y.left, y.right, y.first, y.count)) << i;
    ASSERT_EQ(bits(x.bounds), bits(y.bounds)) << i;
  }
  expect_well_formed(four);
  // Node boxes bottom-up (children come after their parent in preorder).
  std::vector<Aabb> union_of(four.nodes.size());
  for (std::size_t i = four.nodes.size(); i-- > 0;) {
    const BvhNode& node = four.nodes[i];
    if (node.count > 0)
      for (std::uint32_t k = node.first; k < node.first + node.count; ++k) union_of[i].unite(boxes[four.order[k]]);
    else
      for (std::uint32_t child : {node.left, node.right}) union_of[i].unite(union_of[child]);
    for (int a = 0; a < 3; ++a) {
      ASSERT_EQ(node.bounds.min[a], union_of[i].min[a]) << i;
      ASSERT_EQ(node.bounds.max[a], union_of[i].max[a]) << i;
    }
  }
  std::uniform_real_distribution<double> u(-1.2, 1.2);
  for (int q = 0; q < 100; ++q) {
    const Vec3 p{u(rng), u(rng), u(rng)};
    BvhBest best;
    four.nearest(0, p, [&](std::uint32_t i) { return distance2(p, centres[i]); }, best);
    double brute = INFINITY;
    for (const Vec3& c : centres) brute = std::min(brute, distance2(p, c));
    EXPECT_EQ(best.distance2, brute);
  }
}

TEST(Bvh, TiesKeepTheFirstItemFound) {
  // Two items at the same distance in one leaf: the earlier one in `order` wins.
  const std::vector<Vec3> c{{-1, 0, 0}, {1, 0, 0}};
  const Bvh bvh = build_points(c);
  BvhBest best;
  bvh.nearest(0, {0, 0, 0}, [&](std::uint32_t i) { return distance2({0, 0, 0}, c[i]); }, best);
  EXPECT_EQ(best.item, bvh.order[0]);
  // A node whose box distance equals the best is not visited.
  BvhBest known{1, 7, 0.0};
  bool called = false;
  bvh.nearest(0, {0, 0, 0}, [&](std::uint32_t) { return called = true, 0.0; }, known);
  EXPECT_FALSE(called);
  EXPECT_EQ(known.item, 7u);
}

TEST(TubePath, ClosestPoints) {
  const TubePath path({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 2}});
  struct Case {
    const char* what;
    Vec3 q, foot;
    std::uint32_t segment;
  };
  const std::vector<Case> cases = {
      {"before the start", {-2, 0.5, 0}, {0, 0, 0}, 0},
      {"along the first segment", {0.25, -3, 0}, {0.25, 0, 0}, 0},
      {"along the second segment", {3, 0.5, 0}, {1, 0.5, 0}, 1},
      {"after the end", {1, 1, 5}, {1, 1, 2}, 3},
  };
  for (const Case& c : cases) {
    const TubePath::Foot f = path.closest_point(c.q);
    EXPECT_EQ(f.point, c.foot) << c.what;
    EXPECT_EQ(f.segment, c.segment) << c.what;
  }
  // The repeated point is a zero-length segment, which projects onto that point.
  EXPECT_EQ(path.bvh.boxes.size(), 4u);
  const TubePath two({{0, 0, 0}, {0, 0, 1}});
  EXPECT_EQ(two.bvh.nodes.size(), 1u);
  EXPECT_EQ(two.closest_point({5, 5, 5}).segment, 0u);
  EXPECT_THROW(TubePath({{0, 0, 0}}), quellon::InternalError);
}

TEST(TubePath, NearestAgainstBruteForce) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Vec3> nodes{{0, 0, 0}};
  for (int i = 0; i < 400; ++i) nodes.push_back(vec3::add(nodes.back(), {u(rng), u(rng), u(rng)}));
  const TubePath path(nodes);
  for (int q = 0; q < 300; ++q) {
    const Vec3 p{8 * u(rng), 8 * u(rng), 8 * u(rng)};
    double brute = INFINITY;
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
      const Vec3 d = vec3::sub(nodes[i + 1], nodes[i]);
      const double t = std::clamp(vec3::dot(vec3::sub(p, nodes[i]), d) / vec3::dot(d, d), 0.0, 1.0);
      brute = std::min(brute, distance2(p, vec3::add(nodes[i], vec3::scale(d, t))));
    }
    EXPECT_EQ(distance2(p, path.closest_point(p).point), brute);
  }
}

TEST(ClosestPointOnTriangle, Regions) {
  const Vec3 a{0, 0, 0}, b{2, 0, 0}, c{0, 2, 0};
  struct Case {
    const char* what;
    Vec3 p, expected;
  };
  const std::vector<Case> cases = {
      {"corner a", {-1, -1, 3}, a},
      {"corner b", {3, -0.5, -1}, b},
      {"corner c", {-0.5, 3, 1}, c},
      {"edge ab", {1, -1, 2}, {1, 0, 0}},
      {"edge ac", {-1, 1, 2}, {0, 1, 0}},
      {"edge bc", {2, 2, -1}, {1, 1, 0}},
      {"inside", {0.5, 0.5, 7}, {0.5, 0.5, 0}},
  };
  for (const Case& k : cases) EXPECT_EQ(geom::closest_point_on_triangle(k.p, a, b, c), k.expected) << k.what;
  // A degenerate triangle still gives a point of one of its edges.
  const Vec3 f = geom::closest_point_on_triangle({1, 1, 0}, a, b, {1, 0, 0});
  EXPECT_EQ(f, (Vec3{1, 0, 0}));
}
