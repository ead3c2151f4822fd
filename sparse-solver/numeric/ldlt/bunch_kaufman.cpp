/*
 * Eliminates one block of columns of a symmetric panel in place, then solves the rows under it.
 * `factor_block` drives both halves: per step it measures the column, chooses a 1x1 or 2x2 pivot,
 * interchanges, and updates the rest of the block at once, while row swaps in finished columns
 * wait until the block is done. The halves are linked by `swaps`, `l_block` and the pivot record:
 * elimination writes each multiplier in the row order of its own step, and `solve_rows_below`
 * replays the steps from them, so they must stay unchanged until the rows are solved. Panel
 * columns from `kend` on are not touched here.
 */
#include "sparse-solver/numeric/ldlt/bunch_kaufman.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "sparse-solver/dense/blas.hpp"
#include "sparse-solver/dense/lower_product.hpp"
#include "sparse-solver/dense/vector_ops.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix::bunch_kaufman {
namespace {

// Relative bound for a 2x2 determinant: it counts as zero up to this fraction of the squared
// largest entry of the pivot block.
constexpr double kDetTolerance = 1e-14;
// Smallest diagonal shift of a weak 2x2 pivot, relative to the block's largest entry; `delta`
// takes over when it is larger.
constexpr double kShiftFactor = 1e-7;

// The larger of two magnitudes; a NaN operand is ignored.
double max_ignoring_nan(double a, double b) {
  // `std::max` alone would give a result that depends on the operand order when one side is NaN.
  // Two NaN operands still give NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// Shifts along the real axis and keeps the imaginary part. `if constexpr` is needed because the
// complex branch would not compile for a plain `double`.
template <class T>
T add_real(const T& x, double s) {
  if constexpr (is_complex_v<T>) return {x.real() + s, x.imag()};
  else return x + s;
}

// One factor_block call: the panel, the block and its record.
template <class T>
struct Block {
  PanelView<T> a;
  std::size_t k0, kend;
  // The record and the scratch are held by reference, so a Block must not outlive the call that
  // built it.
  const PivotRecord<T>& pv;
  const BlockScratch<T>& sc;

  // Takes panel indices, not block offsets; both must lie in [k0, kend).
  T& l(std::size_t i, std::size_t j) const { return sc.l_block[(i - k0) + (j - k0) * sc.nb]; }
};

template <class T>
void check_arguments(const PanelView<T>& panel, std::size_t k0, std::size_t kend, const PivotRecord<T>& pv,
                     const BlockScratch<T>& sc) {
  QUELLON_ASSERT(k0 < kend && kend <= panel.ncols && panel.ncols <= panel.nrows,
                 "Bunch-Kaufman block: columns outside the panel");
  QUELLON_ASSERT(kend - k0 <= sc.nb && sc.l_block.size() >= sc.nb * sc.nb && sc.swaps.size() >= kend - k0,
                 "Bunch-Kaufman block: block scratch too small");
  // The elimination indexes w1 and w2 by panel column j rather than by j - k0, hence the length
  // `kend` even for a narrow block.
  QUELLON_ASSERT(sc.w1.size() >= kend && sc.w2.size() >= kend, "Bunch-Kaufman block: work vectors too short");
  QUELLON_ASSERT(pv.d_diag.size() >= panel.ncols && pv.d_sub.size() >= panel.ncols &&
                     pv.kind.size() >= panel.ncols && pv.local_perm.size() >= panel.nrows,
                 "Bunch-Kaufman block: pivot record too short");
}

// Largest magnitude among rows k+1 .. kend-1 of column k, and its row (ties keep the
// lowest); squared magnitudes in the scan, one root at the end.
template <class T>
double column_max(const Block<T>& b, std::size_t k, std::size_t& row) {
  double best = 0.0;
  // Stays k when no entry below the diagonal is greater than zero.
  row = k;
  const T* col = &b.a(0, k);
  for (std::size_t i = k + 1; i < b.kend; ++i) {
    const double v = abs2(col[i]);
    if (v > best) {
      best = v;
      row = i;
    }
  }
  return std::sqrt(best);
}

// Largest off-diagonal magnitude of row and column r inside the block, from column k on.
template <class T>
double row_column_max(const Block<T>& b, std::size_t k, std::size_t r) {
  double best = 0.0;
  // Only the lower triangle is stored, so row r is read along the panel up to the diagonal and its
  // remainder is taken from column r below it. Starting at k includes a(r, k), the entry that
  // selected r.
  for (std::size_t j = k; j < r; ++j) {
    const double v = abs2(b.a(r, j));
    if (v > best) best = v;
  }
  const T* col = &b.a(0, r);
  for (std::size_t i = r + 1; i < b.kend; ++i) {
    const double v = abs2(col[i]);
    if (v > best) best = v;
  }
  return std::sqrt(best);
}

// The interchange of step k inside the columns still being eliminated (k on). Rows p
// and q of the finished columns before k are swapped later, column by column, by
// `finish_interchanges`: the final panel is the same and the row swaps stay inside one
// column at a time instead of striding across the panel at every step.
template <class T>
void interchange(const Block<T>& b, std::size_t k, std::size_t p, std::size_t q) {
  // Only the lower triangle is swapped, in four parts: below q, between p and q (where a column
  // piece trades with a row piece), the two diagonal entries, and the columns from k to p. The
  // entry a(q, p) maps onto itself and stays.
  PanelView<T> a = b.a;
  for (std::size_t i = q + 1; i < b.kend; ++i) std::swap(a(i, p), a(i, q));
  for (std::size_t j = p + 1; j < q; ++j) std::swap(a(j, p), a(q, j));
  std::swap(a(p, p), a(q, q));
  // Runs only for a 2x2 step, where p is k + 1 and column k is still active; for a 1x1 step p
  // equals k and the loop is empty.
  for (std::size_t j = k; j < p; ++j) std::swap(a(p, j), a(q, j));
  std::swap(b.pv.local_perm[p], b.pv.local_perm[q]);
  // Only q is stored. The other row follows from the pivot kind, which is set later in the step,
  // so it can be read back only after the elimination.
  b.sc.swaps[k - b.k0] = static_cast<std::int64_t>(q);
}

// The deferred part of every interchange of the block: rows p and q of each column j
// finished before the step (earlier blocks included), in step order.
template <class T>
void finish_interchanges(const Block<T>& b) {
  struct Step {
    std::size_t k, p, q;
  };
  std::vector<Step> steps;
  for (std::size_t k = b.k0; k < b.kend; ++k) {
    const std::int64_t t = b.sc.swaps[k - b.k0];
    if (t != -1) steps.push_back({k, b.pv.kind[k] == 1 ? k + 1 : k, static_cast<std::size_t>(t)});
  }
  if (steps.empty()) return;
  // A column takes just the swaps of later steps, since `interchange` already handled columns from
  // its own k on. With a 2x2 step at k = 4 and q = 9, rows 5 and 9 are swapped here in columns 0
  // to 3; column 4 was done during the step.
  for (std::size_t j = 0; j < b.kend; ++j) {
    T* col = &b.a(0, j);
    for (const Step& s : steps)
      if (s.k > j) std::swap(col[s.p], col[s.q]);
  }
}

// 1x1 pivot at k. False for a pivot that stays exactly zero.
template <class T>
bool pivot_1x1(const Block<T>& b, std::size_t k, Perturbation pert, std::uint64_t& count) {
  T d = b.a(k, k);
  if (pert.perturb) {
    const double m = magnitude(d);
    if (m < pert.delta) {
      // Scaling lifts the magnitude to delta and keeps the sign or phase: with delta 1e-8, a pivot
      // of -1e-12 becomes -1e-8. An exact zero has no direction and becomes +delta.
      d = is_zero(d) ? T(pert.delta) : d * (pert.delta / m);
      b.a(k, k) = d;
      ++count;
    }
  }
  // A zero pivot is refused whenever no positive perturbation replaced it: with a
  // fixed perturbation of 0 it would otherwise enter the factor as an infinite inverse.
  if (is_zero(d)) return false;
  b.pv.d_diag[k] = d;
  const T inv = reciprocal(d);
  T* colk = &b.a(0, k);
  // Column k must stay unscaled during this loop, because the update subtracts l times the
  // original column, which is L D L^T with D still inside. Each target starts at its diagonal, so
  // only the lower triangle is written.
  for (std::size_t c = k + 1; c < b.kend; ++c) {
    const T l = mul(inv, colk[c]);
    b.l(c, k) = l;
    if (!is_zero(l)) vec::sub_scaled(b.kend - c, l, colk + c, &b.a(c, c));
  }
  vec::scale(b.kend - k - 1, inv, colk + k + 1);
  return true;
}

// 2x2 pivot on (k, k+1). False for a singular block when perturbation is off.
template <class T>
bool pivot_2x2(const Block<T>& b, std::size_t k, Perturbation pert, std::uint64_t& count) {
  T d11 = b.a(k, k), d21 = b.a(k + 1, k), d22 = b.a(k + 1, k + 1);
  T det = mul(d11, d22) - mul(d21, d21);
  const double m = max_ignoring_nan(max_ignoring_nan(magnitude(d11), magnitude(d22)), magnitude(d21));
  // Multiplying by the tolerance first keeps the bound finite where m * m would overflow, for
  // example at m = 1e160.
  const double tol = m * (m * kDetTolerance);
  T det_used = det;
  if (!pert.perturb) {
    if (magnitude(det) <= tol) return false;
  } else {
    const double thr = std::max(pert.delta * pert.delta, tol);
    // Both diagonal entries are shifted and d21 is kept. For d11 = d21 = d22 = 1 and delta = 1e-8,
    // det is 0 and thr is 1e-14; s becomes 1e-7 and the new det is about 2e-7, which is used as it
    // stands. If det is still under thr, thr is added to the divisor. The pair counts as one
    // perturbation.
    if (magnitude(det) < thr) {
      const double s = std::max(pert.delta, kShiftFactor * m);
      d11 = add_real(d11, s);
      d22 = add_real(d22, s);
      det = mul(d11, d22) - mul(d21, d21);
      det_used = magnitude(det) < thr ? add_real(det, thr) : det;
      ++count;
    }
  }
  b.pv.d_diag[k] = d11;
  b.pv.d_sub[k] = d21;
  b.pv.d_diag[k + 1] = d22;
  b.pv.kind[k] = 1;
  // With no columns left in the block there is nothing to update, and no multipliers are written.
  if (k + 2 >= b.kend) return true;
  const T inv = reciprocal(det_used);
  T* c0 = &b.a(0, k);
  T* c1 = &b.a(0, k + 1);
  T* w1 = b.sc.w1.data();
  T* w2 = b.sc.w2.data();
  // Each row of the two columns is multiplied by the inverse of the pivot block, [[d22, -d21],
  // [-d21, d11]] / det. The results go to w1 and w2 because the update below still reads the
  // original columns; they are copied into the panel only afterwards.
  for (std::size_t j = k + 2; j < b.kend; ++j) {
    w1[j] = mul(inv, mul(d22, c0[j]) - mul(d21, c1[j]));
    w2[j] = mul(inv, mul(d11, c1[j]) - mul(d21, c0[j]));
    b.l(j, k) = w1[j];
    b.l(j, k + 1) = w2[j];
  }
  for (std::size_t c = k + 2; c < b.kend; ++c)
    vec::sub_scaled2(b.kend - c, w1[c], c0 + c, w2[c], c1 + c, &b.a(c, c));
  for (std::size_t j = k + 2; j < b.kend; ++j) {
    c0[j] = w1[j];
    c1[j] = w2[j];
  }
  return true;
}

}  // namespace

// Carries out the whole interchange at once: unlike `interchange`, it swaps rows p and q from
// column 0 on. It records nothing, so a caller that needs the permutation has to keep it.
template <class T>
void swap_symmetric(PanelView<T> a, std::size_t p, std::size_t q, std::size_t kend) {
  QUELLON_ASSERT(p < q && q < kend && kend <= a.ncols, "symmetric interchange outside the block");
  for (std::size_t i = q + 1; i < kend; ++i) std::swap(a(i, p), a(i, q));
  for (std::size_t j = p + 1; j < q; ++j) std::swap(a(j, p), a(q, j));
  std::swap(a(p, p), a(q, q));
  for (std::size_t j = 0; j < p; ++j) std::swap(a(p, j), a(q, j));
}

// Works through sub-blocks [b, e): columns inside are updated at once, columns from e on receive
// matrix products. S keeps each solved column before its division by D, as the updates need. Panel
// writes stay within rows [r0, r1), so calls on disjoint ranges with separate `s` can run side by
// side.
template <class T>
void solve_rows_below(PanelView<T> a, std::size_t k0, std::size_t kend, const PivotRecord<T>& pv,
                      const BlockScratch<T>& sc, std::size_t r0, std::size_t r1, std::uint64_t sub_width,
                      ScratchVector<T>& s, const std::stop_token& stop) {
  QUELLON_ASSERT(kend <= r0 && r0 <= r1 && r1 <= a.nrows, "rows below: row range outside the panel");
  const std::size_t nr = r1 - r0;
  if (nr == 0) return;
  // A width of 0 would leave b where it is and the loop would not end.
  const std::size_t sb = static_cast<std::size_t>(std::max<std::uint64_t>(sub_width, 1));
  // One column more than the width, because a sub-block grows by one when a 2x2 pivot straddles
  // its end.
  s.assign(nr * (sb + 1), T(0));
  const std::size_t ld = a.nrows;
  auto col = [&](std::size_t j) { return &a(r0, j); };
  auto scol = [&](std::size_t t) { return s.data() + t * nr; };
  auto lb = [&](std::size_t i, std::size_t j) -> const T& { return sc.l_block[(i - k0) + (j - k0) * sc.nb]; };
  // Rows below take the product of S columns [u0, u1) with the L block: columns [e, kend).
  auto pending_product = [&](std::size_t b, std::size_t u0, std::size_t u1, std::size_t e) {
    dense::gemm_nt<T>(nr, kend - e, u1 - u0, T(-1), scol(u0 - b), nr, &sc.l_block[(e - k0) + (u0 - k0) * sc.nb],
                      sc.nb, T(1), col(e), ld, stop);
  };
  std::size_t b = k0;
  while (b < kend) {
    std::size_t e = std::min(kend, b + sb);
    // With b = 0 and width 16, kind 1 at column 15 means the pivot also owns column 16, so e
    // becomes 17.
    if (b + sb < kend && pv.kind[e - 1] == 1) ++e;  // a 2x2 pivot is never split
    // First column of the sub-block whose product has not yet reached the columns from e on.
    std::size_t pending = b;
    std::size_t j = b;
    while (j < e) {
      const std::int64_t t = sc.swaps[j - k0];
      if (t != -1) {
        // A 2x2 step interchanged its second column with t, a 1x1 step its only one.
        const std::size_t from = pv.kind[j] == 1 ? j + 1 : j;
        const std::size_t tt = static_cast<std::size_t>(t);
        QUELLON_ASSERT(tt > from && tt < kend, "rows below: interchange outside the block");
        // A column from outside the sub-block must first catch up with the steps before j, and
        // `l_block` holds those multipliers in the order before this swap. With e = 16, an
        // interchange of 5 and 30 first applies S columns 0 to 4 to all columns from 16 on;
        // columns 5 to 15 follow later.
        if (tt >= e) {
          if (pending < j && e < kend) pending_product(b, pending, j, e);
          pending = j;
        }
        std::swap_ranges(col(from), col(from) + nr, col(tt));
      }
      T* xj = col(j);
      if (pv.kind[j] == 1) {
        QUELLON_ASSERT(j + 1 < e, "rows below: 2x2 pivot at the block end");
        T* xj1 = col(j + 1);
        for (std::size_t c = j + 2; c < e; ++c) vec::sub_scaled2(nr, lb(c, j), xj, lb(c, j + 1), xj1, col(c));
        const T d11 = pv.d_diag[j], d22 = pv.d_diag[j + 1], d21 = pv.d_sub[j];
        const T inv = reciprocal(mul(d11, d22) - mul(d21, d21));
        T* s0 = scol(j - b);
        T* s1 = scol(j + 1 - b);
        // Both old values are read before either is overwritten, since each result needs the two
        // of them.
        for (std::size_t i = 0; i < nr; ++i) {
          const T x0 = xj[i], x1 = xj1[i];
          s0[i] = x0;
          s1[i] = x1;
          xj[i] = mul(inv, mul(d22, x0) - mul(d21, x1));
          xj1[i] = mul(inv, mul(d11, x1) - mul(d21, x0));
        }
        j += 2;
      } else {
        for (std::size_t c = j + 1; c < e; ++c) {
          const T l = lb(c, j);
          if (!is_zero(l)) vec::sub_scaled(nr, l, xj, col(c));
        }
        // The copy into S must come before the scaling, because later products need the undivided
        // column.
        std::copy(xj, xj + nr, scol(j - b));
        vec::scale(nr, reciprocal(pv.d_diag[j]), xj);
        j += 1;
      }
    }
    if (e < kend && pending < e) pending_product(b, pending, e, e);
    b = e;
  }
}

template <class T>
Result<std::uint64_t, SolverError> factor_block(PanelView<T> a, std::size_t k0, std::size_t kend,
                                                Perturbation pert, const PivotRecord<T>& pv,
                                                const BlockScratch<T>& sc, RowsBelow rows_below,
                                                VectorPool<T>& vectors, const std::stop_token& stop) {
  check_arguments(a, k0, kend, pv, sc);
  const Block<T> blk{a, k0, kend, pv, sc};
  // -1 marks a step without interchange, as 0 is a valid row. The second column of a 2x2 pivot
  // also keeps -1, so it adds no swap of its own.
  std::fill(sc.swaps.begin(), sc.swaps.begin() + static_cast<std::ptrdiff_t>(kend - k0), std::int64_t{-1});
  std::uint64_t count = 0;
  const auto singular = [] { return quellon::fail(SolverError::numerically_rank_deficient()); };
  std::size_t k = k0;
  while (k < kend) {
    std::size_t r;
    const double lambda = column_max(blk, k, r);
    const double abs_a = magnitude(a(k, k));
    bool two_by_two = false;
    // The column is entirely zero. With perturbation on it goes on as a 1x1 pivot, where the
    // diagonal is replaced by delta.
    if (max_ignoring_nan(abs_a, lambda) == 0.0) {
      if (!pert.perturb) return singular();
    } else if (!(abs_a >= kAlpha * lambda)) {
      // The diagonal is weak against its own column, so row r decides. With diagonal 0.5 and
      // lambda 1, sigma 2 gives a bound of about 0.32 and k stays the pivot; sigma 1 gives 0.64,
      // and then a(r, r) is taken if it reaches 0.64, otherwise k and r form a 2x2 pivot.
      const double sigma = row_column_max(blk, k, r);
      if (!(abs_a >= (kAlpha * lambda) * (lambda / sigma))) {
        if (magnitude(a(r, r)) >= kAlpha * sigma) {
          if (r != k) interchange(blk, k, k, r);
        } else {
          if (r != k + 1) interchange(blk, k, k + 1, r);
          two_by_two = true;
        }
      }
    }
    if (two_by_two) {
      // A singular return leaves the panel partly eliminated, with the deferred row swaps and the
      // rows below not done.
      if (!pivot_2x2(blk, k, pert, count)) return singular();
      k += 2;
    } else {
      if (!pivot_1x1(blk, k, pert, count)) return singular();
      k += 1;
    }
  }

  finish_interchanges(blk);

  if (a.nrows > kend) {
    const std::uint64_t rows = a.nrows - kend, w = kend - k0;
    // The product is formed in 128 bits because it can exceed 64: w and rows of 2^22 each give
    // 2^66.
    const unsigned __int128 work = static_cast<unsigned __int128>(w) * rows * w;
    if (work < rows_below.parallel_work) {
      typename VectorPool<T>::Lease s(vectors);
      solve_rows_below(a, k0, kend, pv, sc, kend, a.nrows, rows_below.sub_width, *s, stop);
    } else {
      // Row chunks of the rows' own size, so that the products give the same bits on any
      // number of threads.
      const std::size_t chunk = dense::row_chunk(rows);
      // The chunk count is rounded up and the last chunk is cut at nrows: 1000 rows in chunks of
      // 256 would give four, the last of 232. Each task leases its own scratch vector, because `s`
      // is written throughout the solve.
      tbb::parallel_for(std::size_t{0}, (rows + chunk - 1) / chunk, [&](std::size_t q) {
        const std::size_t lo = kend + q * chunk, hi = std::min<std::size_t>(a.nrows, lo + chunk);
        typename VectorPool<T>::Lease s(vectors);
        solve_rows_below(a, k0, kend, pv, sc, lo, hi, rows_below.sub_width, *s, stop);
      });
    }
  }
  return count;
}

// The template bodies live in this source file, so these instantiations supply the code that the
// header's `extern template` lines refer to. A further scalar type needs entries in both places.
template Result<std::uint64_t, SolverError> factor_block<double>(PanelView<double>, std::size_t, std::size_t,
                                                                 Perturbation, const PivotRecord<double>&,
                                                                 const BlockScratch<double>&, RowsBelow,
                                                                 VectorPool<double>&, const std::stop_token&);
template void swap_symmetric<double>(PanelView<double>, std::size_t, std::size_t, std::size_t);
template void solve_rows_below<double>(PanelView<double>, std::size_t, std::size_t, const PivotRecord<double>&,
                                       const BlockScratch<double>&, std::size_t, std::size_t, std::uint64_t,
                                       ScratchVector<double>&, const std::stop_token&);
template Result<std::uint64_t, SolverError> factor_block<cplx>(PanelView<cplx>, std::size_t, std::size_t,
                                                               Perturbation, const PivotRecord<cplx>&,
                                                               const BlockScratch<cplx>&, RowsBelow,
                                                               VectorPool<cplx>&, const std::stop_token&);
template void swap_symmetric<cplx>(PanelView<cplx>, std::size_t, std::size_t, std::size_t);
template void solve_rows_below<cplx>(PanelView<cplx>, std::size_t, std::size_t, const PivotRecord<cplx>&,
                                     const BlockScratch<cplx>&, std::size_t, std::size_t, std::uint64_t,
                                     ScratchVector<cplx>&, const std::stop_token&);

}  // namespace kestrix::bunch_kaufman
