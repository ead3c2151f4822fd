#pragma once
// The front end's triplet-to-matrix build with its pattern cache. Assembled systems
// arrive as triplets with repeated positions and both triangles; the build keeps the
// lower triangle, sums repeats and remembers where every triplet landed. A sweep
// assembles the same positions at every frequency, so a later build with identical
// row and column arrays only adds the new values into the remembered slots.
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "sparse-solver/sparse/csc.hpp"
#include "sparse-solver/sparse/csc_build.hpp"

namespace kestrix {

template <class T>
struct TripletCache {
  // The triplet positions of the last full build.
  std::vector<std::size_t> rows;
  std::vector<std::size_t> cols;
  // Per triplet: its entry in the built matrix, or kDroppedSlot.
  std::vector<std::uint32_t> slots;
  // The same map inverted: the triplets of entry s, in input order, are
  // gather_idx[gather_ptr[s] .. gather_ptr[s+1]-1]. Lets the reuse sum each entry
  // in parallel and still in triplet order.
  std::vector<std::size_t> gather_ptr;
  std::vector<std::uint32_t> gather_idx;
  // The pattern that build produced.
  std::vector<std::size_t> col_ptr;
  std::vector<std::size_t> row_idx;
  std::size_t n = 0;
};

// Builds the lower-triangle matrix of order n from triplets (upper-triangle ones are
// dropped), reusing `cache` when n, rows and cols equal those of its build and
// replacing it after a full build. Errors read "kestrix matrix build: {}" with the
// SolverError's text form; a failed build leaves the cache's pattern as it was. A stop
// request seen during a full build fails it with Interrupted.
template <class T>
Result<CscMatrix<T>, std::string> build_matrix(std::optional<TripletCache<T>>& cache, std::size_t n,
                                               std::span<const std::size_t> rows,
                                               std::span<const std::size_t> cols, std::span<const T> values,
                                               const std::stop_token& stop = {});

}  // namespace kestrix
