/*
 * Checks minimum-cost matching and the matrix scalings, partly against hand-worked answers and
 * partly against properties that any correct result must have. The matching tests build a Costs
 * matrix, run match(), and pass the result to check_matching, whose total is then compared with
 * exhaustive search for n up to 7 or with SciPy for larger sizes. The scaling tests build lower
 * triangles with lower() or random_symmetric(), compute factors, and mostly inspect them directly
 * or through the dense matrix from scaled_dense(). Random tests use fixed seeds, and each test
 * draws its matrices from one generator in sequence, so adding or reordering draws changes the
 * later matrices of that test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/tests/support/source_dir.hpp"
#include "sparse-solver/scaling/hungarian.hpp"
#include "sparse-solver/scaling/infnorm.hpp"
#include "sparse-solver/scaling/mc64.hpp"
#include "sparse-solver/scaling/scaling.hpp"

using kestrix::CscMatrix;
using kestrix::Scaling;
using kestrix::hungarian::MatchingResult;
using kestrix::hungarian::min_cost_matching;

namespace {

// A square cost matrix in compressed-column form.
struct Costs {
  std::size_t n = 0;
  // Starts with the leading 0, so a default-constructed Costs is already a valid matrix with n =
  // 0, and from_columns has to append just the end of each column.
  std::vector<std::size_t> offsets{0};
  std::vector<std::size_t> rows;
  std::vector<double> costs;

  MatchingResult match() const { return min_cost_matching(offsets, rows, costs, n); }
  // Cost of entry (i, j), or NaN when absent.
  double at(std::size_t i, std::size_t j) const {
    // Scans column j linearly and needs no sorted rows. NaN marks an absent entry because 0 is a
    // legitimate cost; check_matching relies on this to tell a free entry from a missing one.
    for (std::size_t k = offsets[j]; k < offsets[j + 1]; ++k) {
      if (rows[k] == i) return costs[k];
    }
    return std::numeric_limits<double>::quiet_NaN();
  }
};

// Columns given as (row, cost) lists in ascending rows.
Costs from_columns(const std::vector<std::vector<std::pair<std::size_t, double>>>& cols) {
  // The matrix is square, so n comes from the number of columns, and row indices must stay below
  // it; nothing here checks that. For example, columns {(0,1), (2,4)}, {}, {(0,2), (2,1)} give
  // offsets 0, 2, 2, 4 and rows 0, 2, 0, 2, the empty column showing up as a repeated offset.
  Costs c;
  c.n = cols.size();
  for (const auto& col : cols) {
    for (auto [i, v] : col) {
      c.rows.push_back(i);
      c.costs.push_back(v);
    }
    c.offsets.push_back(c.rows.size());
  }
  return c;
}

// Random pattern with density p; `diagonal` guarantees a perfect matching. Integer
// costs make ties frequent.
Costs random_costs(std::mt19937_64& rng, std::size_t n, double p, bool diagonal, bool integer) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<std::pair<std::size_t, double>>> cols(n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      // A forced diagonal entry short-circuits the density draw, so the flag changes how many
      // random numbers are consumed as well as the pattern.
      if ((diagonal && i == j) || unit(rng) < p) {
        // Integer costs are 0, 1, 2 or 3, few enough that equal totals are common; real costs lie
        // in [0, 10). Both are nonnegative, which the tolerances of the form 1e-9 * (1 + cost) in
        // check_matching depend on.
        const double v = integer ? std::floor(unit(rng) * 4.0) : unit(rng) * 10.0;
        cols[j].push_back({i, v});
      }
    }
  }
  return from_columns(cols);
}

// Reference answer from exhaustive search. min_perfect_cost stays infinite when no perfect
// matching exists, so it is meaningful only if max_matched equals n.
struct BruteForce {
  std::size_t max_matched = 0;
  double min_perfect_cost = std::numeric_limits<double>::infinity();
};

// Every partial assignment of columns to distinct rows.
void enumerate(const Costs& c, std::size_t j, std::vector<char>& used, std::size_t matched,
               double cost, BruteForce& out) {
  // A leaf: every column has been either left out or given a row. Any leaf can raise the
  // cardinality, but the cost counts only when all columns are matched, since a partial assignment
  // would look cheaper merely for having fewer entries.
  if (j == c.n) {
    out.max_matched = std::max(out.max_matched, matched);
    if (matched == c.n) out.min_perfect_cost = std::min(out.min_perfect_cost, cost);
    return;
  }
  enumerate(c, j + 1, used, matched, cost, out);  // column j left out
  for (std::size_t k = c.offsets[j]; k < c.offsets[j + 1]; ++k) {
    const std::size_t i = c.rows[k];
    if (used[i]) continue;
    used[i] = 1;
    enumerate(c, j + 1, used, matched + 1, cost + c.costs[k], out);
    // Frees the row again so that sibling branches see the same state as this one did; used is
    // shared by the whole recursion.
    used[i] = 0;
  }
}

// The work grows faster than exponentially: a dense matrix with n = 7 already has 130922 partial
// assignments, which is why callers keep n small.
BruteForce brute_force(const Costs& c) {
  BruteForce out;
  std::vector<char> used(c.n, 0);
  enumerate(c, 0, used, 0, 0.0, out);
  return out;
}

// Checks the result's own consistency and returns the total cost of the matching:
// matched pairs are entries with distinct rows, u + v = c on them, unmatched rows and
// columns have dual 0, and with a perfect matching no reduced cost is negative.
double check_matching(const Costs& c, const MatchingResult& r) {
  EXPECT_EQ(r.row_of_column.size(), c.n);
  EXPECT_EQ(r.row_dual.size(), c.n);
  EXPECT_EQ(r.column_dual.size(), c.n);
  std::vector<char> row_used(c.n, 0);
  std::size_t matched = 0;
  double total = 0.0;
  for (std::size_t j = 0; j < c.n; ++j) {
    // A negative row index means the column is unmatched, so the sign has to be tested before the
    // conversion to size_t.
    const std::int64_t i = r.row_of_column[j];
    if (i < 0) {
      EXPECT_EQ(r.column_dual[j], 0.0) << "column " << j;
      continue;
    }
    const auto row = static_cast<std::size_t>(i);
    EXPECT_FALSE(row_used[row]) << "row " << row << " matched twice";
    row_used[row] = 1;
    ++matched;
    const double cost = c.at(row, j);
    EXPECT_FALSE(std::isnan(cost)) << "matched pair (" << row << ", " << j << ") is no entry";
    total += cost;
    EXPECT_NEAR(r.row_dual[row] + r.column_dual[j], cost, 1e-9 * (1.0 + cost));
  }
  // The reported count must agree with the pairs recounted above, not just with the expected
  // cardinality.
  EXPECT_EQ(r.matched, matched);
  for (std::size_t i = 0; i < c.n; ++i) {
    if (!row_used[i]) {
      EXPECT_EQ(r.row_dual[i], 0.0) << "row " << i;
    }
  }
  // This proves optimality without a reference answer. If u_i + v_j <= c_ij on every entry, any
  // perfect matching costs at least the sum of all duals, and the matching found costs exactly
  // that sum because its own pairs are tight. With costs {0, 1} in column 0 and {0, 5} in column
  // 1, the duals u = (0, 1), v = (0, 0) satisfy all four entries and sum to 1, the optimal cost.
  // The argument needs every row and column matched, hence the condition.
  if (matched == c.n) {
    for (std::size_t j = 0; j < c.n; ++j) {
      for (std::size_t k = c.offsets[j]; k < c.offsets[j + 1]; ++k) {
        const double reduced = c.costs[k] - r.row_dual[c.rows[k]] - r.column_dual[j];
        EXPECT_GE(reduced, -1e-9 * (1.0 + c.costs[k])) << "entry (" << c.rows[k] << ", " << j << ")";
      }
    }
  }
  return total;
}

// A lower-triangle matrix from (row, col, value) entries given column by column.
CscMatrix<double> lower(std::size_t n, const std::vector<std::tuple<std::size_t, std::size_t, double>>& entries) {
  CscMatrix<double> a;
  a.n = n;
  // Counts are stored one slot late so that the prefix sum turns them into column starts in place.
  // Entries (0,0), (1,0), (1,1) with n = 2 give counts 0, 2, 1 and then col_ptr 0, 2, 3.
  a.col_ptr.assign(n + 1, 0);
  for (auto [i, j, v] : entries) ++a.col_ptr[j + 1];
  for (std::size_t j = 0; j < n; ++j) a.col_ptr[j + 1] += a.col_ptr[j];
  // One write cursor per column, copied so that col_ptr itself stays intact. Entries keep their
  // given order inside a column, so ascending rows must come from the caller; duplicates would be
  // stored twice.
  std::vector<std::size_t> next(a.col_ptr.begin(), a.col_ptr.end() - 1);
  a.row_idx.resize(entries.size());
  a.values.resize(entries.size());
  for (auto [i, j, v] : entries) {
    a.row_idx[next[j]] = i;
    // The cursor advances here, after the row index has used the same slot.
    a.values[next[j]++] = v;
  }
  return a;
}

// Random symmetric matrix (lower triangle) with magnitudes spread over 10^±spread;
// `diagonal` stores a full diagonal.
CscMatrix<double> random_symmetric(std::mt19937_64& rng, std::size_t n, double p, double spread,
                                   bool diagonal) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::tuple<std::size_t, std::size_t, double>> e;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = j; i < n; ++i) {
      // Without the flag no diagonal entry is stored at all, whatever p is; the density applies to
      // off-diagonal positions only.
      if ((i == j && diagonal) || (i != j && unit(rng) < p)) {
        // The exponent is uniform in [-spread, spread), so spread 6 gives magnitudes from 1e-6 up
        // to nearly 1e6, evenly distributed over the decades.
        const double mag = std::pow(10.0, spread * (2.0 * unit(rng) - 1.0));
        e.emplace_back(i, j, unit(rng) < 0.5 ? -mag : mag);
      }
    }
  }
  return lower(n, e);
}

// The full symmetric matrix as a dense array, entries scaled by d_i d_j.
std::vector<std::vector<double>> scaled_dense(const CscMatrix<double>& a, const std::vector<double>& d) {
  std::vector<std::vector<double>> m(a.n, std::vector<double>(a.n, 0.0));
  for (std::size_t j = 0; j < a.n; ++j) {
    for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const std::size_t i = a.row_idx[k];
      // Magnitudes are stored, so the maximum of a row is directly its infinity norm. Writing both
      // (i, j) and (j, i) restores the upper triangle, and absent positions remain 0.
      const double v = std::abs(d[i] * a.values[k] * d[j]);
      m[i][j] = v;
      m[j][i] = v;
    }
  }
  return m;
}

std::vector<double> scale_with(const CscMatrix<double>& a, Scaling::Kind kind) {
  auto r = kestrix::scaling::compute_scaling(a, Scaling::of(kind));
  EXPECT_TRUE(r.ok());
  // On failure the empty vector keeps the caller from dereferencing an error; the EXPECT above has
  // already recorded it.
  return r.ok() ? *r : std::vector<double>{};
}

}  // namespace

// ---- Hungarian matching -------------------------------------------------------

TEST(HungarianMatching, SmallRandomMatricesMatchBruteForce) {
  struct Case {
    const char* name;
    double density;
    bool diagonal;
    bool integer;
  };
  const Case cases[] = {
      {"dense real costs", 1.0, false, false},
      {"sparse with diagonal", 0.3, true, false},
      {"sparse integer costs (ties)", 0.4, true, true},
      {"sparse, maybe structurally singular", 0.3, false, false},
      {"very sparse integer costs", 0.2, false, true},
  };
  // One generator serves all 5 * 7 * 25 = 875 matrices, so a failing trial is reproduced by
  // running the loops from the start, not by seeding for that trial alone.
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    for (std::size_t n = 1; n <= 7; ++n) {
      for (int trial = 0; trial < 25; ++trial) {
        SCOPED_TRACE(::testing::Message() << c.name << ", n = " << n << ", trial " << trial);
        const Costs m = random_costs(rng, n, c.density, c.diagonal, c.integer);
        const BruteForce want = brute_force(m);
        const MatchingResult got = m.match();
        const double total = check_matching(m, got);
        EXPECT_EQ(got.matched, want.max_matched);
        // Costs are compared only for perfect matchings; otherwise the reference cost is infinite,
        // and the cardinality is what can be compared.
        if (want.max_matched == n) {
          EXPECT_NEAR(total, want.min_perfect_cost, 1e-9);
        }
      }
    }
  }
}

TEST(HungarianMatching, SmallCases) {
  {
    SCOPED_TRACE("diagonal: every column keeps its own row, u = costs, v = 0");
    const Costs m = from_columns({{{0, 3.0}}, {{1, 0.5}}, {{2, 7.0}}});
    const MatchingResult r = m.match();
    EXPECT_EQ(r.row_of_column, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(r.row_dual, (std::vector<double>{3.0, 0.5, 7.0}));
    EXPECT_EQ(r.column_dual, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(r.matched, 3u);
  }
  {
    SCOPED_TRACE("two columns on row 0 only: the cheaper one wins");
    const Costs m = from_columns({{{0, 2.0}}, {{0, 1.0}}});
    const MatchingResult r = m.match();
    EXPECT_EQ(r.row_of_column, (std::vector<std::int64_t>{-1, 0}));
    EXPECT_EQ(r.matched, 1u);
    EXPECT_EQ(r.row_dual[1], 0.0);
    EXPECT_EQ(r.column_dual[0], 0.0);
  }
  {
    SCOPED_TRACE("two columns on row 0 only, equal costs: the later one wins");
    const Costs m = from_columns({{{0, 1.0}}, {{0, 1.0}}});
    EXPECT_EQ(m.match().row_of_column, (std::vector<std::int64_t>{-1, 0}));
  }
  {
    SCOPED_TRACE("an empty column and an empty row stay unmatched with dual 0");
    // Column 1 and row 1 hold nothing, so at most two pairs are possible. Pairing (0, 0) with (2,
    // 2) costs 1 + 1 = 2, against 4 + 2 = 6 for the crossed choice.
    const Costs m = from_columns({{{0, 1.0}, {2, 4.0}}, {}, {{0, 2.0}, {2, 1.0}}});
    const MatchingResult r = m.match();
    check_matching(m, r);
    EXPECT_EQ(r.row_of_column, (std::vector<std::int64_t>{0, -1, 2}));
    EXPECT_EQ(r.row_dual[1], 0.0);
    EXPECT_EQ(r.column_dual[1], 0.0);
  }
  {
    SCOPED_TRACE("the greedy start must be undone by an augmenting path");
    // Both columns' cheapest row is 0; the optimum pairs column 0 with row 1.
    const Costs m = from_columns({{{0, 0.0}, {1, 1.0}}, {{0, 0.0}, {1, 5.0}}});
    const MatchingResult r = m.match();
    // Keeping column 0 on row 0 would cost 0 + 5 = 5; moving it to row 1 costs 1 + 0 = 1.
    EXPECT_EQ(r.row_of_column, (std::vector<std::int64_t>{1, 0}));
    EXPECT_DOUBLE_EQ(check_matching(m, r), 1.0);
  }
  {
    SCOPED_TRACE("n = 0");
    const Costs m;
    const MatchingResult r = m.match();
    EXPECT_TRUE(r.row_of_column.empty());
    EXPECT_EQ(r.matched, 0u);
  }
}

// A dense column (more than n/10 entries once n > 50) skips the cheap start; the
// result must still be optimal on either side of that threshold.
TEST(HungarianMatching, DenseColumnsAroundTheCheapStartThreshold) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Column 0 has 6 entries and 6 > n/10 for both sizes, so it is the n > 50 condition that
  // separates them: 50 falls just below it and 51 just above.
  for (std::size_t n : {50u, 51u}) {
    std::vector<std::vector<std::pair<std::size_t, double>>> cols(n);
    for (std::size_t j = 0; j < n; ++j) {
      // Column 0 holds 6 entries, each row's cheapest; the rest is a cyclic band.
      if (j == 0) {
        for (std::size_t i = 0; i < 6; ++i) cols[0].push_back({i, 0.0});
      } else {
        // With this band there are six perfect matchings. If column 0 takes row r, columns 1 to r
        // must take row j - 1 and the later ones row j. No reference total is needed, because the
        // dual check in check_matching establishes optimality.
        for (std::size_t i : {j - 1, j}) cols[j].push_back({i, 1.0 + unit(rng)});
      }
    }
    const Costs m = from_columns(cols);
    const MatchingResult r = m.match();
    EXPECT_EQ(r.matched, n);
    check_matching(m, r);
  }
}

// Larger random sparse matrices against SciPy's minimum-weight full matching.
TEST(HungarianMatching, LargerRandomMatricesMatchScipy) {
  std::mt19937_64 rng(2024);
  std::vector<Costs> mats;
  const std::size_t sizes[] = {40, 60, 120, 300, 800, 2000};
  for (std::size_t n : sizes) {
    // Aims at about six random entries per column whatever the size, so the larger matrices stay
    // sparse.
    const double p = std::min(1.0, 6.0 / static_cast<double>(n));
    mats.push_back(random_costs(rng, n, p, true, false));
    mats.push_back(random_costs(rng, n, p, true, true));
    // No diagonal is forced here, so a perfect matching may be missing; that is the case the
    // "none" answer covers below.
    mats.push_back(random_costs(rng, n, 2.0 * p, false, false));
    // A few dense columns keep out of the cheap start.
    Costs dense = random_costs(rng, n, p, true, false);
    std::vector<std::vector<std::pair<std::size_t, double>>> cols(n);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = dense.offsets[j]; k < dense.offsets[j + 1]; ++k) {
        cols[j].push_back({dense.rows[k], dense.costs[k]});
      }
      // Replaces these columns by all even rows, about n/2 entries, with the seven costs 0 to 0.6
      // repeating to create ties. An even j still has its diagonal entry. An odd j would lose it,
      // so it is added back and the column sorted again; the diagonal therefore remains a perfect
      // matching.
      if (j % 17 == 3) {
        cols[j].clear();
        for (std::size_t i = 0; i < n; i += 2) cols[j].push_back({i, 0.1 * static_cast<double>(i % 7)});
        if (j % 2 == 1) {
          cols[j].push_back({j, 0.5});
          std::sort(cols[j].begin(), cols[j].end());
        }
      }
    }
    mats.push_back(from_columns(cols));
  }

  // The process id keeps test processes running at the same time from overwriting each other's
  // files.
  const std::string dir = "/tmp/quellon_scipy_matching_" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  {
    std::ofstream out(dir + "/in.txt");
    // 17 significant digits let a double survive the trip through text unchanged, so both solvers
    // work on identical costs. The enclosing block closes the stream, and so flushes the file,
    // before the script is started.
    out.precision(17);
    for (const Costs& m : mats) {
      out << m.n << ' ' << m.rows.size() << '\n';
      for (auto o : m.offsets) out << o << ' ';
      out << '\n';
      for (auto r : m.rows) out << r << ' ';
      out << '\n';
      for (auto c : m.costs) out << c << ' ';
      out << '\n';
    }
  }
  const std::string src = quellon::test_support::source_dir();
  const std::string cmd = std::string(QUELLON_PYTHON) + " " + src +
                          "/sparse-solver/tests/scipy_matching.py " + dir + "/in.txt " + dir + "/out.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir + "/out.txt");
  for (std::size_t t = 0; t < mats.size(); ++t) {
    SCOPED_TRACE(::testing::Message() << "matrix " << t << ", n = " << mats[t].n);
    std::string want;
    // The script's output is read as one token per matrix, in the order they were written: either
    // a total cost or "none" when there is no perfect matching.
    ASSERT_TRUE(static_cast<bool>(in >> want));
    const MatchingResult r = mats[t].match();
    const double total = check_matching(mats[t], r);
    if (want == "none") {
      EXPECT_LT(r.matched, mats[t].n);
    } else {
      EXPECT_EQ(r.matched, mats[t].n);
      const double w = std::stod(want);
      EXPECT_NEAR(total, w, 1e-9 * (1.0 + std::abs(w)));
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

// ---- MC64 symmetric scaling ---------------------------------------------------

TEST(Mc64Scaling, DiagonalMatrixScalesEveryEntryToOne) {
  const auto a = lower(3, {{0, 0, 4.0}, {1, 1, -0.01}, {2, 2, 1e6}});
  const auto d = kestrix::mc64::symmetric_scaling(a);
  ASSERT_EQ(d.size(), 3u);
  // For a diagonal matrix the factor is 1 / sqrt(|a_ii|): 4 gives 0.5, -0.01 gives 10 and 1e6
  // gives 1e-3. The tolerances shrink or grow with the expected value.
  EXPECT_NEAR(d[0], 0.5, 1e-15);
  EXPECT_NEAR(d[1], 10.0, 1e-13);
  EXPECT_NEAR(d[2], 1e-3, 1e-18);
}

TEST(Mc64Scaling, SmallCases) {
  struct Case {
    const char* name;
    CscMatrix<double> a;
    std::vector<double> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"n = 0", lower(0, {}), {}},
      {"off-diagonal pair with a stored zero", lower(2, {{0, 0, 1.0}, {1, 0, 1.0}, {1, 1, 0.0}}), {1.0, 1.0}},
      {"a column of stored zeros and an empty column",
       lower(3, {{0, 0, 9.0}, {1, 1, 0.0}}), {1.0 / 3.0, 1.0, 1.0}},
      {"structurally singular star", lower(3, {{1, 0, 4.0}, {2, 0, 9.0}}), {}},
      {"NaN entry", lower(2, {{0, 0, nan}, {1, 1, 4.0}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = kestrix::mc64::symmetric_scaling(c.a);
    ASSERT_EQ(d.size(), c.a.n);
    for (double f : d) EXPECT_TRUE(std::isfinite(f) && f > 0.0) << f;
    // The loop runs over the expected values, so a case with an empty list checks just the length
    // and that the factors are finite and positive. That is used where no particular factors are
    // demanded, as for the singular star, whose columns 1 and 2 both have row 0 as their sole
    // entry.
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(d[i], c.want[i], 1e-15) << i;
  }
}

// With a perfect matching every scaled entry is at most 1 and every row holds a 1
// (its matched entry); signs of the values do not matter.
TEST(Mc64Scaling, ScaledEntriesAreAtMostOneWithOnePerRow) {
  std::mt19937_64 rng(5);
  struct Case {
    std::size_t n;
    double p;
    double spread;
    bool diagonal;
  };
  const Case cases[] = {{5, 0.5, 2, true}, {20, 0.2, 6, true}, {60, 0.08, 12, false},
                        {200, 0.03, 8, true}, {400, 0.02, 30, false}, {30, 1.0, 4, false}};
  for (const auto& c : cases) {
    for (int trial = 0; trial < 5; ++trial) {
      SCOPED_TRACE(::testing::Message() << "n = " << c.n << ", trial " << trial);
      const auto a = random_symmetric(rng, c.n, c.p, c.spread, c.diagonal);
      // Only matrices with a perfect matching of their full symmetric pattern.
      Costs full;
      {
        std::vector<std::vector<std::pair<std::size_t, double>>> cols(c.n);
        for (std::size_t j = 0; j < c.n; ++j) {
          for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
            // Unit costs suffice, since only the cardinality of this matching is used.
            // Off-diagonal entries are mirrored into the other column, while a diagonal entry must
            // go in once.
            cols[j].push_back({a.row_idx[k], 1.0});
            if (a.row_idx[k] != j) cols[a.row_idx[k]].push_back({j, 1.0});
          }
        }
        for (auto& col : cols) std::sort(col.begin(), col.end());
        full = from_columns(cols);
      }
      // Without a perfect matching some row may have no matched entry, so a maximum of 1 in each
      // row cannot be demanded.
      if (full.match().matched < c.n) continue;
      const auto d = kestrix::mc64::symmetric_scaling(a);
      const auto m = scaled_dense(a, d);
      for (std::size_t i = 0; i < c.n; ++i) {
        const double row_max = *std::max_element(m[i].begin(), m[i].end());
        EXPECT_LE(row_max, 1.0 + 1e-10) << "row " << i;
        EXPECT_GE(row_max, 1.0 - 1e-10) << "row " << i;
      }
      CscMatrix<double> negated = a;
      for (double& v : negated.values) v = -v;
      // Exact equality is intended: factors that depend on magnitudes alone must come out bit for
      // bit the same after flipping every sign.
      EXPECT_EQ(kestrix::mc64::symmetric_scaling(negated), d);
    }
  }
}

TEST(Mc64Scaling, ExtremeMagnitudesGiveFiniteFactors) {
  // The values reach from the smallest subnormal to near the largest double. The reciprocal of
  // 5e-324 already overflows, so factors formed through such an intermediate would be infinite.
  const auto a = lower(3, {{0, 0, 1e-300}, {1, 0, 1e300}, {2, 1, 5e-324}, {2, 2, 1.7e308}});
  const auto d = kestrix::mc64::symmetric_scaling(a);
  for (double f : d) EXPECT_TRUE(std::isfinite(f) && f > 0.0) << f;
}

// ---- Infinity-norm scalings and the choice ------------------------------------

TEST(InfNormScaling, KnownFactors) {
  struct Case {
    const char* name;
    CscMatrix<double> a;
    std::vector<double> iterative;
    std::vector<double> one_pass;
  };
  // The factor is 1 / sqrt(row maximum), taken over the full symmetric row: in the second case -1
  // at (1, 0) also sets the maximum of row 0. One step already brings each nonzero row to maximum
  // 1 (16 * 0.25 * 0.25 = 1), so both kinds share their answers here.
  const Case cases[] = {
      {"4 I", lower(3, {{0, 0, 4.0}, {1, 1, 4.0}, {2, 2, 4.0}}), {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}},
      {"row maxima already 1", lower(3, {{0, 0, 0.5}, {1, 0, -1.0}, {2, 1, 1.0}, {2, 2, 0.25}}),
       {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}},
      {"empty and zero rows keep factor 1", lower(3, {{0, 0, 16.0}, {1, 1, 0.0}}), {0.25, 1.0, 1.0},
       {0.25, 1.0, 1.0}},
      {"n = 0", lower(0, {}), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scale_with(c.a, Scaling::Kind::InfNorm), c.iterative);
    EXPECT_EQ(scale_with(c.a, Scaling::Kind::OnePassInfNorm), c.one_pass);
  }
}

// One pass bounds every scaled entry by 1; ten sweeps bring every row maximum close
// to 1 even on badly scaled matrices.
TEST(InfNormScaling, RandomMatrices) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const auto a = random_symmetric(rng, 80, 0.06, 6, trial % 2 == 0);
    const auto one = kestrix::infnorm::one_pass(a);
    for (const auto& row : scaled_dense(a, one)) {
      // With factors 1 / sqrt(row maximum), |a_ij| is at most both row maxima and hence at most
      // the square root of their product, which gives the bound 1. The slack covers rounding.
      for (double v : row) EXPECT_LE(v, 1.0 + 1e-15);
    }
    const auto it = kestrix::infnorm::equilibrate(a);
    const auto m = scaled_dense(a, it);
    for (std::size_t i = 0; i < a.n; ++i) {
      const double row_max = *std::max_element(m[i].begin(), m[i].end());
      // Odd trials store no diagonal, so a row can be empty; no factor can lift its maximum from 0
      // to 1.
      if (row_max == 0.0) continue;
      EXPECT_NEAR(row_max, 1.0, 0.05) << "row " << i;
    }
  }
}

TEST(ScalingChoice, IdentityAndSignedValues) {
  std::mt19937_64 rng(9);
  const auto a = random_symmetric(rng, 30, 0.2, 3, true);
  EXPECT_EQ(scale_with(a, Scaling::Kind::Identity), std::vector<double>(30, 1.0));
  // Clears signs entry by entry, unlike the global negation in the MC64 test, so a dependence on
  // relative signs would show up too.
  CscMatrix<double> magnitudes = a;
  for (double& v : magnitudes.values) v = std::abs(v);
  for (auto kind : {Scaling::Kind::InfNorm, Scaling::Kind::OnePassInfNorm, Scaling::Kind::Mc64Symmetric}) {
    EXPECT_EQ(scale_with(a, kind), scale_with(magnitudes, kind)) << static_cast<int>(kind);
  }
}

TEST(ScalingChoice, ExternalFactors) {
  const auto a = lower(3, {{0, 0, 1.0}, {1, 1, 1.0}, {2, 2, 1.0}});
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> factors;
    const char* error;  // nullptr: accepted unchanged
  };
  // The first case shows that negative factors are accepted and returned unchanged; only zero and
  // non-finite values are refused. Lengths are tried on both sides of n, and each remaining case
  // has a single bad factor, so the index in the message is unambiguous.
  const Case cases[] = {
      {{2.0, -1.0, 0.5}, nullptr},
      {{1.0, 1.0, 1.0, 1.0}, "external scaling has length 4 but matrix has n=3"},
      {{1.0, 1.0}, "external scaling has length 2 but matrix has n=3"},
      {{1.0, 0.0, 1.0}, "external scaling factor 1 is 0 (factors must be finite and nonzero)"},
      {{1.0, 1.0, nan}, "external scaling factor 2 is NaN (factors must be finite and nonzero)"},
      {{-inf, 1.0, 1.0}, "external scaling factor 0 is -inf (factors must be finite and nonzero)"},
  };
  for (const auto& c : cases) {
    auto r = kestrix::scaling::compute_scaling(a, Scaling::external_factors(c.factors));
    if (!c.error) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.factors);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), kestrix::SolverError::invalid_input(c.error));
  }
  // For n = 0 an empty factor list has the right length and must succeed with an empty result, not
  // count as missing input.
  auto empty = kestrix::scaling::compute_scaling(lower(0, {}), Scaling::external_factors({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}
