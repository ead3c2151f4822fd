#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>

#include "common/internal_error.hpp"
#include "sparse-solver/sparse/csc.hpp"
#include "sparse-solver/sparse/symmetric_pattern.hpp"
#include "sparse-solver/tests/symbolic_fixtures.hpp"

namespace kestrix {
namespace {

using Entries = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Columns = std::vector<std::vector<std::uint64_t>>;

Columns columns_of(const SymmetricPattern& p) {
  Columns out(p.n);
  for (std::uint64_t j = 0; j < p.n; ++j)
    out[j].assign(p.rowidx.begin() + static_cast<std::ptrdiff_t>(p.colptr[j]),
                  p.rowidx.begin() + static_cast<std::ptrdiff_t>(p.colptr[j + 1]));
  return out;
}

struct PatternCase {
  const char* name;
  std::uint64_t n;
  Entries stored;  // (row, col) in storage order
  Columns expected;
};

TEST(SymmetricPattern, DocumentedCases) {
  const std::vector<PatternCase> cases = {
      {"empty", 0, {}, {}},
      {"diagonal", 3, {{0, 0}, {1, 1}, {2, 2}}, {{0}, {1}, {2}}},
      {"lower ascending", 3, {{0, 0}, {2, 0}, {1, 1}, {2, 1}, {2, 2}}, {{0, 2}, {1, 2}, {0, 1, 2}}},
      // Own rows keep their stored order after the mirrored rows: no sort on this way.
      {"lower unsorted", 3, {{2, 0}, {0, 0}, {2, 1}, {1, 1}, {2, 2}}, {{2, 0}, {2, 1}, {0, 1, 2}}},
      // The same position stored in both triangles: general way, listed twice, sorted.
      {"both triangles", 2, {{1, 0}, {0, 0}, {0, 1}, {1, 1}}, {{0, 1, 1}, {0, 0, 1}}},
      {"empty column", 3, {{0, 0}, {2, 0}, {2, 2}}, {{0, 2}, {}, {0, 2}}},
      {"upper only", 3, {{0, 0}, {0, 2}, {1, 2}}, {{0, 2}, {2}, {0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SymmetricPattern p = testing::symmetric(testing::stored(c.n, c.stored));
    EXPECT_EQ(p.n, c.n);
    ASSERT_EQ(p.colptr.size(), c.n + 1);
    EXPECT_EQ(p.colptr[0], 0u);
    EXPECT_EQ(columns_of(p), c.expected);
  }
}

// Every column of the result holds, as a multiset, the stored rows of the column and
// the mirrored off-diagonal entries of the other columns.
TEST(SymmetricPattern, MatchesMultisetReferenceOnRandomInput) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    const std::uint64_t n = rng() % 30;
    const testing::StoredPattern s = testing::random_stored(rng, n, 0.2);
    std::vector<std::map<std::uint64_t, int>> want(n);
    bool lower = true;
    for (std::uint64_t j = 0; j < n; ++j)
      for (std::uint64_t p = s.col_ptr[j]; p < s.col_ptr[j + 1]; ++p) {
        const std::uint64_t r = s.row_idx[p];
        ++want[j][r];
        if (r != j) ++want[r][j];
        lower = lower && r >= j;
      }
    const SymmetricPattern got = testing::symmetric(s);
    ASSERT_EQ(got.rowidx.size(), got.colptr[n]);
    for (std::uint64_t j = 0; j < n; ++j) {
      std::map<std::uint64_t, int> have;
      for (std::uint64_t p = got.colptr[j]; p < got.colptr[j + 1]; ++p) ++have[got.rowidx[p]];
      ASSERT_EQ(have, want[j]) << "trial " << trial << " column " << j;
      if (!lower) {
        EXPECT_TRUE(std::is_sorted(got.rowidx.begin() + static_cast<std::ptrdiff_t>(got.colptr[j]),
                                   got.rowidx.begin() + static_cast<std::ptrdiff_t>(got.colptr[j + 1])));
      }
    }
  }
}

// Long columns (12 entries and more on average) scatter through a 32-bit list on the
// lower-triangle way: the same layout, each column's mirrored rows first (ascending
// by source column, repeats kept) and then its own rows in stored order.
TEST(SymmetricPattern, LongColumnsKeepTheLayout) {
  std::mt19937_64 rng(11);
  const std::uint64_t n = 5000;
  testing::StoredPattern s;
  s.n = n;
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::size_t first = s.row_idx.size();
    if (rng() % 10 != 0) s.row_idx.push_back(j);
    for (int e = 0; e < 8 && j + 1 < n; ++e) s.row_idx.push_back(j + 1 + rng() % std::min<std::uint64_t>(n - j - 1, 300));
    std::shuffle(s.row_idx.begin() + static_cast<std::ptrdiff_t>(first), s.row_idx.end(), rng);
    s.col_ptr.push_back(s.row_idx.size());
  }
  // (column, 0 for a mirrored row and 1 for an own row, order key, row)
  std::vector<std::array<std::uint64_t, 4>> want;
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t p = s.col_ptr[j]; p < s.col_ptr[j + 1]; ++p) {
      const std::uint64_t r = s.row_idx[p];
      want.push_back({j, 1, p, r});
      if (r != j) want.push_back({r, 0, j, j});
    }
  std::sort(want.begin(), want.end());
  const SymmetricPattern got = testing::symmetric(s);
  ASSERT_GE(got.colptr[n], 12 * n);
  ASSERT_EQ(got.rowidx.size(), want.size());
  std::vector<std::uint64_t> colptr(n + 1, 0);
  for (const auto& w : want) ++colptr[w[0] + 1];
  for (std::uint64_t j = 0; j < n; ++j) colptr[j + 1] += colptr[j];
  EXPECT_EQ(got.colptr, colptr);
  for (std::size_t q = 0; q < want.size(); ++q) ASSERT_EQ(got.rowidx[q], want[q][3]) << "entry " << q;
}

// The pattern of an assembled matrix: repeated triplets are summed into one entry.
TEST(SymmetricPattern, OfAnAssembledMatrix) {
  const std::vector<std::size_t> rows = {0, 2, 2, 1, 2, 2};
  const std::vector<std::size_t> cols = {0, 0, 0, 1, 1, 2};
  const std::vector<double> values = {4, 1, 1, 4, -1, 4};
  const auto m = CscMatrix<double>::from_triplets(3, rows, cols, values);
  ASSERT_TRUE(m.ok());
  const SymmetricPattern p = csc::symmetric_pattern(m->n, m->col_ptr, m->row_idx);
  EXPECT_EQ(columns_of(p), (Columns{{0, 2}, {1, 2}, {0, 1, 2}}));
}

// The offsets alone, for analyses that never form the pattern: equal to its own on
// every kind of input, and the same inconsistencies refused.
TEST(SymmetricPattern, OffsetsAloneEqualThePatterns) {
  std::mt19937_64 rng(12);
  for (int trial = 0; trial < 200; ++trial) {
    const testing::StoredPattern s = testing::random_stored(rng, rng() % 30, trial % 2 ? 0.1 : 0.5);
    EXPECT_EQ(csc::symmetric_offsets(s.n, s.col_ptr, s.row_idx), testing::symmetric(s).colptr) << "trial " << trial;
  }
  const std::vector<std::uint64_t> rows = {0, 5};
  for (const std::vector<std::uint64_t>& col_ptr :
       {std::vector<std::uint64_t>{0, 1, 2}, {0, 2, 1}, {0, 1, 3}, {0, 1}})
    EXPECT_THROW(csc::symmetric_offsets(2, col_ptr, rows), quellon::InternalError);
}

TEST(SymmetricPattern, InconsistentInputIsAnInternalError) {
  const std::vector<std::uint64_t> rows = {0, 5};
  EXPECT_THROW(csc::symmetric_pattern(2, std::vector<std::uint64_t>{0, 1, 2}, rows),
               quellon::InternalError);  // row >= n
  EXPECT_THROW(csc::symmetric_pattern(2, std::vector<std::uint64_t>{0, 2, 1}, rows),
               quellon::InternalError);  // decreasing offsets
  EXPECT_THROW(csc::symmetric_pattern(2, std::vector<std::uint64_t>{0, 1, 3}, rows),
               quellon::InternalError);  // offsets past row_idx
  EXPECT_THROW(csc::symmetric_pattern(2, std::vector<std::uint64_t>{0, 1}, rows),
               quellon::InternalError);  // too few offsets
  EXPECT_THROW(csc::symmetric_pattern(2, std::vector<std::uint64_t>{0, 1, 3},
                                      std::vector<std::uint64_t>{0, 0, 7}),
               quellon::InternalError);  // row >= n after an entry above the diagonal
}

}  // namespace
}  // namespace kestrix
