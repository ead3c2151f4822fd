#pragma once
// The fully-summed columns of one supernode's panel factored block by block: the
// Bunch-Kaufman kernel on each column block, then the block's trailing update of the
// columns still to come, with the next block factored while the rest of a large
// update runs (lookahead).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/dense/lower_product.hpp"
#include "sparse-solver/dense/scratch_vector.hpp"
#include "sparse-solver/numeric/ldlt/bunch_kaufman.hpp"
#include "sparse-solver/solver_error.hpp"

namespace kestrix {

// The node-level settings that the block loop reads (from LdltSettings).
struct FrontSettings {
  std::uint64_t pivot_block_cols = 64;        // block width B (the run raises it to at least 8)
  std::uint64_t dense_parallel_work = 8000000;
  std::uint64_t rows_below_block_cols = 16;
  bool trailing_product = true;               // false: plain loops, no lookahead
  dense::ProductSettings product;
  std::stop_token stop;  // polled between column blocks
};

// The reusable work memory of one front. After `factor_front` the pivot record holds the
// front's D and its local row permutation.
template <class T>
struct FrontWorkspace {
  ScratchVector<T> d_diag, d_sub;
  ScratchVector<std::uint8_t> kind;
  ScratchVector<std::uint64_t> local_perm;
  // Two kernel scratch sets: the block in hand and the lookahead block never share one.
  ScratchVector<T> w1[2], w2[2], l_block[2];
  ScratchVector<std::int64_t> swaps[2];
  ScratchVector<T> lc, ld;  // L below the block and L*D
};

template <class T>
std::size_t scratch_bytes(const FrontWorkspace<T>& w) {
  std::size_t s = scratch_bytes(w.d_diag) + scratch_bytes(w.d_sub) + scratch_bytes(w.kind) +
                  scratch_bytes(w.local_perm) + scratch_bytes(w.lc) + scratch_bytes(w.ld);
  for (int i = 0; i < 2; ++i)
    s += scratch_bytes(w.w1[i]) + scratch_bytes(w.w2[i]) + scratch_bytes(w.l_block[i]) + scratch_bytes(w.swaps[i]);
  return s;
}

namespace front {

// Block width of a front with `ncols` fully-summed columns: B, or 128 for fronts wider
// than 511 columns when B is smaller; never more than the front.
std::size_t block_width(std::size_t ncols, std::uint64_t pivot_block_cols);

// Work from which the kernel splits its rows below: only fronts with
// ncols^2 * nrows > 99,999,999 ever split.
std::uint64_t kernel_split_work(std::size_t nrows, std::size_t ncols, std::uint64_t dense_parallel_work);

// Factors the panel's ncols fully-summed columns in place; returns the number of
// perturbed pivots or the kernel's error, Interrupted when a stop is requested between
// column blocks (the panel is then partly factored). `ws` is resized and refilled here.
template <class T>
Result<std::uint64_t, SolverError> factor_front(bunch_kaufman::PanelView<T> panel, const FrontSettings& settings,
                                                bunch_kaufman::Perturbation perturbation, FrontWorkspace<T>& ws,
                                                bunch_kaufman::VectorPool<T>& vectors);

extern template Result<std::uint64_t, SolverError> factor_front<double>(bunch_kaufman::PanelView<double>,
                                                                        const FrontSettings&,
                                                                        bunch_kaufman::Perturbation,
                                                                        FrontWorkspace<double>&,
                                                                        bunch_kaufman::VectorPool<double>&);
extern template Result<std::uint64_t, SolverError> factor_front<std::complex<double>>(
    bunch_kaufman::PanelView<std::complex<double>>, const FrontSettings&, bunch_kaufman::Perturbation,
    FrontWorkspace<std::complex<double>>&, bunch_kaufman::VectorPool<std::complex<double>>&);

}  // namespace front
}  // namespace kestrix
