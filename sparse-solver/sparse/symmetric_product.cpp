/*
 * Computes y = A x in parallel with one sum per row, so no two tasks write the same y[i]. A
 * refresh lays out the strictly lower entries row by row and refills their values; apply then
 * joins that copy with the matrix's own columns, which supply the diagonal and the mirrored upper
 * part. The matrix is held by pointer, so changing its values without another refresh would mix
 * old and new values in one sum.
 */
#include "sparse-solver/sparse/symmetric_product.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

#include "common/internal_error.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix {
namespace {

// Rows (and copied entries) per task: the split depends on the matrix alone, so each
// row's sum is always one task's.
constexpr std::size_t kRowsPerTask = 2048;
constexpr std::size_t kEntriesPerTask = 1 << 16;

template <class F>
void in_chunks(std::size_t count, std::size_t chunk, F&& body) {
  // Rounds up, so the last chunk may be short: 5000 rows in chunks of 2048 give 3 tasks, the last
  // covering 4096 to 5000. A count of 0 makes one call on the empty range.
  const std::size_t tasks = (count + chunk - 1) / chunk;
  if (tasks < 2) return body(std::size_t{0}, count);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, tasks, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t t = r.begin(); t != r.end(); ++t) body(t * chunk, std::min(count, (t + 1) * chunk));
      },
      tbb::simple_partitioner());
}

}  // namespace

template <class T>
void SymmetricProduct<T>::refresh(const CscMatrix<T>& a) {
  QUELLON_ASSERT(a.n <= std::numeric_limits<std::uint32_t>::max() &&
                     a.nnz() <= std::numeric_limits<std::uint32_t>::max(),
                 "symmetric product: matrix beyond 32-bit indices");
  QUELLON_ASSERT(a.col_ptr.size() == a.n + 1 && a.values.size() == a.row_idx.size(),
                 "symmetric product: malformed matrix");
  lower = &a;
  if (a.col_ptr != col_ptr || a.row_idx != row_idx) {
    col_ptr = a.col_ptr;
    row_idx = a.row_idx;
    row_ptr.assign(a.n + 1, 0);
    // Counts go one place up, so the running sum turns row_ptr[i] into row i's start: counts 0, 1,
    // 2 for three rows give 0, 0, 1, 3. The diagonal is left out because product_rows reads it
    // from the matrix.
    for (std::size_t j = 0; j < a.n; ++j)
      for (std::size_t e = a.col_ptr[j]; e < a.col_ptr[j + 1]; ++e)
        if (a.row_idx[e] != j) ++row_ptr[a.row_idx[e] + 1];
    for (std::size_t i = 0; i < a.n; ++i) row_ptr[i + 1] += row_ptr[i];
    cols.resize(row_ptr[a.n]);
    source.resize(row_ptr[a.n]);
    std::vector<std::size_t> next(row_ptr.begin(), row_ptr.end() - 1);
    // Walking the columns in ascending order fills each row's slots with ascending columns, which
    // the summation order relies on.
    for (std::size_t j = 0; j < a.n; ++j)
      for (std::size_t e = a.col_ptr[j]; e < a.col_ptr[j + 1]; ++e) {
        const std::size_t i = a.row_idx[e];
        if (i == j) continue;
        const std::size_t q = next[i]++;
        cols[q] = static_cast<std::uint32_t>(j);
        source[q] = static_cast<std::uint32_t>(e);
      }
  }
  // Done on every refresh, since a matrix with the same pattern may carry new values.
  values.resize(source.size());
  in_chunks(source.size(), kEntriesPerTask, [&](std::size_t q0, std::size_t q1) {
    for (std::size_t q = q0; q < q1; ++q) values[q] = a.values[source[q]];
  });
}

namespace {

// Rows i0 .. i1 - 1 of y = A x, each sum in ascending column order.
template <class T>
void product_rows(const SymmetricProduct<T>& p, const T* x, T* y, std::size_t i0, std::size_t i1) {
  const CscMatrix<T>& a = *p.lower;
  for (std::size_t i = i0; i < i1; ++i) {
    T s{};
    for (std::size_t q = p.row_ptr[i]; q < p.row_ptr[i + 1]; ++q) s += mul(p.values[q], x[p.cols[q]]);
    // Column i of the lower triangle stands in for row i from the diagonal on, as a(i, r) = a(r,
    // i); the loop before it covered the columns below i.
    for (std::size_t e = a.col_ptr[i]; e < a.col_ptr[i + 1]; ++e) s += mul(a.values[e], x[a.row_idx[e]]);
    y[i] = s;
  }
}

// The same for two vectors, the matrix read once. Entries are read through their
// reference: a local copy of a complex value costs two 8-byte stores and a 16-byte
// reload that the processor cannot forward.
template <class T>
void product_rows(const SymmetricProduct<T>& p, const T* x0, const T* x1, T* y0, T* y1, std::size_t i0,
                  std::size_t i1) {
  const CscMatrix<T>& a = *p.lower;
  for (std::size_t i = i0; i < i1; ++i) {
    // Each vector's additions must run in the same order as in the one-vector kernel, or paired
    // and single products would differ in their last bits.
    T s0{}, s1{};
    for (std::size_t q = p.row_ptr[i]; q < p.row_ptr[i + 1]; ++q) {
      const std::size_t c = p.cols[q];
      s0 += mul(p.values[q], x0[c]);
      s1 += mul(p.values[q], x1[c]);
    }
    for (std::size_t e = a.col_ptr[i]; e < a.col_ptr[i + 1]; ++e) {
      const std::size_t c = a.row_idx[e];
      s0 += mul(a.values[e], x0[c]);
      s1 += mul(a.values[e], x1[c]);
    }
    y0[i] = s0;
    y1[i] = s1;
  }
}

}  // namespace

template <class T>
void SymmetricProduct<T>::apply(std::span<const T> x, std::span<T> y) const {
  const std::span<const T> xs[1] = {x};
  const std::span<T> ys[1] = {y};
  apply(xs, ys);
}

template <class T>
void SymmetricProduct<T>::apply(std::span<const std::span<const T>> x, std::span<const std::span<T>> y) const {
  QUELLON_ASSERT(lower != nullptr, "symmetric product: applied before a refresh");
  const std::size_t n = lower->n;
  QUELLON_ASSERT(x.size() == y.size() && row_ptr.size() == n + 1, "symmetric product: one result per vector");
  for (std::size_t k = 0; k < x.size(); ++k)
    QUELLON_ASSERT(x[k].size() == n && y[k].size() == n, "symmetric product: vector length differs from n");
  // Three vectors run as one pair and then one alone.
  for (std::size_t k = 0; k < x.size(); k += 2) {
    in_chunks(n, kRowsPerTask, [&](std::size_t i0, std::size_t i1) {
      if (k + 1 < x.size()) product_rows(*this, x[k].data(), x[k + 1].data(), y[k].data(), y[k + 1].data(), i0, i1);
      else product_rows(*this, x[k].data(), y[k].data(), i0, i1);
    });
  }
}

template struct SymmetricProduct<double>;
template struct SymmetricProduct<std::complex<double>>;

}  // namespace kestrix
