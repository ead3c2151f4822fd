#include <gtest/gtest.h>

#include <random>

#include "sparse-solver/ordering/postorder.hpp"
#include "sparse-solver/symbolic/race.hpp"

namespace kestrix {
namespace {

using U = std::vector<std::uint64_t>;

EliminationTree tree(U parent) {
  EliminationTree t;
  t.n = parent.size();
  t.parent = std::move(parent);
  return t;
}

// A valid postorder lists every subtree as one contiguous run ending at its root.
void expect_postorder(const EliminationTree& t, const U& post) {
  ASSERT_EQ(post.size(), t.n);
  const U ipost = postorder::inverse(post);
  const U size = elimination_tree::subtree_sizes(t);
  for (std::uint64_t j = 0; j < t.n; ++j)
    if (t.has_parent(j)) {
      const std::uint64_t p = t.parent[j];
      EXPECT_LT(ipost[j], ipost[p]);
      EXPECT_GE(ipost[j] + 1 + size[p], ipost[p] + 1 + size[j]) << "subtree of " << j;
    }
}

TEST(Postorder, SizeOrderedCases) {
  struct Case {
    const char* name;
    U parent;
    U expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"chain", {1, 2, 3, NONE}, {0, 1, 2, 3}},
      // Root 9 with child subtrees of sizes 5 (root 4), 1 (5) and 3 (root 8), index order.
      {"children by size", {1, 2, 3, 4, 9, 9, 7, 8, 9, NONE}, {5, 6, 7, 8, 0, 1, 2, 3, 4, 9}},
      {"equal sizes keep index order", {3, 3, 3, NONE}, {0, 1, 2, 3}},
      // Trees of 10 nodes (root 9) and 2 nodes (root 11): the small tree comes first.
      {"forest by size",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, NONE, 11, NONE},
       {10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postorder::size_ordered_postorder(tree(c.parent)), c.expected);
  }
}

TEST(Postorder, MergeAwarePutsMarkedChildLast) {
  // Root 4 with children: 2 (subtree {0, 1, 2}, size 3) and 3 (size 1). Size order
  // visits 3 first; marking 3 moves it after its larger unmarked sibling.
  const EliminationTree t = tree({1, 2, 4, 4, NONE});
  EXPECT_EQ(postorder::size_ordered_postorder(t), (U{3, 0, 1, 2, 4}));
  const std::vector<std::uint8_t> mask = {0, 0, 0, 1, 0};
  EXPECT_EQ(postorder::merge_aware_postorder(t, mask), (U{0, 1, 2, 3, 4}));
  // Marks play no part for roots.
  const EliminationTree forest = tree({1, NONE, NONE});
  EXPECT_EQ(postorder::merge_aware_postorder(forest, std::vector<std::uint8_t>{0, 0, 1}),
            (U{2, 0, 1}));
}

TEST(Postorder, RandomForestsGiveValidPostorders) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 100; ++trial) {
    const std::uint64_t n = rng() % 60;
    U parent(n, NONE);
    std::vector<std::uint8_t> mask(n);
    for (std::uint64_t j = 0; j < n; ++j) {
      if (j + 1 < n && rng() % 5) parent[j] = j + 1 + rng() % std::min<std::uint64_t>(n - j - 1, 4);
      mask[j] = rng() % 3 == 0;
    }
    const EliminationTree t = tree(parent);
    expect_postorder(t, postorder::size_ordered_postorder(t));
    expect_postorder(t, postorder::merge_aware_postorder(t, mask));
  }
}

// Wide fan-outs take the unstable sort: still ascending by size.
TEST(Postorder, LongChildListsStaySizeOrdered) {
  U parent;
  std::mt19937_64 rng(9);
  U roots_of_children;
  for (int c = 0; c < 30; ++c) {
    const std::uint64_t len = 1 + rng() % 5;
    for (std::uint64_t k = 0; k + 1 < len; ++k) parent.push_back(parent.size() + 1);
    roots_of_children.push_back(parent.size());
    parent.push_back(0);  // patched below
  }
  const std::uint64_t root = parent.size();
  for (auto r : roots_of_children) parent[r] = root;
  parent.push_back(NONE);
  const EliminationTree t = tree(parent);
  const U post = postorder::size_ordered_postorder(t);
  expect_postorder(t, post);
  const U size = elimination_tree::subtree_sizes(t);
  U visited;
  for (auto v : post)
    if (t.has_parent(v) && t.parent[v] == root) visited.push_back(size[v]);
  EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
}

TEST(Postorder, RelabelAndGather) {
  const EliminationTree t = tree({1, 2, 4, 4, NONE});
  const U post = postorder::size_ordered_postorder(t);  // 3, 0, 1, 2, 4
  const U ipost = postorder::inverse(post);
  const EliminationTree r = race::relabel_tree(t, post, ipost);
  EXPECT_EQ(r.parent, (U{4, 2, 3, 4, NONE}));
  EXPECT_EQ(elimination_tree::postorder(r), (U{0, 1, 2, 3, 4}));
  EXPECT_EQ(postorder::gather(U{10, 11, 12, 13, 14}, post), (U{13, 10, 11, 12, 14}));
}

}  // namespace
}  // namespace kestrix
