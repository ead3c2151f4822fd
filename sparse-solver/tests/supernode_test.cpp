#include <gtest/gtest.h>

#include "sparse-solver/ordering/postorder.hpp"
#include "sparse-solver/symbolic/column_counts.hpp"
#include "sparse-solver/symbolic/race.hpp"
#include "sparse-solver/symbolic/supernode.hpp"
#include "sparse-solver/tests/symbolic_fixtures.hpp"

namespace kestrix {
namespace {

using testing::identity;
using U = std::vector<std::uint64_t>;

struct Shape {
  std::uint64_t first_col, ncols, nrows;
  U children;
  bool operator==(const Shape&) const = default;
};

std::vector<Shape> shapes(const std::vector<Supernode>& list) {
  std::vector<Shape> out;
  for (const auto& s : list) out.push_back({s.first_col, s.ncols, s.nrows, s.children});
  return out;
}

// Tree and counts of a pattern under the identity, then the supernodes with the
// default settings and the resolved mode.
std::vector<Supernode> supernodes_of(const SymmetricPattern& p, const SupernodeSettings& settings = {}) {
  const column_counts::EtreeAndCounts tc = column_counts::etree_and_counts(p, identity(p.n));
  const AmalgamationMode mode = supernode::resolve_amalgamation_mode(settings, tc.etree);
  return supernode::amalgamate(supernode::fundamental_supernodes(tc.etree, tc.col_counts),
                               tc.col_counts, p.n, settings, mode);
}

EliminationTree parent_tree(U parent) {
  EliminationTree t;
  t.n = parent.size();
  t.parent = std::move(parent);
  return t;
}

TEST(Supernode, SimplePatterns) {
  EXPECT_TRUE(supernodes_of(testing::lower_from_edges(0, {})).empty());
  EXPECT_EQ(shapes(supernodes_of(testing::dense(9))), (std::vector<Shape>{{0, 9, 9, {}}}));
  // Diagonal: n single-column roots; Auto resolves to Adjacency without inner nodes.
  const SymmetricPattern diag = testing::lower_from_edges(3, {});
  EXPECT_EQ(shapes(supernodes_of(diag)),
            (std::vector<Shape>{{0, 1, 1, {}}, {1, 1, 1, {}}, {2, 1, 1, {}}}));
  EXPECT_EQ(supernode::resolve_amalgamation_mode({}, parent_tree({NONE, NONE})), AmalgamationMode::Adjacency);
}

TEST(Supernode, TridiagonalFortyGivesThreeSupernodes) {
  const SymmetricPattern p = testing::tridiagonal(40);
  const column_counts::EtreeAndCounts tc = column_counts::etree_and_counts(p, identity(40));
  const FundamentalSupernodes f = supernode::fundamental_supernodes(tc.etree, tc.col_counts);
  ASSERT_EQ(f.count(), 39u);
  EXPECT_EQ(f.starts.back(), 38u);
  EXPECT_EQ(f.sizes.back(), 2u);
  EXPECT_EQ(supernode::resolve_amalgamation_mode({}, tc.etree), AmalgamationMode::Adjacency);
  EXPECT_EQ(shapes(supernodes_of(p)),
            (std::vector<Shape>{{0, 16, 17, {}}, {16, 16, 17, {0}}, {32, 8, 8, {1}}}));
}

TEST(Supernode, TwoChildrenStartANewSupernode) {
  // Column 2 has children 0 and 1; its count equals theirs minus one, yet it opens
  // its own supernode.
  const EliminationTree t = parent_tree({2, 2, NONE});
  const FundamentalSupernodes f = supernode::fundamental_supernodes(t, U{2, 2, 1});
  EXPECT_EQ(f.starts, (U{0, 1, 2}));
  EXPECT_EQ(f.parent, (U{2, 2, NONE}));
  EXPECT_EQ(supernode::resolve_amalgamation_mode({}, t), AmalgamationMode::Renumber);
}

TEST(Supernode, RootCapLimitsMergesIntoRootFromOneThousandTwentyFourColumns) {
  // A chain's supernodes merge upward; with n >= 1024 the root never grows past
  // min(2048, 0.05 n) columns. Small width large enough that only the cap stops merges.
  SupernodeSettings s;
  s.small_width = 1u << 20;
  for (const std::uint64_t n : {1000u, 1100u}) {
    const std::vector<Supernode> list = supernodes_of(testing::tridiagonal(n), s);
    const std::uint64_t root_cols = list.back().ncols;
    if (n < 1024) {
      EXPECT_EQ(list.size(), 1u) << n;
    } else {
      EXPECT_LE(root_cols, n / 20) << n;
      EXPECT_GT(list.size(), 1u) << n;
    }
  }
}

TEST(Supernode, RelaxedMergeAcceptsBoundedZeros) {
  // Parent column 3 (count 1) with children 0..2 of count 3 each would add zeros.
  // Chain 0 -> 1 -> 2 -> 3 with counts 4, 3, 3, 1 (not exactly nested at 2 -> 3).
  const EliminationTree t = parent_tree({1, 2, 3, NONE});
  const U counts = {4, 3, 3, 1};
  SupernodeSettings strict;
  strict.small_width = 1;  // no basic merges except exact nests
  const FundamentalSupernodes f = supernode::fundamental_supernodes(t, counts);
  ASSERT_EQ(f.starts, (U{0, 2, 3}));
  EXPECT_EQ(supernode::amalgamate(f, counts, 4, strict, AmalgamationMode::Adjacency).size(), 3u);
  SupernodeSettings relaxed = strict;
  relaxed.relax_min_n = 0;
  relaxed.relaxed = RelaxedAmalgamation{8, 1};
  const auto merged = supernode::amalgamate(f, counts, 4, relaxed, AmalgamationMode::Adjacency);
  EXPECT_EQ(shapes(merged), (std::vector<Shape>{{0, 4, 4, {}}}));
}

TEST(Supernode, MergeableMaskFlagsSmallChildren) {
  // Root 4 with a 3-column chain child {0,1,2} and a single child 3; the chain is not
  // exactly nested in the root, so only a large small_width flags it.
  const EliminationTree t = parent_tree({1, 2, 4, 4, NONE});
  const U counts = {5, 4, 3, 2, 1};
  const FundamentalSupernodes f = supernode::fundamental_supernodes(t, counts);
  EXPECT_EQ(f.starts, (U{0, 3, 4}));
  EXPECT_EQ(supernode::mergeable_mask(f, counts, 2), (std::vector<std::uint8_t>{0, 0, 0, 1, 0}));
  EXPECT_EQ(supernode::mergeable_mask(f, counts, 16), (std::vector<std::uint8_t>{1, 1, 1, 1, 0}));
}

TEST(Supernode, ParentsFromChildren) {
  // 0, 1 -> 2 -> 4 <- 3.
  std::vector<Supernode> list(5);
  list[2].children = {0, 1};
  list[4].children = {2, 3};
  const std::vector<std::uint8_t> all(5, 1);
  const supernode::SelectedParents every = supernode::parents_from_children(list, all);
  EXPECT_EQ(every.parent, (U{2, 2, 4, 4, NONE}));
  EXPECT_EQ(every.supernode, (U{0, 1, 2, 3, 4}));
  // Without 2, its children report the grandparent's position among the flagged.
  const std::vector<std::uint8_t> no_two = {1, 1, 0, 1, 1};
  const supernode::SelectedParents some = supernode::parents_from_children(list, no_two);
  EXPECT_EQ(some.parent, (U{3, 3, 3, NONE}));
  EXPECT_EQ(some.supernode, (U{0, 1, 3, 4}));
  list[4].children.push_back(9);
  EXPECT_THROW(supernode::parents_from_children(list, all), quellon::InternalError);
}

// Supernodes of random patterns after the size-ordered postorder partition the
// columns, list children before parents, and each front holds at least its counts.
TEST(Supernode, RandomPatternsGiveConsistentAssemblyTrees) {
  std::mt19937_64 rng(17);
  for (int trial = 0; trial < 60; ++trial) {
    const std::uint64_t n = 1 + rng() % 60;
    const SymmetricPattern p = testing::symmetric(testing::random_stored(rng, n, 0.08));
    column_counts::EtreeAndCounts tc = column_counts::etree_and_counts(p, identity(n));
    const U post = postorder::size_ordered_postorder(tc.etree);
    const EliminationTree t = race::relabel_tree(tc.etree, post, postorder::inverse(post));
    const U counts = postorder::gather(tc.col_counts, post);
    for (const auto mode : {AmalgamationMode::Adjacency, AmalgamationMode::Renumber}) {
      const std::vector<Supernode> list =
          supernode::amalgamate(supernode::fundamental_supernodes(t, counts), counts, n, {}, mode);
      std::uint64_t next = 0;
      for (std::uint64_t s = 0; s < list.size(); ++s) {
        EXPECT_EQ(list[s].first_col, next);
        next += list[s].ncols;
        EXPECT_GE(list[s].nrows, counts[list[s].first_col]);
        for (auto c : list[s].children) EXPECT_LT(c, s);
      }
      EXPECT_EQ(next, n);
    }
  }
}

}  // namespace
}  // namespace kestrix
