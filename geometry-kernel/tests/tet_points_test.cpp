// Morton keys and order, and the point tree's shape and invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/volume/points.hpp"

using namespace tessark;

namespace {

constexpr double BIG = std::numeric_limits<double>::max();

// The key from the three 10-bit cell numbers, bit by bit.
std::uint32_t interleave(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  std::uint32_t k = 0;
  for (int i = 0; i < 10; ++i)
    k |= ((x >> i) & 1u) << (3 * i) | ((y >> i) & 1u) << (3 * i + 1) | ((z >> i) & 1u) << (3 * i + 2);
  return k;
}

}  // namespace

TEST(MortonKey, Cases) {
  const Vec3 lo{-1, 0, 2}, hi{3, 1, 4};
  struct Case {
    const char* what;
    Vec3 p;
    std::uint32_t key;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"box maximum", hi, (1u << 30) - 1},
      {"box minimum", lo, 0},
      {"below on x, above on z", {-5, 0.5, 9}, interleave(0, 511, 1023)},
      {"above on every axis", {10, 10, 10}, (1u << 30) - 1},
      {"middle", {1, 0.5, 3}, interleave(511, 511, 511)},
      {"NaN", {nan, 1, 2}, interleave(0, 1023, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(morton_key(c.p, lo, hi), c.key) << c.what;
  // A flat box: the extent is floored at 1e-300, the numerators are 0.
  EXPECT_EQ(morton_key({0, 0, 0}, {0, 0, 0}, {0, 0, 0}), 0u);
}

TEST(MortonOrder, StableOnTheGivenBox) {
  // Equal points keep their index order; the box is the caller's, not the points'.
  const std::vector<Vec3> same(5, Vec3{0.25, 0.25, 0.25});
  EXPECT_EQ(morton_order(same, {0, 0, 0}, {0, 0, 0}), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  const std::vector<Vec3> pts{{0.9, 0.9, 0.9}, {0.1, 0.1, 0.1}, {0.9, 0.9, 0.9}, {0.6, 0.1, 0.1}, {0.1, 0.6, 0.1}};
  EXPECT_EQ(morton_order(pts, {0, 0, 0}, {1, 1, 1}), (std::vector<std::uint32_t>{1, 3, 4, 0, 2}));
  // In a box around the first corner only, every point clamps to the top cell.
  EXPECT_EQ(morton_order(pts, {0, 0, 0}, {0.05, 0.05, 0.05}), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST(PointTree, SmallTreesAndSentinelBox) {
  std::vector<Vec3> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({double(i), 0.5 * i, 0});
  const PointTree t9 = PointTree::build(nine);
  ASSERT_EQ(t9.nodes.size(), 3u);
  EXPECT_EQ(t9.nodes[0].kind, PointTreeNode::INNER);
  EXPECT_EQ(t9.nodes[0].first, 1u);
  EXPECT_EQ(t9.nodes[0].second, 2u);
  EXPECT_EQ(t9.nodes[1].kind, PointTreeNode::LEAF);
  EXPECT_EQ(t9.nodes[1].second - t9.nodes[1].first, 4u);
  EXPECT_EQ(t9.nodes[2].kind, PointTreeNode::LEAF);
  EXPECT_EQ(t9.nodes[2].second - t9.nodes[2].first, 5u);
  // Split on x (the largest extent): the four smallest x on the left.
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_LT(t9.order[i], 4u);

  const PointTree t8 = PointTree::build(std::span(nine).first(8));
  ASSERT_EQ(t8.nodes.size(), 1u);
  EXPECT_EQ(t8.nodes[0].kind, PointTreeNode::LEAF);
  EXPECT_EQ(t8.nodes[0].box_min, (Vec3{0, 0, 0}));
  EXPECT_EQ(t8.nodes[0].box_max, (Vec3{7, 3.5, 0}));

  PointTree empty;
  empty.order = {0, 1};
  EXPECT_EQ(empty.build_node(nine, 1, 1), 0u);
  EXPECT_EQ(empty.nodes[0].kind, PointTreeNode::LEAF);
  EXPECT_EQ(empty.nodes[0].box_min, (Vec3{BIG, BIG, BIG}));
  EXPECT_EQ(empty.nodes[0].box_max, (Vec3{-BIG, -BIG, -BIG}));
}

TEST(PointTree, TiesOfExtentGoToTheLaterAxis) {
  // Nine points whose x, y and z are three different permutations of 0..8: equal
  // extents, so the split is on z and the left leaf holds the four smallest z.
  std::vector<Vec3> pts;
  for (int i = 0; i < 9; ++i) pts.push_back({double(i), double((i * 2) % 9), double((i * 4) % 9)});
  PointTree t = PointTree::build(pts);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_LT(pts[t.order[i]][2], 4) << i;
  // x and y tie above a flat z: y.
  for (Vec3& p : pts) p[2] = 0;
  t = PointTree::build(pts);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_LT(pts[t.order[i]][1], 4) << i;
  // All points equal: all extents 0, split on z, ranges halved all the same.
  const std::vector<Vec3> same(20, Vec3{1, 1, 1});
  t = PointTree::build(same);
  ASSERT_EQ(t.nodes.size(), 7u);
  EXPECT_EQ(t.nodes[2].kind, PointTreeNode::LEAF);
  EXPECT_EQ(t.nodes[2].first, 0u);
  EXPECT_EQ(t.nodes[2].second, 5u);
}

TEST(PointTree, InvariantsOnRandomPoints) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Vec3> pts(3000);
  for (Vec3& p : pts) p = {u(rng), u(rng) * 0.3, std::round(u(rng) * 4)};  // many equal z
  const PointTree t = PointTree::build(pts);
  std::vector<std::uint32_t> sorted = t.order;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint32_t> iota(pts.size());
  std::iota(iota.begin(), iota.end(), 0u);
  EXPECT_EQ(sorted, iota) << "order is a permutation";

  // Walk the tree with the node ranges; nodes come in depth-first order.
  struct Item {
    std::uint32_t node, first, end;
  };
  std::vector<Item> stack{{0, 0, std::uint32_t(pts.size())}};
  std::uint32_t expected_next = 0;
  std::size_t leaf_points = 0;
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    ASSERT_EQ(it.node, expected_next++) << "pre-order numbering";
    const PointTreeNode& n = t.nodes[it.node];
    Vec3 lo{BIG, BIG, BIG}, hi{-BIG, -BIG, -BIG};
    for (std::uint32_t i = it.first; i < it.end; ++i)
      for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], pts[t.order[i]][a]), hi[a] = std::max(hi[a], pts[t.order[i]][a]);
    EXPECT_EQ(n.box_min, lo);
    EXPECT_EQ(n.box_max, hi);
    if (n.kind == PointTreeNode::LEAF) {
      EXPECT_LE(it.end - it.first, 8u);
      EXPECT_EQ(n.first, it.first);
      EXPECT_EQ(n.second, it.end);
      leaf_points += it.end - it.first;
      continue;
    }
    ASSERT_GT(it.end - it.first, 8u);
    const std::uint32_t mid = (it.first + it.end) / 2;
    const Vec3 e{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    const int t01 = e[1] >= e[0] ? 1 : 0;
    const int axis = e[t01] > e[2] ? t01 : 2;
    double left_max = -BIG, right_min = BIG;
    for (std::uint32_t i = it.first; i < mid; ++i) left_max = std::max(left_max, pts[t.order[i]][axis]);
    for (std::uint32_t i = mid; i < it.end; ++i) right_min = std::min(right_min, pts[t.order[i]][axis]);
    EXPECT_LE(left_max, right_min);
    EXPECT_EQ(n.first, it.node + 1);
    stack.push_back({n.second, mid, it.end});
    stack.push_back({n.first, it.first, mid});
  }
  EXPECT_EQ(expected_next, t.nodes.size());
  EXPECT_EQ(leaf_points, pts.size());
}

TEST(PointTree, BadRangesAreInternalErrors) {
  const std::vector<Vec3> pts(3, Vec3{0, 0, 0});
  PointTree t;
  t.order = {0, 1, 2};
  EXPECT_THROW(t.build_node(pts, 2, 1), quellon::InternalError);
  EXPECT_THROW(t.build_node(pts, 0, 4), quellon::InternalError);
  t.order = {0, 1, 7};
  EXPECT_THROW(t.build_node(pts, 0, 3), quellon::InternalError);
}
