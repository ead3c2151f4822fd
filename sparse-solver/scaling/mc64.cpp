/*
 * Turns a maximum-product matching into a minimum-cost one and its duals into one scaling factor
 * per index. log_pattern expands the lower triangle to the full pattern with logarithmic weights,
 * symmetric_scaling converts these to costs per column, and the matching returns the duals that
 * are averaged into d. Zeros are left out of the pattern, as they have no logarithm to work with.
 */
#include "sparse-solver/scaling/mc64.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "sparse-solver/ordering/sort_by_key.hpp"
#include "sparse-solver/scaling/hungarian.hpp"
#include "sparse-solver/scaling/structure_check.hpp"

namespace kestrix::mc64 {

namespace {

// exp(+-709) stays a positive finite double.
constexpr double kExponentLimit = 709.0;

struct Entry {
  std::size_t row;
  double weight;
};

// Full symmetric pattern of the nonzero values with weight ln|a| per entry.
struct WeightedPattern {
  std::vector<std::size_t> offsets;
  std::vector<Entry> entries;
};

// Counts first, then fills. Both passes must skip the same zeros, or the entries would not fit the
// offsets. An entry at (3, 1) adds one to column 1 and one to column 3; a diagonal entry counts
// once.
WeightedPattern log_pattern(const CscMatrix<double>& a) {
  const std::size_t n = a.n;
  WeightedPattern p;
  p.offsets.assign(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      if (std::abs(a.values[k]) == 0.0) continue;  // a NaN counts as nonzero
      const std::size_t i = a.row_idx[k];
      ++p.offsets[j + 1];
      if (i != j) ++p.offsets[i + 1];
    }
  }
  for (std::size_t j = 0; j < n; ++j) p.offsets[j + 1] += p.offsets[j];
  p.entries.resize(p.offsets[n]);
  std::vector<std::size_t> next(p.offsets.begin(), p.offsets.end() - 1);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const double v = std::abs(a.values[k]);
      if (v == 0.0) continue;
      const std::size_t i = a.row_idx[k];
      const double w = std::log(v);
      p.entries[next[j]++] = {i, w};
      if (i != j) p.entries[next[i]++] = {j, w};
    }
  }
  // A lower triangle with ascending rows fills every column in row order already.
  for (std::size_t j = 0; j < n; ++j) {
    std::span<Entry> col(p.entries.data() + p.offsets[j], p.offsets[j + 1] - p.offsets[j]);
    const bool sorted = std::is_sorted(col.begin(), col.end(), [](const Entry& x, const Entry& y) {
      return x.row < y.row;
    });
    // The matching expects ascending rows within each column.
    if (!sorted) detail::sort_by_key(col, [](const Entry& e) { return e.row; });
  }
  return p;
}

}  // namespace

std::vector<double> symmetric_scaling(const CscMatrix<double>& a) {
  detail::check_structure(a, "MC64 scaling");
  const std::size_t n = a.n;
  if (n == 0) return {};
  const WeightedPattern p = log_pattern(a);

  // Costs a_j - w: non-negative, 0 at every column's largest entry.
  std::vector<double> column_max(n, -std::numeric_limits<double>::infinity());
  std::vector<std::size_t> rows(p.entries.size());
  std::vector<double> costs(p.entries.size());
  for (std::size_t j = 0; j < n; ++j) {
    // A column without entries stays at minus infinity, which later marks the index as one to
    // leave at 1.
    double m = column_max[j];
    for (std::size_t k = p.offsets[j]; k < p.offsets[j + 1]; ++k) m = std::max(m, p.entries[k].weight);
    column_max[j] = m;
    for (std::size_t k = p.offsets[j]; k < p.offsets[j + 1]; ++k) {
      rows[k] = p.entries[k].row;
      // A column holding 8 and 2 gets costs 0 and ln 4, about 1.386.
      costs[k] = m - p.entries[k].weight;
    }
  }

  const hungarian::MatchingResult match = hungarian::min_cost_matching(p.offsets, rows, costs, n);
  // An index needs a partner both as a column and as a row, because its factor averages the two
  // duals; with only one of them matched it keeps 1.
  std::vector<char> row_matched(n, 0);
  for (std::int64_t r : match.row_of_column) {
    if (r >= 0) row_matched[static_cast<std::size_t>(r)] = 1;
  }

  // d_i = sqrt(exp(u_i) * exp(v_i - a_i)): the geometric mean of index i's row and
  // column factors.
  std::vector<double> d(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(column_max[i]) || match.row_of_column[i] < 0 || !row_matched[i]) continue;
    // For a 1 x 1 matrix holding 4, both duals are 0 and the column maximum is ln 4, so e is
    // -0.693 and d is 0.5; 0.5 * 4 * 0.5 gives 1.
    double e = ((match.row_dual[i] + match.column_dual[i]) - column_max[i]) * 0.5;
    if (!std::isfinite(e)) continue;
    // Without the clamp an extreme exponent would overflow or vanish in exp, and the index would
    // fall back to 1.
    e = std::clamp(e, -kExponentLimit, kExponentLimit);
    const double f = std::exp(e);
    if (std::isfinite(f) && f > 0.0) d[i] = f;
  }
  return d;
}

}  // namespace kestrix::mc64
