/*
 * Turns a list of (row, column) triplets into a row-compressed pattern, then multiplies with it.
 * The pattern remembers the slot each triplet went to, so compress can sum a new value array over
 * the same triplets without sorting again. Its output is the values argument of multiply, and both
 * need a pattern whose creation was not stopped.
 */
#include "fd/row_compressed.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <numeric>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"

namespace quellon::fd {
namespace {

using C = std::complex<double>;
using Range = tbb::blocked_range<std::size_t>;

// Shared body of both multiply overloads; a real x keeps its type, so each term is a
// complex-by-real product.
template <class X>
void multiply_rows(const RowCompressed& a, std::span<const C> values, std::span<const X> x, std::span<C> y) {
  QUELLON_ASSERT(values.size() == a.nnz() && x.size() == a.n && y.size() == a.n,
                 fmt::format("product sizes: {} values of {}, x {}, y {}, n {}", values.size(), a.nnz(), x.size(),
                             y.size(), a.n));
  pool::ensure_started();
  // A row writes only its own y[i], so the ranges need no locking. x must not overlap y, since
  // other rows still read x.
  tbb::parallel_for(Range(0, a.n, 2048), [&](const Range& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      C sum{};
      for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) sum += values[k] * x[a.cols[k]];
      y[i] = sum;
    }
  });
}

}  // namespace

// Example, n = 3 with triplets (1,2), (0,0), (1,0), (1,2): count becomes 0,1,4,4, row_ptr 0,1,3,3,
// cols 0,0,2 and slot 2,0,1,2. The first and last triplets share slot 2, and the empty row 2 has
// equal pointers.
RowCompressed RowCompressed::create(std::size_t n, std::span<const std::size_t> rows,
                                    std::span<const std::size_t> cols, const std::stop_token& stop) {
  QUELLON_ASSERT(rows.size() == cols.size(), "one column per row index");
  RowCompressed a;
  a.n = n;
  // Seconds for a large system on one thread: the stop is looked at every block of
  // triplets, and every run of rows in the parallel passes.
  const auto stopped = [&](std::size_t t) { return t % 65536 == 0 && stop.stop_requested(); };
  constexpr std::size_t kRun = 1024;
  // Bucket the triplets by row (stable), then sort each row by column and merge repeats.
  std::vector<std::size_t> count(n + 1, 0);
  for (std::size_t t = 0; t < rows.size(); ++t) {
    if (stopped(t)) return a;
    QUELLON_ASSERT(rows[t] < n && cols[t] < n,
                   fmt::format("triplet ({}, {}) beyond a matrix of size {}", rows[t], cols[t], n));
    ++count[rows[t] + 1];
  }
  std::partial_sum(count.begin(), count.end(), count.begin());
  std::vector<std::size_t> order(rows.size());
  {
    std::vector<std::size_t> next(count.begin(), count.end() - 1);
    for (std::size_t t = 0; t < rows.size(); ++t) {
      if (stopped(t)) return a;
      order[next[rows[t]]++] = t;
    }
  }
  a.slot.assign(rows.size(), 0);
  a.row_ptr.assign(n + 1, 0);
  // Shifted by one like count, so that the prefix sum gives row starts.
  std::vector<std::size_t> row_slots(n + 1, 0);
  // Per row: the distinct columns, counted first so rows can be filled in parallel.
  pool::ensure_started();
  tbb::parallel_for(Range(0, n, kRun), [&](const Range& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      if ((i - r.begin()) % kRun == 0 && stop.stop_requested()) return;
      auto first = order.begin() + static_cast<std::ptrdiff_t>(count[i]);
      auto last = order.begin() + static_cast<std::ptrdiff_t>(count[i + 1]);
      std::stable_sort(first, last, [&](std::size_t s, std::size_t t) { return cols[s] < cols[t]; });
      std::size_t distinct = 0;
      for (auto it = first; it != last; ++it)
        if (it == first || cols[*it] != cols[*(it - 1)]) ++distinct;
      row_slots[i + 1] = distinct;
    }
  });
  std::partial_sum(row_slots.begin(), row_slots.end(), a.row_ptr.begin());
  a.cols.assign(a.row_ptr[n], 0);
  // A stopped counting pass leaves rows at 0 and row_ptr too small. A stop request is never
  // withdrawn, so this test keeps the fill from writing past cols.
  if (stop.stop_requested()) return a;
  tbb::parallel_for(Range(0, n, kRun), [&](const Range& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      if ((i - r.begin()) % kRun == 0 && stop.stop_requested()) return;
      std::size_t k = a.row_ptr[i];
      for (std::size_t p = count[i]; p < count[i + 1]; ++p) {
        const std::size_t t = order[p];
        // A new slot opens only where the column changes; the row's first triplet takes row_ptr[i]
        // itself.
        if (p != count[i] && cols[t] != cols[order[p - 1]]) ++k;
        a.cols[k] = cols[t];
        a.slot[t] = k;
      }
    }
  });
  return a;
}

std::vector<C> RowCompressed::compress(std::span<const C> triplet_values) const {
  QUELLON_ASSERT(triplet_values.size() == slot.size(), "one value per triplet");
  std::vector<C> out(nnz());
  // Serial, because triplets that share a slot add to the same element.
  for (std::size_t t = 0; t < slot.size(); ++t) out[slot[t]] += triplet_values[t];
  return out;
}

void RowCompressed::multiply(std::span<const C> values, std::span<const C> x, std::span<C> y) const {
  multiply_rows<C>(*this, values, x, y);
}

void RowCompressed::multiply(std::span<const C> values, std::span<const double> x, std::span<C> y) const {
  multiply_rows<double>(*this, values, x, y);
}

}  // namespace quellon::fd
