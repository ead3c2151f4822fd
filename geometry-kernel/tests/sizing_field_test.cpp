// The size field's point query: the cell rules as tables, the tree checks, the test
// fields, and random trees of depth up to 18 against a linear scan of their leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"

using namespace tessark;
namespace support = tessark::testing;
using support::SPLIT;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double BIG = std::numeric_limits<double>::max();

// Over [0, 2]^3 (root centre 1, half-width 1.0001): octant k holds the size k + 1,
// except octant 0, which splits once more into sizes 11 .. 18.
SizeField two_level_field(double min_size = 0.0) {
  return support::size_field_from_preorder(
      {SPLIT, SPLIT, 11, 12, 13, 14, 15, 16, 17, 18, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0}, {2, 2, 2}, min_size);
}

TEST(SizeField, RootCube) {
  struct Case {
    const char* what;
    Vec3 lo, hi;
    Vec3 centre;
    double half_width;
  };
  const Case cases[] = {
      {"cube", {0, 0, 0}, {2, 2, 2}, {1, 1, 1}, 1.0001},
      {"largest side counts", {-1, 0, 5}, {1, 6, 6}, {0, 3, 5.5}, 0.5 * 1.0001 * 6},
      {"flat box", {0, 0, 3}, {4, 1, 3}, {2, 0.5, 3}, 0.5 * 1.0001 * 4},
      {"empty box: x side raised to 0", {BIG, BIG, BIG}, {-BIG, -BIG, -BIG}, {0, 0, 0}, 0.0},
      {"a NaN side is ignored", {0, NaN, 0}, {1, 1, 3}, {0.5, NaN, 1.5}, 0.5 * 1.0001 * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SizeField f = support::constant_size_field(c.lo, c.hi, 1.0);
    for (int k = 0; k < 3; ++k) {
      if (std::isnan(c.centre[k]))
        EXPECT_TRUE(std::isnan(f.root_centre()[k]));
      else
        EXPECT_EQ(f.root_centre()[k], c.centre[k]);
    }
    EXPECT_EQ(f.root_half_width(), c.half_width);
  }
}

TEST(SizeField, LeafRootAnswersEveryPointWithItsSizeAboveTheFloor) {
  struct Case {
    double leaf, min_size, size_at;
  };
  const Case cases[] = {
      {0.3, 0.1, 0.3}, {0.05, 0.1, 0.1}, {0.1, 0.1, 0.1}, {NaN, 0.1, 0.1}, {0.3, NaN, 0.3}, {INF, 0.1, INF},
  };
  const Vec3 points[] = {{0.5, 0.5, 0.5}, {-1e300, 7, 1e300}, {NaN, NaN, NaN}, {INF, -INF, 0}};
  for (const Case& c : cases) {
    const SizeField f = support::constant_size_field({0, 0, 0}, {1, 1, 1}, c.leaf, c.min_size);
    for (const Vec3& p : points) {
      EXPECT_EQ(f.size_at(p), c.size_at) << c.leaf << " " << c.min_size;
      // The leaf-value query ignores the floor.
      const double leaf = f.leaf_size_at(p);
      EXPECT_TRUE(leaf == c.leaf || (std::isnan(leaf) && std::isnan(c.leaf)));
    }
  }
}

TEST(SizeField, PointsGoToTheirCell) {
  const SizeField f = two_level_field();
  const double c1 = 1.0 - 1.0001 / 2;  // centre of octant 0 on every axis, as the descent computes it
  struct Case {
    const char* what;
    Vec3 p;
    double size;
  };
  const Case cases[] = {
      {"inside octant 3", {1.5, 1.5, 0.5}, 4},
      {"inside octant 5", {1.5, 0.5, 1.5}, 6},
      {"on the root's centre: upper on every axis", {1, 1, 1}, 8},
      {"on the x mid-plane: upper x", {1, 0.5, 0.5}, 2},
      {"on the y and z mid-planes", {0.5, 1, 1}, 7},
      {"just below the x mid-plane", {std::nextafter(1.0, 0.0), 1.5, 1.5}, 7},
      {"deep cell 0", {0.1, 0.1, 0.1}, 11},
      {"on octant 0's centre: its upper cell", {c1, c1, c1}, 18},
      {"on octant 0's x mid-plane", {c1, 0.1, 0.1}, 12},
      {"just below octant 0's x mid-plane", {std::nextafter(c1, 0.0), 0.1, c1}, 15},
      {"outside, below the box", {-5, -5, -5}, 11},
      {"outside, above the box", {1e300, 1e300, 1e300}, 8},
      {"infinite coordinates", {INF, -INF, INF}, 6},
      {"outside on one axis only", {-1e300, 1.5, 0.5}, 3},
      {"NaN x takes the lower half", {NaN, 1.5, 1.5}, 7},
      {"NaN everywhere: lowest cell", {NaN, NaN, NaN}, 11},
      {"NaN y inside octant 0", {c1, NaN, c1}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(f.size_at(c.p), c.size);
    EXPECT_EQ(f.leaf_size_at(c.p), c.size);
  }
}

TEST(SizeField, FloorAppliesToSizeAtOnly) {
  const SizeField f = two_level_field(5.0);
  EXPECT_EQ(f.size_at({0.1, 0.1, 0.1}), 11);
  EXPECT_EQ(f.size_at({1.5, 0.5, 0.5}), 5);  // leaf 2
  EXPECT_EQ(f.leaf_size_at({1.5, 0.5, 0.5}), 2);
  const SizeField nan_leaf = support::size_field_from_preorder({SPLIT, 1, 2, 3, 4, NaN, 6, 7, 8}, {0, 0, 0},
                                                               {1, 1, 1}, 0.25);
  EXPECT_EQ(nan_leaf.size_at({0.1, 0.1, 0.9}), 0.25);
  EXPECT_TRUE(std::isnan(nan_leaf.leaf_size_at({0.1, 0.1, 0.9})));
}

TEST(SizeField, MalformedTreesAreInternalErrors) {
  const Vec3 lo{0, 0, 0}, hi{1, 1, 1};
  auto leaves = [](std::size_t n) { return std::vector<SizeNode>(n, SizeNode{1.0, NONE}); };
  std::vector<std::vector<SizeNode>> bad;
  bad.push_back({});                         // no root
  bad.push_back(leaves(8));                  // nodes without a parent
  auto self = leaves(9);                     // children starting at the node itself
  self[0].children = 0;
  bad.push_back(self);
  auto short_block = leaves(8);              // children past the end
  short_block[0].children = 1;
  bad.push_back(short_block);
  auto shared = leaves(17);                  // two parents for nodes 2..8
  shared[0].children = 1;
  shared[1].children = 2;
  bad.push_back(shared);
  auto backwards = leaves(17);               // a child pointing back to its parent's block
  backwards[0].children = 1;
  backwards[9].children = 1;
  bad.push_back(backwards);
  for (auto& nodes : bad) EXPECT_THROW((void)SizeField(std::move(nodes), lo, hi, 0.0), quellon::InternalError);
}

TEST(SizeFieldSupport, PreorderListsMustCloseTheTree) {
  EXPECT_THROW(support::size_field_from_preorder({SPLIT, 1, 2, 3}, {0, 0, 0}, {1, 1, 1}), std::invalid_argument);
  EXPECT_THROW(support::size_field_from_preorder({1, 2}, {0, 0, 0}, {1, 1, 1}), std::invalid_argument);
  EXPECT_THROW(support::size_field_from_preorder({}, {0, 0, 0}, {1, 1, 1}), std::invalid_argument);
}

// The graded test field: the leaf that holds a point is no wider than its size unless it
// sits at the depth limit, and its size is the point-source size at its centre.
TEST(SizeFieldSupport, GradedFieldFollowsTheSplittingRule) {
  const Vec3 lo{0, 0, 0}, hi{4, 2, 1}, source{0.5, 0.25, 0.75};
  const double h0 = 0.05, g = 0.5;
  for (int max_depth : {2, 6}) {
    const SizeField f = support::graded_size_field(lo, hi, source, h0, g, max_depth, 0.01);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < 2000; ++i) {
      const Vec3 p{4 * u(rng), 2 * u(rng), u(rng)};
      const support::SizeCell cell = support::leaf_cell_at(f, p);
      const double h = h0 + g * vec3::norm(vec3::sub(cell.centre, source));
      EXPECT_EQ(f.leaf_size_at(p), h);
      EXPECT_EQ(f.size_at(p), std::max(h, 0.01));
      EXPECT_LE(cell.depth, max_depth);
      if (cell.depth < max_depth) {
        EXPECT_LE(2 * cell.half_width, h);
      }
    }
  }
  // Two levels: with these sizes every cell of the first level splits too.
  const SizeField two = support::graded_size_field(lo, hi, source, h0, g);
  EXPECT_EQ(two.node_count(), 1u + 8 + 8 * 8);
}

// A random tree for the linear scan: every leaf with its cell as per-axis bounds
// [lo, hi) (the split planes of its ancestors: lo from those whose upper half it lies in,
// hi from the others; -inf and +inf where there is none).
struct RandomTree {
  std::vector<SizeNode> nodes;
  struct Leaf {
    Vec3 lo, hi;
    double size;
  };
  std::vector<Leaf> leaves;
  int depth = 0;
};

// Splits every cell that holds one of the spine points down to depth 18, and every
// other cell with probability 0.1 (a finite tree: fewer than one split child per cell
// on average). Centres are c +- s/2, as the descent computes them.
RandomTree random_tree(const Vec3& box_lo, const Vec3& box_hi, std::mt19937_64& rng) {
  const SizeField shape({SizeNode{}}, box_lo, box_hi, 0.0);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Vec3> spines(3);
  for (Vec3& p : spines)
    for (int a = 0; a < 3; ++a) p[a] = box_lo[a] + u(rng) * (box_hi[a] - box_lo[a]);
  struct Open {
    support::SizeCell cell;
    Vec3 lo, hi;
  };
  RandomTree t;
  t.nodes.resize(1);
  std::vector<Open> open{{support::root_cell(shape), {-INF, -INF, -INF}, {INF, INF, INF}}};
  while (!open.empty()) {
    const Open o = open.back();
    open.pop_back();
    const support::SizeCell& cell = o.cell;
    t.depth = std::max(t.depth, cell.depth);
    bool split = cell.depth < 18 && u(rng) < 0.1;
    for (const Vec3& p : spines) {
      bool inside = cell.depth < 18;
      for (int a = 0; a < 3; ++a) inside = inside && p[a] >= o.lo[a] && p[a] < o.hi[a];
      split = split || inside;
    }
    if (!split) {
      t.nodes[cell.node].size = u(rng);
      t.leaves.push_back({o.lo, o.hi, t.nodes[cell.node].size});
      continue;
    }
    const auto first = static_cast<Index>(t.nodes.size());
    t.nodes[cell.node].children = first;
    t.nodes.resize(t.nodes.size() + 8);
    for (const support::SizeCell& child : support::child_cells(cell, first)) {
      Open c{child, o.lo, o.hi};
      for (int a = 0; a < 3; ++a) {
        if ((child.node - first) >> a & 1)
          c.lo[a] = std::max(c.lo[a], cell.centre[a]);
        else
          c.hi[a] = std::min(c.hi[a], cell.centre[a]);
      }
      open.push_back(c);
    }
  }
  return t;
}

// The size of the one leaf whose cell holds p, by scanning all leaves; a NaN coordinate
// takes the lower half at every split, as -inf does. Fails when no leaf or two hold p.
double linear_scan(const RandomTree& t, Vec3 p) {
  for (double& x : p)
    if (std::isnan(x)) x = -INF;
  const RandomTree::Leaf* found = nullptr;
  // +inf as an upper bound means none: the last cell on an axis holds +inf itself.
  auto holds = [&p](const RandomTree::Leaf& l, int a) { return p[a] >= l.lo[a] && (p[a] < l.hi[a] || l.hi[a] == INF); };
  for (const RandomTree::Leaf& l : t.leaves) {
    if (holds(l, 0) && holds(l, 1) && holds(l, 2)) {
      EXPECT_EQ(found, nullptr) << "two leaves hold the point";
      found = &l;
    }
  }
  EXPECT_NE(found, nullptr) << "no leaf holds the point";
  return found ? found->size : NaN;
}

TEST(SizeField, RandomTreesAgreeWithLinearScan) {
  struct Box {
    const char* what;
    Vec3 lo, hi;
  };
  // Far from the origin, the deep cells' centres round (1e9: a depth-18 half-width is
  // 16 units in the last place; 1e12: below one), and the answer must still be a
  // partition of space.
  const Box boxes[] = {
      {"unit cube", {0, 0, 0}, {1, 1, 1}},
      {"slab", {-3, 2, 0.5}, {5, 2.5, 0.5}},
      {"far from the origin", {1e9, -1e9, 1e9}, {1e9 + 1, -1e9 + 2, 1e9 + 0.5}},
      {"rounded centres", {1e12, 1e12, -1e12}, {1e12 + 1, 1e12 + 1, -1e12 + 1}},
      {"tiny", {1e-9, 2e-9, 0}, {1.5e-9, 2.1e-9, 1e-10}},
  };
  const int points_per_box = 20000;
  std::mt19937_64 rng(61);
  std::uniform_real_distribution<double> u(0, 1);
  for (const Box& box : boxes) {
    SCOPED_TRACE(box.what);
    const RandomTree t = random_tree(box.lo, box.hi, rng);
    EXPECT_EQ(t.depth, 18);
    const SizeField f(t.nodes, box.lo, box.hi, 0.0);
    std::uniform_int_distribution<std::size_t> pick(0, t.leaves.size() - 1);
    int mismatches = 0;
    for (int i = 0; i < points_per_box; ++i) {
      Vec3 p;
      for (int a = 0; a < 3; ++a) p[a] = box.lo[a] + (1.2 * u(rng) - 0.1) * (box.hi[a] - box.lo[a]);
      const int kind = i % 8;
      if (kind == 1 || kind == 2) {
        // On the split planes bounding a random leaf: its own lower bounds (inside) or
        // its upper bounds (the neighbour's cell).
        const RandomTree::Leaf& l = t.leaves[pick(rng)];
        for (int a = 0; a < 3; ++a) {
          const double b = kind == 1 ? l.lo[a] : l.hi[a];
          if (std::isfinite(b) && u(rng) < 0.7) p[a] = b;
        }
      } else if (kind == 3) {
        // Inside a random leaf: deep cells get their share of points.
        const RandomTree::Leaf& l = t.leaves[pick(rng)];
        for (int a = 0; a < 3; ++a)
          if (std::isfinite(l.lo[a]) && std::isfinite(l.hi[a])) p[a] = l.lo[a] + u(rng) * (l.hi[a] - l.lo[a]);
      } else if (kind == 5) {
        // A few units in the last place off a random leaf's split planes, either side:
        // where a cell computed from the point's coordinates alone could be wrong.
        const RandomTree::Leaf& l = t.leaves[pick(rng)];
        for (int a = 0; a < 3; ++a) {
          double b = u(rng) < 0.5 ? l.lo[a] : l.hi[a];
          if (!std::isfinite(b)) continue;
          const double toward = u(rng) < 0.5 ? -INF : INF;
          for (int steps = 1 + static_cast<int>(u(rng) * 6); steps > 0; --steps) b = std::nextafter(b, toward);
          p[a] = b;
        }
      } else if (kind == 4) {
        const double special[] = {NaN, INF, -INF, 1e300, -1e300};
        p[i / 8 % 3] = special[i / 24 % 5];
      }
      const double expected = linear_scan(t, p);
      if (f.leaf_size_at(p) != expected && ++mismatches <= 5)
        ADD_FAILURE() << "point " << p[0] << " " << p[1] << " " << p[2];
    }
    EXPECT_EQ(mismatches, 0);
  }
}

}  // namespace
