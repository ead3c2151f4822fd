/*
 * Checks elimination trees built from symmetric patterns under a column permutation, and the walks
 * derived from them. Random patterns are compared with a brute-force factor and between two input
 * forms, while small fixed shapes pin exact results. Each test builds its tree through tree_of.
 * Nodes are numbered by position after the permutation, and first_descendants needs the postorder
 * computed from the same tree.
 */
#include <gtest/gtest.h>

#include <random>

#include "sparse-solver/ordering/elimination_tree.hpp"
#include "sparse-solver/tests/symbolic_fixtures.hpp"

namespace kestrix {
namespace {

using testing::identity;
using testing::inverse;
using U = std::vector<std::uint64_t>;

// perm[k] is the original column placed at position k, and the inverse is derived here so the two
// cannot disagree.
EliminationTree tree_of(const SymmetricPattern& p, const U& perm) {
  return elimination_tree::etree(p, perm, inverse(perm));
}

TEST(EliminationTree, EqualsFirstSubdiagonalOfBruteForceFactor) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    // Sizes run from 0 to 24, so the empty pattern is also drawn.
    const std::uint64_t n = rng() % 25;
    const SymmetricPattern p = testing::symmetric(testing::random_stored(rng, n, 0.15));
    U perm = identity(n);
    std::shuffle(perm.begin(), perm.end(), rng);
    const EliminationTree t = tree_of(p, perm);
    ASSERT_EQ(t.n, n);
    ASSERT_EQ(t.parent, testing::dense_factor(p, perm).parents()) << "trial " << trial;
  }
}

TEST(EliminationTree, GraphFormMatchesPatternForm) {
  std::mt19937_64 rng(12);
  for (int trial = 0; trial < 50; ++trial) {
    const std::uint64_t n = 1 + rng() % 25;
    const SymmetricPattern p = testing::symmetric(testing::random_stored(rng, n, 0.2));
    std::vector<std::int32_t> xadj, adj;
    // The graph form takes 32-bit indices; with at most 25 columns the narrowing loses nothing.
    for (auto v : p.colptr) xadj.push_back(static_cast<std::int32_t>(v));
    for (auto v : p.rowidx) adj.push_back(static_cast<std::int32_t>(v));
    U perm = identity(n);
    std::shuffle(perm.begin(), perm.end(), rng);
    EXPECT_EQ(elimination_tree::etree(xadj, adj, perm, inverse(perm)).parent, tree_of(p, perm).parent);
  }
}

TEST(EliminationTree, ShapesOfSimplePatterns) {
  // Tridiagonal: chain j -> j + 1.
  const EliminationTree chain = tree_of(testing::tridiagonal(5), identity(5));
  EXPECT_EQ(chain.parent, (U{1, 2, 3, 4, NONE}));
  EXPECT_EQ(elimination_tree::postorder(chain), (U{0, 1, 2, 3, 4}));
  EXPECT_EQ(elimination_tree::subtree_sizes(chain), (U{1, 2, 3, 4, 5}));
  // Entries are postorder positions: leaf 0 comes first and lies in every subtree of the chain, so
  // all are 0.
  EXPECT_EQ(elimination_tree::first_descendants(chain, elimination_tree::postorder(chain)),
            (U{0, 0, 0, 0, 0}));

  // Arrow with the hub first fills to a chain; with the hub last it is a star.
  EXPECT_EQ(tree_of(testing::arrow(4), identity(4)).parent, (U{1, 2, 3, NONE}));
  // Moves original column 0, the hub, to position 3, so eliminating the others creates no fill.
  const EliminationTree star = tree_of(testing::arrow(4), U{1, 2, 3, 0});
  EXPECT_EQ(star.parent, (U{3, 3, 3, NONE}));
  const ChildLists kids = elimination_tree::children(star);
  // Children of j occupy child_ptr[j] up to child_ptr[j + 1]; only node 3 has a nonempty range, 0
  // to 3.
  EXPECT_EQ(kids.child_ptr, (U{0, 0, 0, 0, 3}));
  EXPECT_EQ(kids.children, (U{0, 1, 2}));

  // Diagonal: n roots, trivial walks.
  const EliminationTree diag = tree_of(testing::lower_from_edges(3, {}), identity(3));
  EXPECT_EQ(elimination_tree::roots(diag, 0, 3), (U{0, 1, 2}));
  EXPECT_EQ(elimination_tree::postorder(diag), (U{0, 1, 2}));
  EXPECT_EQ(elimination_tree::subtree_sizes(diag), (U{1, 1, 1}));
  EXPECT_EQ(elimination_tree::first_descendants(diag, U{0, 1, 2}), (U{0, 1, 2}));
}

TEST(EliminationTree, EmptyTree) {
  const EliminationTree t = tree_of(testing::lower_from_edges(0, {}), {});
  EXPECT_EQ(t.n, 0u);
  EXPECT_TRUE(elimination_tree::roots(t, 0, 0).empty());
  // There are n + 1 offsets, so even an empty tree keeps one 0.
  EXPECT_EQ(elimination_tree::children(t).child_ptr, U{0});
  EXPECT_TRUE(elimination_tree::postorder(t).empty());
  EXPECT_TRUE(elimination_tree::first_descendants(t, {}).empty());
  EXPECT_TRUE(elimination_tree::subtree_sizes(t).empty());
}

TEST(EliminationTree, DiagonalAndRepeatsDoNotChangeTheTree) {
  // Tridiagonal 4 stored without diagonal, with a repeated entry and in both triangles.
  const SymmetricPattern odd = testing::symmetric(
      testing::stored(4, {{1, 0}, {1, 0}, {0, 1}, {2, 1}, {3, 2}, {2, 3}}));
  EXPECT_EQ(tree_of(odd, identity(4)).parent, tree_of(testing::tridiagonal(4), identity(4)).parent);
}

TEST(EliminationTree, TwoBlocksPostorderSmallerRootFirst) {
  // Blocks {0, 2, 4} (chain 0-2-4) and {1, 3}: roots 3 and 4.
  const EliminationTree t = tree_of(testing::lower_from_edges(5, {{0, 2}, {2, 4}, {1, 3}}), identity(5));
  EXPECT_EQ(elimination_tree::roots(t, 0, 5), (U{3, 4}));
  const U post = elimination_tree::postorder(t);
  EXPECT_EQ(post, (U{1, 3, 0, 2, 4}));
  // Positions again, not node numbers: node 4's subtree starts with node 0, which sits at position
  // 2 of the postorder.
  EXPECT_EQ(elimination_tree::first_descendants(t, post), (U{2, 0, 2, 0, 2}));
}

// A chain of a million columns walks without recursion.
TEST(EliminationTree, DeepChainNeedsNoRecursion) {
  // The tree is as deep as it has columns, so a walk using one call frame per level could exhaust
  // the stack.
  const std::uint64_t n = 1'000'000;
  const EliminationTree t = tree_of(testing::tridiagonal(n), identity(n));
  const U post = elimination_tree::postorder(t);
  // Must stop the test on failure, since front() and back() are undefined on an empty vector.
  ASSERT_EQ(post.size(), n);
  EXPECT_EQ(post.front(), 0u);
  EXPECT_EQ(post.back(), n - 1);
  EXPECT_EQ(elimination_tree::subtree_sizes(t).back(), n);
}

}  // namespace
}  // namespace kestrix
