#pragma once
// The dense kernel of the LDL^T factorisation: one block of consecutive fully-summed
// columns of a supernode's panel factored with Bunch-Kaufman 1x1 and 2x2 symmetric
// pivots (search restricted to the block), optional perturbation of tiny pivots, and
// the panel rows below the block solved against the block's factor.
//
// D convention of the whole solver: a 2x2 pivot block [[d11, d21], [d21, d22]] on
// columns (j, j+1) stores d11 and d22 in the D diagonal at j and j+1, d21 in the D
// subdiagonal at j, and pivot kind 1 at j only. Complex systems are complex symmetric:
// nothing is conjugated (a 2x2 determinant is d11 d22 - d21^2).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/dense/scratch_vector.hpp"
#include "sparse-solver/numeric/ldlt/scratch_pool.hpp"
#include "sparse-solver/solver_error.hpp"

namespace kestrix {
using quellon::Result;
}

namespace kestrix::bunch_kaufman {

// (1 + sqrt(17)) / 8: the growth bound of the pivot choice.
inline constexpr double kAlpha = 0.6403882032022076;

// Whether tiny pivots are perturbed, and to what size.
struct Perturbation {
  bool perturb = false;
  double delta = 0.0;
};

// An nrows x ncols column-major panel with leading dimension nrows.
template <class T>
struct PanelView {
  T* data = nullptr;
  std::size_t nrows = 0;
  std::size_t ncols = 0;

  T& operator()(std::size_t i, std::size_t j) const { return data[i + j * nrows]; }
};

// The pivots of one panel, by local column (local_perm by local row). The caller zeroes
// d_sub and kind and sets local_perm to the identity before the panel's first block.
template <class T>
struct PivotRecord {
  std::span<T> d_diag;
  std::span<T> d_sub;
  std::span<std::uint8_t> kind;
  std::span<std::uint64_t> local_perm;
};

// The scratch of one block: the partner row of each step (-1 for none), the block's
// multipliers l_ij at (i - k0) + (j - k0) * nb, and the two work vectors of 2x2 steps.
template <class T>
struct BlockScratch {
  std::span<std::int64_t> swaps;  // at least kend - k0 entries
  std::span<T> l_block;           // at least nb * nb entries
  std::size_t nb = 0;             // leading dimension of l_block, at least kend - k0
  std::span<T> w1, w2;            // at least kend entries each
};

// How the rows below the block are solved.
struct RowsBelow {
  std::uint64_t parallel_work = ~std::uint64_t{0};  // w^2 * rows from which they are split across threads
  std::uint64_t sub_width = 16;                     // column sub-block of the solve
};

template <class T>
using VectorPool = ScratchPool<ScratchVector<T>>;

// Factors columns [k0, kend) of the panel and solves the rows below them. Returns the
// number of perturbed pivots, or NumericallyRankDeficient for a zero pivot when no
// positive perturbation is in force. Once `stop` is requested the rows below may be
// left unsolved (dense::gemm_nt).
template <class T>
Result<std::uint64_t, SolverError> factor_block(PanelView<T> panel, std::size_t k0, std::size_t kend,
                                                Perturbation perturbation,
                                                const PivotRecord<T>& pivots, const BlockScratch<T>& scratch,
                                                RowsBelow rows_below, VectorPool<T>& vectors,
                                                const std::stop_token& stop = {});

// Symmetric interchange of rows and columns p < q < kend of the panel's lower triangle
// (earlier columns' rows p and q included).
template <class T>
void swap_symmetric(PanelView<T> panel, std::size_t p, std::size_t q, std::size_t kend);

// Rows [r0, r1) below the block: replay the block's interchanges and solve against its
// unit-lower factor and D. `s` is the caller's scratch vector. Once `stop` is requested
// the rows may be left unsolved (gemm_nt).
template <class T>
void solve_rows_below(PanelView<T> panel, std::size_t k0, std::size_t kend,
                      const PivotRecord<T>& pivots, const BlockScratch<T>& scratch, std::size_t r0,
                      std::size_t r1, std::uint64_t sub_width, ScratchVector<T>& s,
                      const std::stop_token& stop = {});

extern template Result<std::uint64_t, SolverError> factor_block<double>(
    PanelView<double>, std::size_t, std::size_t, Perturbation, const PivotRecord<double>&,
    const BlockScratch<double>&, RowsBelow, VectorPool<double>&, const std::stop_token&);
extern template void swap_symmetric<double>(PanelView<double>, std::size_t, std::size_t, std::size_t);
extern template void solve_rows_below<double>(PanelView<double>, std::size_t, std::size_t,
                                           const PivotRecord<double>&, const BlockScratch<double>&, std::size_t,
                                           std::size_t, std::uint64_t, ScratchVector<double>&,
                                           const std::stop_token&);
extern template Result<std::uint64_t, SolverError> factor_block<std::complex<double>>(
    PanelView<std::complex<double>>, std::size_t, std::size_t, Perturbation, const PivotRecord<std::complex<double>>&,
    const BlockScratch<std::complex<double>>&, RowsBelow, VectorPool<std::complex<double>>&, const std::stop_token&);
extern template void swap_symmetric<std::complex<double>>(PanelView<std::complex<double>>, std::size_t, std::size_t, std::size_t);
extern template void solve_rows_below<std::complex<double>>(PanelView<std::complex<double>>, std::size_t, std::size_t,
                                           const PivotRecord<std::complex<double>>&, const BlockScratch<std::complex<double>>&, std::size_t,
                                           std::size_t, std::uint64_t, ScratchVector<std::complex<double>>&,
                                           const std::stop_token&);

}  // namespace kestrix::bunch_kaufman
