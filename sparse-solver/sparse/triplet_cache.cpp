/*
 * Builds a lower-triangle matrix from triplets and remembers where each triplet landed, so that a
 * later call with the same order and index arrays only has to sum values. build_matrix compares
 * the indices with the cached ones and either hands over to reuse_pattern or runs the full build
 * and replaces the cache. The cache belongs to the caller and changes only after a successful full
 * build. Both paths report failures as text with the same prefix.
 */
#include "sparse-solver/sparse/triplet_cache.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstring>

#include "common/thread_pool.hpp"
#include "sparse-solver/sparse/csc_build.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix {
namespace {

std::string build_error(const SolverError& e) { return "kestrix matrix build: " + to_text(e); }

constexpr std::size_t kParallelGrain = std::size_t{1} << 15;

// Compares block by block; once one block differs, blocks that start later return at once. The
// relaxed flag is enough because parallel_for waits for its tasks before the final load.
bool same_indices(const std::vector<std::size_t>& a, std::span<const std::size_t> b) {
  if (a.size() != b.size()) return false;
  std::atomic<bool> same{true};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, a.size(), kParallelGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      if (!same.load(std::memory_order_relaxed)) return;
                      if (std::memcmp(a.data() + r.begin(), b.data() + r.begin(), r.size() * sizeof(std::size_t)))
                        same.store(false, std::memory_order_relaxed);
                    });
  return same.load();
}

// Sums the values into the cached pattern, entry by entry in triplet order; no
// sorting, no searching.
template <class T>
Result<CscMatrix<T>, std::string> reuse_pattern(const TripletCache<T>& cache, std::span<const T> values) {
  const std::size_t nnz = cache.row_idx.size();
  CscMatrix<T> out;
  out.n = cache.n;
  out.values.resize(nnz);
  std::atomic<bool> all_finite{true};
  // Each entry is summed whole by one task, in the order gather_idx lists its triplets, so the
  // result does not depend on how the range is split.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nnz, kParallelGrain / 4),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      bool finite = true;
                      for (std::size_t s = r.begin(); s != r.end(); ++s) {
                        T acc{};
                        for (std::size_t j = cache.gather_ptr[s]; j < cache.gather_ptr[s + 1]; ++j) {
                          const T v = values[cache.gather_idx[j]];
                          finite &= is_finite(v);
                          acc += v;
                        }
                        // Finite triplets can still overflow when summed, as 1e308 + 1e308 does in
                        // double, so the sum is checked too.
                        finite &= is_finite(acc);
                        out.values[s] = acc;
                      }
                      if (!finite) all_finite.store(false, std::memory_order_relaxed);
                    });
  // The tasks record only that something was not finite. These serial scans find the place again,
  // so the lowest triplet index is named, or failing that the first overflowed entry. Dropped
  // triplets are passed over, as they add to no entry.
  if (!all_finite.load()) {
    for (std::size_t k = 0; k < cache.slots.size(); ++k) {
      if (cache.slots[k] != kDroppedSlot && !is_finite(values[k]))
        return quellon::fail(build_error(SolverError::invalid_input(fmt::format(
            "triplet {} ({}, {}) has a non-finite value", k, cache.rows[k], cache.cols[k]))));
    }
    for (std::size_t s = 0; s < nnz; ++s) {
      if (is_finite(out.values[s])) continue;
      // The column owning entry s is the one before the first offset greater than s. With offsets
      // 0, 2, 2, 5 and s = 2 that offset is at index 3, giving column 2 and stepping over the
      // empty column 1.
      const auto col = static_cast<std::size_t>(
          std::upper_bound(cache.col_ptr.begin(), cache.col_ptr.end(), s) - cache.col_ptr.begin() - 1);
      return quellon::fail(build_error(SolverError::invalid_input(summed_overflow(cache.row_idx[s], col))));
    }
  }
  out.col_ptr = cache.col_ptr;
  out.row_idx = cache.row_idx;
  return out;
}

}  // namespace

template <class T>
Result<CscMatrix<T>, std::string> build_matrix(std::optional<TripletCache<T>>& cache, std::size_t n,
                                               std::span<const std::size_t> rows,
                                               std::span<const std::size_t> cols, std::span<const T> values,
                                               const std::stop_token& stop) {
  // Must come before the reuse path, which reads values through cached triplet indices without
  // checking their range.
  if (cols.size() != rows.size() || values.size() != rows.size())
    return quellon::fail(build_error(SolverError::invalid_input("triplet arrays must have equal length")));
  quellon::pool::ensure_started();
  if (cache && cache->n == n && same_indices(cache->rows, rows) && same_indices(cache->cols, cols))
    return reuse_pattern(*cache, values);

  // Slots are 32-bit: a larger triplet list builds without recording a cache.
  const bool record = rows.size() < kDroppedSlot;
  TripletPlacement placement;
  auto built = build_lower_csc(n, rows, cols, values, UpperTriplets::Drop, record ? &placement : nullptr, stop);
  // Returning here leaves the earlier cache in place, still matching its own index arrays.
  if (!built.ok()) return quellon::fail(build_error(built.error()));
  CscMatrix<T> m = std::move(built).value();
  if (record) {
    // Filled completely before it is moved into the cache, so an allocation failure midway cannot
    // leave a half-written one. The pattern is copied, not moved, because m is still to be
    // returned.
    TripletCache<T> fresh;
    fresh.rows.assign(rows.begin(), rows.end());
    fresh.cols.assign(cols.begin(), cols.end());
    fresh.slots = std::move(placement.slots);
    fresh.gather_ptr = std::move(placement.gather_ptr);
    fresh.gather_idx = std::move(placement.gather_idx);
    fresh.col_ptr = m.col_ptr;
    fresh.row_idx = m.row_idx;
    fresh.n = n;
    cache = std::move(fresh);
  }
  return m;
}

template Result<CscMatrix<double>, std::string> build_matrix(std::optional<TripletCache<double>>&, std::size_t,
                                                             std::span<const std::size_t>,
                                                             std::span<const std::size_t>, std::span<const double>,
                                                             const std::stop_token&);
template Result<CscMatrix<std::complex<double>>, std::string> build_matrix(
    std::optional<TripletCache<std::complex<double>>>&, std::size_t, std::span<const std::size_t>,
    std::span<const std::size_t>, std::span<const std::complex<double>>, const std::stop_token&);

}  // namespace kestrix
