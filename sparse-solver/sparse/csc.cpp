/*
 * Builds, checks and multiplies symmetric matrices stored as the lower triangle in compressed
 * columns. build_lower_csc does a counting sort of the triplets by column, then merges repeats and
 * sorts rows one column at a time inside the same work arrays, which finally become the matrix. On
 * request it also records where each triplet went, in both directions. validate tests a matrix
 * against the same storage rules, and symmetric_matvec relies on them.
 */
#include "sparse-solver/sparse/csc.hpp"

#include "sparse-solver/sparse/csc_build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/internal_error.hpp"
#include "sparse-solver/host_probe.hpp"
#include "sparse-solver/index.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix {
namespace {

constexpr std::size_t kInsertionSortMax = 20;

SolverError invalid(std::string msg) { return SolverError::invalid_input(std::move(msg)); }

// Sorts rows[0..k) ascending, carrying vals along. Rows are distinct here.
template <class T>
void sort_column(std::size_t* rows, T* vals, std::size_t k,
                 std::vector<std::pair<std::size_t, T>>& scratch) {
  // Input that is already ordered costs one scan. Since rows are distinct, both sorts below give
  // the same result.
  if (k < 2 || std::is_sorted(rows, rows + k)) return;
  if (k <= kInsertionSortMax) {
    for (std::size_t i = 1; i < k; ++i) {
      std::size_t r = rows[i];
      T v = vals[i];
      std::size_t j = i;
      for (; j > 0 && rows[j - 1] > r; --j) {
        rows[j] = rows[j - 1];
        vals[j] = vals[j - 1];
      }
      rows[j] = r;
      vals[j] = v;
    }
    return;
  }
  // Two parallel arrays cannot be handed to std::sort together, so they are zipped into pairs. The
  // caller's scratch keeps its capacity from column to column.
  scratch.resize(k);
  for (std::size_t i = 0; i < k; ++i) scratch[i] = {rows[i], vals[i]};
  std::sort(scratch.begin(), scratch.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < k; ++i) {
    rows[i] = scratch[i].first;
    vals[i] = scratch[i].second;
  }
}

}  // namespace

std::string summed_overflow(std::size_t row, std::size_t col) {
  return fmt::format("the triplets summed at ({}, {}) overflow to a non-finite value", row, col);
}

// Meant to run before the per-column arrays are allocated, so that an absurd order ends in an
// error value rather than a failed allocation.
Result<void, SolverError> check_order_fits_memory(std::size_t n) {
  // The build keeps about four words per column; below this order that is never a
  // concern and the memory is not probed.
  constexpr std::size_t kProbeFrom = std::size_t{1} << 24;
  constexpr std::size_t kBytesPerColumn = 4 * sizeof(std::size_t);
  if (n < kProbeFrom) return {};
  const SystemProbe probe = host::probe();
  // An available figure of 0 falls back to total memory; if that is 0 as well, the size is unknown
  // and the order passes.
  const std::uint64_t memory = probe.available_ram != 0 ? probe.available_ram : probe.total_ram;
  if (memory == 0) return {};
  // The product needs more than 64 bits for very large orders, where a wrapped value would look
  // small. The message caps it at the largest 64-bit number.
  const unsigned __int128 need = static_cast<unsigned __int128>(n) * kBytesPerColumn;
  if (need <= memory) return {};
  return quellon::fail(invalid(fmt::format(
      "matrix order {} needs {} bytes of per-column arrays, more than the {} bytes of memory available", n,
      static_cast<std::uint64_t>(std::min<unsigned __int128>(need, ~std::uint64_t{0})), memory)));
}

