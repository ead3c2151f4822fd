#include <gtest/gtest.h>

#include <random>

#include "common/internal_error.hpp"
#include "sparse-solver/ordering/amd.hpp"
#include "sparse-solver/ordering/postorder.hpp"
#include "sparse-solver/symbolic/column_counts.hpp"
#include "sparse-solver/tests/symbolic_fixtures.hpp"

namespace kestrix {
namespace {

using testing::identity;
using U = std::vector<std::uint64_t>;

U counts_of(const SymmetricPattern& p, U perm) {
  return column_counts::etree_and_counts(p, std::move(perm)).col_counts;
}

U reversed(std::uint64_t n) {
  U p = identity(n);
  std::reverse(p.begin(), p.end());
  return p;
}

// A list that is not a permutation would leave entries of the inverse unset and the
// counts, the renumbering and the permuted pattern silently wrong: it stops the call.
TEST(ColumnCounts, RefusesListsThatAreNotPermutations) {
  const SymmetricPattern p = testing::tridiagonal(3);
  for (const U& bad : {U{0, 0, 2}, U{0, 1}, U{0, 1, 3}, U{0, 1, 2, 3}})
    EXPECT_THROW(column_counts::etree_and_counts(p, bad), quellon::InternalError);
  for (const U& bad : {U{0, 0, 2}, U{2, 1, 1}, U{0, 1, 3}}) {
    EXPECT_THROW(postorder::inverse(bad), quellon::InternalError);
    EXPECT_THROW(amd::permute_symmetric_pattern(p, bad), quellon::InternalError);
  }
  EXPECT_EQ(counts_of(p, U{2, 1, 0}), (U{2, 2, 1}));
  EXPECT_EQ(postorder::inverse(U{2, 0, 1}), (U{1, 2, 0}));
}

// Random patterns (mixed triangles, repeats, missing diagonals) under random
// permutations against the dense symbolic factorisation.
TEST(ColumnCounts, EqualBruteForceFactor) {
  std::mt19937_64 rng(3);
  const std::vector<double> densities = {0.05, 0.15, 0.3, 0.6};
  for (int trial = 0; trial < 400; ++trial) {
    const std::uint64_t n = rng() % 28;
    const SymmetricPattern p =
        testing::symmetric(testing::random_stored(rng, n, densities[trial % densities.size()]));
    U perm = identity(n);
    std::shuffle(perm.begin(), perm.end(), rng);
    const column_counts::EtreeAndCounts got = column_counts::etree_and_counts(p, perm);
    const testing::DenseFactor ref = testing::dense_factor(p, perm);
    EXPECT_EQ(got.perm, perm);
    ASSERT_EQ(got.etree.parent, ref.parents()) << "trial " << trial;
    ASSERT_EQ(got.col_counts, ref.counts()) << "trial " << trial;
  }
}

// Sparse patterns are walked column by column in the new order, dense ones (mean
// column length 12 and more) through the columns of P A P^T built first: both against
// the dense symbolic factorisation.
TEST(ColumnCounts, BothColumnWalksEqualBruteForceFactor) {
  std::mt19937_64 rng(31);
  for (int trial = 0; trial < 60; ++trial) {
    const std::uint64_t n = 40 + rng() % 40;
    const double density = trial % 2 == 0 ? 0.03 : 0.4;
    const SymmetricPattern p = testing::symmetric(testing::random_stored(rng, n, density));
    ASSERT_TRUE(trial % 2 == 0 ? p.colptr.back() < 12 * n : p.colptr.back() >= 12 * n);
    U perm = identity(n);
    std::shuffle(perm.begin(), perm.end(), rng);
    const column_counts::EtreeAndCounts got = column_counts::etree_and_counts(p, perm);
    const testing::DenseFactor ref = testing::dense_factor(p, perm);
    ASSERT_EQ(got.etree.parent, ref.parents()) << "trial " << trial;
    ASSERT_EQ(got.col_counts, ref.counts()) << "trial " << trial;
  }
}

// A given permutation is analysed from the stored columns (any mix of triangles,
// repeats, missing diagonals) without the symmetric pattern: the tree and counts
// against the dense factor, and the whole columns kept for the finish against the
// symmetric pattern's, repeats included, split at the diagonal.
TEST(ColumnCounts, FromStoredColumnsEqualsBruteForceFactor) {
  std::mt19937_64 rng(41);
  const std::vector<double> densities = {0.05, 0.15, 0.4, 0.8};
  for (int trial = 0; trial < 300; ++trial) {
    const std::uint64_t n = rng() % 40;
    const testing::StoredPattern s = testing::random_stored(rng, n, densities[trial % densities.size()]);
    const SymmetricPattern p = testing::symmetric(s);
    U perm = identity(n);
    std::shuffle(perm.begin(), perm.end(), rng);
    const column_counts::EtreeAndCounts got = column_counts::from_stored_columns(
        n, s.col_ptr, s.row_idx, csc::symmetric_offsets(n, s.col_ptr, s.row_idx), perm);
    const testing::DenseFactor ref = testing::dense_factor(p, perm);
    EXPECT_EQ(got.perm, perm);
    ASSERT_EQ(got.etree.parent, ref.parents()) << "trial " << trial;
    ASSERT_EQ(got.col_counts, ref.counts()) << "trial " << trial;
    ASSERT_TRUE(got.lower && got.lower->whole);
    const U iperm = testing::inverse(perm);
    for (std::uint64_t k = 0; k < n; ++k) {
      U want;
      for (std::uint64_t q = p.colptr[perm[k]]; q < p.colptr[perm[k] + 1]; ++q) want.push_back(iperm[p.rowidx[q]]);
      U have(got.lower->rows.get() + got.lower->ptr[k], got.lower->rows.get() + got.lower->ptr[k + 1]);
      // Rows at or above the diagonal first.
      EXPECT_TRUE(std::is_partitioned(have.begin(), have.end(), [&](std::uint64_t r) { return r <= k; }))
          << "trial " << trial << " column " << k;
      std::sort(want.begin(), want.end());
      std::sort(have.begin(), have.end());
      ASSERT_EQ(have, want) << "trial " << trial << " column " << k;
    }
  }
}

TEST(ColumnCounts, AnalyticPatterns) {
  const std::uint64_t n = 7;
  const U twos = {2, 2, 2, 2, 2, 2, 1};
  const U full = {7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(counts_of(testing::lower_from_edges(n, {}), identity(n)), U(n, 1));
  EXPECT_EQ(counts_of(testing::tridiagonal(n), identity(n)), twos);
  EXPECT_EQ(counts_of(testing::dense(n), identity(n)), full);
  EXPECT_EQ(counts_of(testing::dense(n), reversed(n)), full);
  EXPECT_EQ(counts_of(testing::arrow(n), identity(n)), full);  // hub first
  EXPECT_EQ(counts_of(testing::arrow(n), U{1, 2, 3, 4, 5, 6, 0}), twos);  // hub last
  EXPECT_TRUE(counts_of(testing::lower_from_edges(0, {}), {}).empty());
}

// A graph whose vertex v stands for w(v) columns with identical closed patterns:
// the weighted counts per position equal the plain counts of the expanded matrix at
// the first column of each block.
TEST(ColumnCounts, WeightedFormMatchesExpandedPattern) {
  std::mt19937_64 rng(21);
  for (int trial = 0; trial < 100; ++trial) {
    const std::uint64_t nv = 1 + rng() % 12;
    U w(nv);
    for (auto& x : w) x = 1 + rng() % 3;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    std::vector<std::vector<std::int32_t>> adj(nv);
    for (std::uint64_t a = 0; a < nv; ++a)
      for (std::uint64_t b = a + 1; b < nv; ++b)
        if (rng() % 4 == 0) {
          adj[a].push_back(static_cast<std::int32_t>(b));
          adj[b].push_back(static_cast<std::int32_t>(a));
        }
    std::vector<std::int32_t> xadj{0}, adjncy;
    for (auto& l : adj) {
      adjncy.insert(adjncy.end(), l.begin(), l.end());
      xadj.push_back(static_cast<std::int32_t>(adjncy.size()));
    }
    U ord = identity(nv);
    std::shuffle(ord.begin(), ord.end(), rng);
    const U iord = testing::inverse(ord);

    // Expansion: member columns of v are off[v] .. off[v] + w(v) - 1.
    U off(nv + 1, 0);
    for (std::uint64_t v = 0; v < nv; ++v) off[v + 1] = off[v] + w[v];
    for (std::uint64_t v = 0; v < nv; ++v) {
      for (std::uint64_t a = off[v]; a < off[v + 1]; ++a)
        for (std::uint64_t b = a + 1; b < off[v + 1]; ++b) edges.emplace_back(a, b);
      for (auto u : adj[v])
        if (static_cast<std::uint64_t>(u) > v)
          for (std::uint64_t a = off[v]; a < off[v + 1]; ++a)
            for (std::uint64_t b = off[u]; b < off[u + 1]; ++b) edges.emplace_back(a, b);
    }
    U perm;
    for (auto v : ord)
      for (std::uint64_t a = off[v]; a < off[v + 1]; ++a) perm.push_back(a);
    const U plain = counts_of(testing::lower_from_edges(off[nv], edges), perm);

    const column_counts::WeightedCounts got =
        column_counts::supervariable_counts(xadj, adjncy, ord, iord, w);
    std::uint64_t col = 0;
    for (std::uint64_t k = 0; k < nv; ++k) {
      EXPECT_EQ(got.counts[k], plain[col]) << "trial " << trial << " position " << k;
      col += w[ord[k]];
    }
  }
}

TEST(ColumnCounts, WeightedSmallCases) {
  const std::vector<std::int32_t> one_x{0, 0}, one_adj{};
  EXPECT_EQ(column_counts::supervariable_counts(one_x, one_adj, U{0}, U{0}, U{4}).counts, U{4});
  // Two adjacent vertices of weights a = 3 (ordered first) and b = 2.
  const std::vector<std::int32_t> xadj{0, 1, 2}, adjncy{1, 0};
  const column_counts::WeightedCounts two =
      column_counts::supervariable_counts(xadj, adjncy, U{0, 1}, U{0, 1}, U{3, 2});
  EXPECT_EQ(two.counts, (U{5, 2}));
  EXPECT_EQ(two.etree.parent, (U{1, NONE}));
}

}  // namespace
}  // namespace kestrix
