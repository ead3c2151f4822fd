#include "sparse-solver/ordering-core/rcm.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "sparse-solver/tests/support/ordering_patterns.hpp"

using kestrix::testing::from_edges;
using kestrix::testing::Pattern;

namespace {

std::vector<std::int32_t> rcm_of(const Pattern& p) {
  auto r = kestrix::rcm::reverse_cuthill_mckee(p.view());
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<std::int32_t>{};
}

// Bandwidth of the pattern in the order perm.
int bandwidth(const Pattern& p, const std::vector<std::int32_t>& perm) {
  std::vector<int> pos(p.n);
  for (std::size_t k = 0; k < p.n; ++k) pos[static_cast<std::size_t>(perm[k])] = static_cast<int>(k);
  int bw = 0;
  for (std::size_t v = 0; v < p.n; ++v) {
    for (auto u : p.view().row(v)) bw = std::max(bw, std::abs(pos[v] - pos[static_cast<std::size_t>(u)]));
  }
  return bw;
}

}  // namespace

TEST(Rcm, SmallGraphs) {
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<std::pair<int, int>> edges;
    std::vector<std::int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"empty", 0, {}, {}},
      {"no edges", 4, {}, {3, 2, 1, 0}},
      {"path with 0 in the middle", 3, {{0, 1}, {0, 2}}, {2, 0, 1}},
      {"star around 0", 5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}, {4, 3, 2, 0, 1}},
      {"path 0-1-2-3", 4, {{0, 1}, {1, 2}, {2, 3}}, {3, 2, 1, 0}},
      {"two components", 4, {{0, 2}, {1, 3}}, {3, 1, 2, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(rcm_of(from_edges(c.n, c.edges)), c.expected) << c.name;
}

TEST(Rcm, SelfEntriesChangeNothing) {
  Pattern with_self;
  with_self.n = 3;
  with_self.xadj = {0, 3, 5, 7};
  with_self.adjncy = {0, 1, 2, 0, 1, 0, 2};
  EXPECT_EQ(rcm_of(with_self), (std::vector<std::int32_t>{2, 0, 1}));
}

// A one-sided edge 2 -> 0 would let the search from 1 reach 0, already numbered.
TEST(Rcm, OneSidedEdgeIsRefused) {
  Pattern p;
  p.n = 3;
  p.xadj = {0, 0, 1, 2};
  p.adjncy = {2, 0};
  auto r = kestrix::rcm::reverse_cuthill_mckee(p.view());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kestrix::OrderingError{kestrix::OrderingError::Kind::NotSymmetric});
}

TEST(Rcm, LevelStructureRestoresLevels) {
  const Pattern p = from_edges(5, {{0, 1}, {1, 2}, {1, 3}, {3, 4}});
  std::vector<std::int32_t> level(5, -1), reached;
  auto ls = kestrix::rcm::level_structure(0, p.view(), level, reached);
  EXPECT_EQ(ls.eccentricity, 3);
  EXPECT_EQ(ls.last_level, (std::vector<std::int32_t>{4}));
  EXPECT_EQ(reached, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(level, std::vector<std::int32_t>(5, -1));
}

// Hairs on a cycle of 200 vertices, attached at nearly antipodal steps (hair k at
// position 102 k mod 200) and one vertex longer each: from the end of hair k the
// farthest vertex is the end of hair k + 1, so every candidate deepens the level
// structure. The search still stops after 16 improvements.
TEST(Rcm, PseudoPeripheralSearchStopsAfterSixteenImprovements) {
  const int m = 100, hairs = 20;
  std::vector<std::pair<int, int>> edges;
  for (int c = 0; c < 2 * m; ++c) edges.emplace_back(c, (c + 1) % (2 * m));
  int next = 2 * m;
  std::vector<int> end(hairs);
  for (int k = 0; k < hairs; ++k) {
    int prev = (k * (m + 2)) % (2 * m);
    for (int h = 0; h < 3 + k; ++h) {
      edges.emplace_back(prev, next);
      prev = next++;
    }
    end[static_cast<std::size_t>(k)] = prev;
  }
  const Pattern p = from_edges(static_cast<std::size_t>(next), edges);
  std::vector<std::int32_t> degree(p.n), level(p.n, -1), reached;
  for (std::size_t v = 0; v < p.n; ++v) degree[v] = static_cast<std::int32_t>(p.view().row(v).size());
  const auto root = kestrix::rcm::pseudo_peripheral_root(end[0], p.view(), degree, level, reached);
  EXPECT_EQ(root, end[16]);
  // A 17th improvement was there to be had.
  const auto at16 = kestrix::rcm::level_structure(end[16], p.view(), level, reached);
  const auto at17 = kestrix::rcm::level_structure(end[17], p.view(), level, reached);
  EXPECT_EQ(at16.last_level, (std::vector<std::int32_t>{end[17]}));
  EXPECT_GT(at17.eccentricity, at16.eccentricity);
}

// A comb (spine with teeth of growing length) and a grid: every vertex is placed
// once and the bandwidth is that of a level structure.
TEST(Rcm, PermutationAndBandwidthOnLargerGraphs) {
  std::vector<std::pair<int, int>> edges;
  const int teeth = 20;
  int next = teeth;
  for (int t = 0; t + 1 < teeth; ++t) edges.emplace_back(t, t + 1);
  for (int t = 0; t < teeth; ++t) {
    int prev = t;
    for (int k = 0; k < 3 * t; ++k) {
      edges.emplace_back(prev, next);
      prev = next++;
    }
  }
  const Pattern comb = from_edges(static_cast<std::size_t>(next), edges);
  auto perm = rcm_of(comb);
  std::vector<int> seen(comb.n, 0);
  for (auto v : perm) ++seen[static_cast<std::size_t>(v)];
  EXPECT_EQ(seen, std::vector<int>(comb.n, 1));

  const Pattern grid = kestrix::testing::grid2d(30, 12);
  EXPECT_LE(bandwidth(grid, rcm_of(grid)), 13);
}