// On failure the placement may be left partly filled, so its contents count only together with a
// successful result.
template <class T>
Result<CscMatrix<T>, SolverError> build_lower_csc(std::size_t n, std::span<const std::size_t> rows,
                                                  std::span<const std::size_t> cols, std::span<const T> values,
                                                  UpperTriplets upper, TripletPlacement* placement,
                                                  const std::stop_token& stop) {
  const bool drop_upper = upper == UpperTriplets::Drop;
  // A large build runs for a second or more on one thread: the stop is looked at every
  // block of triplets and of columns.
  const auto stopped = [&](std::size_t k) { return k % 65536 == 0 && stop.stop_requested(); };
  const std::size_t m = rows.size();
  if (cols.size() != m || values.size() != m)
    return quellon::fail(invalid("triplet arrays must have equal length"));
  // Keeps the n + 1 offsets within what a vector can hold.
  if (n >= std::vector<std::size_t>().max_size())
    return quellon::fail(invalid(fmt::format("matrix order {} is too large", n)));
  QUELLON_TRY_STATUS(check_order_fits_memory(n));
  // Triplet indices and slots are stored in 32 bits, and kDroppedSlot itself has to stay free as
  // the marker of a dropped triplet.
  QUELLON_ASSERT(!placement || m < kDroppedSlot, "build_lower_csc: too many triplets for a placement");

  // Count per column; every column is checked before any row.
  std::vector<std::size_t> start(n + 1, 0);
  for (std::size_t k = 0; k < m; ++k) {
    if (stopped(k)) return quellon::fail(SolverError::interrupted());
    std::size_t c = cols[k];
    if (c >= n) return quellon::fail(invalid(fmt::format("column index {} out of bounds for n={}", c, n)));
    // A dropped triplet still needs a valid column, but its value is never examined.
    if (drop_upper && rows[k] < c) continue;
    ++start[c + 1];
  }
  for (std::size_t j = 0; j < n; ++j) start[j + 1] += start[j];

  // Place the triplets column by column, each column in input order.
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  std::vector<std::size_t> row_work(m);
  std::vector<T> val_work(m);
  std::vector<std::uint32_t> triplet_at;  // placement only: input index of each placed triplet
  if (placement) triplet_at.resize(start[n]);
  for (std::size_t k = 0; k < m; ++k) {
    if (stopped(k)) return quellon::fail(SolverError::interrupted());
    std::size_t r = rows[k], c = cols[k];
    // Has to match the test of the counting pass, or a column would spill into its neighbour.
    if (drop_upper && r < c) continue;
    if (r >= n) return quellon::fail(invalid(fmt::format("row index {} out of bounds for n={}", r, n)));
    if (r < c)
      return quellon::fail(invalid(fmt::format(
          "triplet {} ({}, {}) is upper-triangle; CscMatrix stores only the lower triangle (row >= col)",
          k, r, c)));
    if (!is_finite(values[k]))
      return quellon::fail(invalid(fmt::format("triplet {} ({}, {}) has a non-finite value", k, r, c)));
    std::size_t p = next[c]++;
    row_work[p] = r;
    val_work[p] = values[k];
    if (placement) triplet_at[p] = static_cast<std::uint32_t>(k);
  }
  next = {};

  if (placement) {
    // Triplets that the placing loop skipped are never written again and keep this marker.
    placement->slots.assign(m, kDroppedSlot);
    placement->gather_idx.resize(start[n]);
    placement->gather_ptr.clear();
  }
  // Merge repeated rows (summed in input order) and sort each column, compacting
  // in place: the write position never passes the read position.
  std::vector<std::size_t> slot_of_row(n, NONE);
  std::vector<std::pair<std::size_t, T>> scratch;
  std::vector<std::size_t> column_rows;  // placement only: the column's rows before compaction
  std::vector<std::size_t> gather_count;
  CscMatrix<T> out;
  out.n = n;
  out.col_ptr.assign(n + 1, 0);
  std::size_t w = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (j % 4096 == 0 && stop.stop_requested()) return quellon::fail(SolverError::interrupted());
    const std::size_t col_start = w;
    // Taken now because merging and sorting overwrite these rows, while the placement still needs
    // them in input order.
    if (placement) column_rows.assign(row_work.begin() + start[j], row_work.begin() + start[j + 1]);
    for (std::size_t p = start[j]; p < start[j + 1]; ++p) {
      std::size_t r = row_work[p];
      std::size_t q = slot_of_row[r];
      if (q != NONE && q >= col_start) {
        val_work[q] += val_work[p];
      } else {
        slot_of_row[r] = w;
        row_work[w] = r;
        val_work[w] = val_work[p];
        ++w;
      }
    }
    // Finite values can overflow when added, as 1e308 + 1e308 does, so the sums need their own
    // test.
    for (std::size_t i = col_start; i < w; ++i)
      if (!is_finite(val_work[i])) return quellon::fail(invalid(summed_overflow(row_work[i], j)));
    sort_column(row_work.data() + col_start, val_work.data() + col_start, w - col_start, scratch);
    out.col_ptr[j + 1] = w;
    if (placement) {
      // Final entry of every placed triplet; the column's triplets fill the gather
      // range of its entries in input order.
      for (std::size_t i = col_start; i < w; ++i) slot_of_row[row_work[i]] = i;
      // Turns triplet counts per entry into positions in gather_idx. With start[j] = 10 and
      // entries made of 2 and 1 triplets, 0, 2, 1 becomes 10, 12, 13.
      gather_count.assign(w - col_start + 1, 0);
      for (std::size_t r : column_rows) ++gather_count[slot_of_row[r] - col_start + 1];
      gather_count[0] = start[j];
      for (std::size_t i = 0; i < w - col_start; ++i) gather_count[i + 1] += gather_count[i];
      // Copied before the loop below advances these positions. The last one is left out because it
      // equals the start of the next column.
      placement->gather_ptr.insert(placement->gather_ptr.end(), gather_count.begin(), gather_count.end() - 1);
      for (std::size_t p = start[j]; p < start[j + 1]; ++p) {
        std::size_t s = slot_of_row[column_rows[p - start[j]]];
        placement->slots[triplet_at[p]] = static_cast<std::uint32_t>(s);
        placement->gather_idx[gather_count[s - col_start]++] = triplet_at[p];
      }
    }
  }
  // Closes the last range, so that entry s owns gather_ptr[s] up to gather_ptr[s + 1].
  if (placement) placement->gather_ptr.push_back(start[n]);
  // Merged and dropped triplets leave unused room at the end, which is given back before the
  // arrays move into the result.
  row_work.resize(w);
  val_work.resize(w);
  row_work.shrink_to_fit();
  val_work.shrink_to_fit();
  out.row_idx = std::move(row_work);
  out.values = std::move(val_work);
  return out;
}

// Repeated positions are summed: (2, 1) with 3 and again with 4 gives one entry of 7.
// Upper-triangle triplets are an error here rather than dropped.
template <class T>
Result<CscMatrix<T>, SolverError> CscMatrix<T>::from_triplets(std::size_t n,
                                                              std::span<const std::size_t> rows,
                                                              std::span<const std::size_t> cols,
                                                              std::span<const T> values) {
  return build_lower_csc(n, rows, cols, values, UpperTriplets::Refuse, nullptr);
}

// Goes from the outside in: lengths and end offsets first, then the order of all offsets, and only
// then the entries. The later loops index by what the earlier tests established.
template <class T>
Result<void, SolverError> CscMatrix<T>::validate() const {
  // Subtracting from the size avoids n + 1, which would wrap to 0 for the largest n; the message
  // widens it for the same reason.
  if (col_ptr.empty() || col_ptr.size() - 1 != n)
    return quellon::fail(invalid(fmt::format("col_ptr length {} != n+1={}", col_ptr.size(), static_cast<unsigned __int128>(n) + 1)));
  if (row_idx.size() != values.size()) return quellon::fail(invalid("row_idx and values length mismatch"));
  if (col_ptr[0] != 0) return quellon::fail(invalid(fmt::format("col_ptr[0] must be 0, got {}", col_ptr[0])));
  if (col_ptr[n] != row_idx.size()) return quellon::fail(invalid("col_ptr[n] != nnz"));
  if (n == 0) return {};
  // With the ends fixed at 0 and the entry count, ascending offsets also prove that every column
  // range lies inside the arrays.
  for (std::size_t j = 0; j < n; ++j) {
    if (col_ptr[j + 1] < col_ptr[j])
      return quellon::fail(invalid(fmt::format(
          "col_ptr not monotonically non-decreasing at column {} ({} > {})", j, col_ptr[j], col_ptr[j + 1])));
  }
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t a = col_ptr[j], b = col_ptr[j + 1];
    for (std::size_t p = a; p < b; ++p) {
      std::size_t i = row_idx[p];
      if (i >= n) return quellon::fail(invalid(fmt::format("row index {} out of bounds in column {}", i, j)));
      if (i < j)
        return quellon::fail(invalid(fmt::format(
            "row index {} in column {} is upper-triangle; CscMatrix stores only the lower triangle (row >= col)",
            i, j)));
    }
    for (std::size_t p = a + 1; p < b; ++p) {
      // Equality fails too, so a repeated row is refused along with an unsorted one.
      if (row_idx[p] <= row_idx[p - 1])
        return quellon::fail(invalid(
            fmt::format("row indices not sorted in column {} ({}>={})", j, row_idx[p - 1], row_idx[p])));
    }
    for (std::size_t p = a; p < b; ++p) {
      if (!is_finite(values[p]))
        return quellon::fail(invalid(
            fmt::format("value at row {} in column {} is not finite", row_idx[p], j)));
    }
  }
  return {};
}

// Computes y = A x from the lower triangle by using each off-diagonal entry twice: a 5 at (2, 0)
// adds 5 * x[0] to y[2] and 5 * x[2] to y[0]. Complex values are not conjugated, so the matrix is
// taken as symmetric, not Hermitian. The vectors must not overlap, because y is zeroed before x is
// read.
template <class T>
void CscMatrix<T>::symmetric_matvec(std::span<const T> x, std::span<T> y) const {
  QUELLON_ASSERT(x.size() == n && y.size() == n, "CscMatrix::symmetric_matvec: vector length differs from n");
  std::fill(y.begin(), y.end(), T{});
  for (std::size_t j = 0; j < n; ++j) {
    const T xj = x[j];
    // y[j] in a register, still summed term by term in entry order: only this
    // column's entries touch it from here on.
    T yj = y[j];
    for (std::size_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      const std::size_t i = row_idx[p];
      const T v = values[p];
      if (i == j) {
        yj += v * xj;
      } else {
        y[i] += v * xj;
        yj += v * x[i];
      }
    }
    y[j] = yj;
  }
}

// The template bodies live in this source file, so other sources can link only against the value
// types instantiated here.
template Result<CscMatrix<double>, SolverError> build_lower_csc(std::size_t, std::span<const std::size_t>,
                                                                std::span<const std::size_t>, std::span<const double>,
                                                                UpperTriplets, TripletPlacement*,
                                                                const std::stop_token&);
template Result<CscMatrix<std::complex<double>>, SolverError> build_lower_csc(
    std::size_t, std::span<const std::size_t>, std::span<const std::size_t>, std::span<const std::complex<double>>,
    UpperTriplets, TripletPlacement*, const std::stop_token&);
template struct CscMatrix<double>;
template struct CscMatrix<std::complex<double>>;

}  // namespace kestrix
