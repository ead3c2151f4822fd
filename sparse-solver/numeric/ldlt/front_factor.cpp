/*
 * Factors the leading ncols columns of a dense panel block by block, right-looking within the
 * panel. After a block's pivots are found, the rows below it are copied and multiplied by D, and
 * their product is subtracted from the columns still to come. When much trailing work remains, the
 * next block is updated and factored ahead while a task updates the columns beyond it. Pivots and
 * the local permutation stay in the workspace for the caller; effects on other supernodes are not
 * formed here.
 */
#include "sparse-solver/numeric/ldlt/front_factor.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "common/internal_error.hpp"
#include "sparse-solver/dense/vector_ops.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix::front {
namespace {

using bunch_kaufman::PanelView;
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
// The test is strict, so 512 columns is the first wide front.
constexpr std::size_t kWideFront = 511;
constexpr std::uint64_t kWideBlock = 128;
constexpr std::uint64_t kSplitFrontSize = 99999999;
// Lc and LD of a block are formed in parallel chunks of kLcLdRows rows from this many entries.
constexpr std::size_t kParallelLcLd = std::size_t{1} << 16;
constexpr std::size_t kLcLdRows = 256;

// Set 0 serves blocks factored at the head of the loop, set 1 those factored ahead.
template <class T>
bunch_kaufman::BlockScratch<T> scratch_set(FrontWorkspace<T>& ws, int i, std::size_t nb) {
  return {ws.swaps[i], ws.l_block[i], nb, ws.w1[i], ws.w2[i]};
}

// The workspace is recycled, so the pivot records must be reset: a stale kind of 1 would make a
// 1x1 pivot read as a pair. The permutation starts as the identity over all rows, not just the
// pivot columns.
template <class T>
void prepare(FrontWorkspace<T>& ws, std::size_t nrows, std::size_t ncols, std::size_t nb) {
  ws.d_diag.assign(ncols, T(0));
  ws.d_sub.assign(ncols, T(0));
  ws.kind.assign(ncols, 0);
  ws.local_perm.resize(nrows);
  std::iota(ws.local_perm.begin(), ws.local_perm.end(), std::uint64_t{0});
  for (int i = 0; i < 2; ++i) {
    ws.w1[i].assign(nrows, T(0));
    ws.w2[i].assign(nrows, T(0));
    ws.l_block[i].assign(nb * nb, T(0));
    ws.swaps[i].assign(nb, -1);
  }
}

// Lc = the rows below the block [k0, kend), LD = Lc * D of the block's pivots; large
// blocks are formed in parallel row chunks (every entry is its own product).
template <class T>
void form_lc_ld(const PanelView<T>& a, std::size_t k0, std::size_t kend, const FrontWorkspace<T>& piv,
                ScratchVector<T>& lc, ScratchVector<T>& ld) {
  const std::size_t rows = a.nrows - kend, w = kend - k0;
  lc.resize(rows * w);
  ld.resize(rows * w);
  // A chunk touches only rows [r0, r1) of both outputs, so chunks can run side by side without
  // sharing an entry.
  const auto form = [&](std::size_t r0, std::size_t r1) {
    const std::size_t len = r1 - r0;
    for (std::size_t c = 0; c < w; ++c) std::copy_n(&a(kend + r0, k0 + c), len, lc.data() + c * rows + r0);
    for (std::size_t c = 0; c < w;) {
      const T* l0 = lc.data() + c * rows + r0;
      T* o0 = ld.data() + c * rows + r0;
      if (piv.kind[k0 + c] == 1) {
        // Both columns of a pair are needed at once, so a pair must not straddle two blocks.
        QUELLON_ASSERT(c + 1 < w, "front: 2x2 pivot at the block end");
        const T d11 = piv.d_diag[k0 + c], d21 = piv.d_sub[k0 + c], d22 = piv.d_diag[k0 + c + 1];
        // Multiplies the column pair by the symmetric 2x2 pivot. A row (1, 2) with d11 = 4, d21 =
        // 1, d22 = 3 becomes (6, 7).
        vec::scaled2(len, d11, l0, d21, l0 + rows, o0);
        vec::scaled2(len, d21, l0, d22, l0 + rows, o0 + rows);
        c += 2;
      } else {
        vec::scaled(len, piv.d_diag[k0 + c], l0, o0);
        c += 1;
      }
    }
  };
  // 1000 rows by 64 columns is 64000 entries, under the limit of 65536, and stays one chunk. 1100
  // rows by 64 gives 70400 entries and five chunks, the last with 76 rows.
  const std::size_t chunks = rows * w >= kParallelLcLd ? (rows + kLcLdRows - 1) / kLcLdRows : 1;
  if (chunks < 2 || settings::hardware_threads(ThreadCount::current()) < 2) {
    form(0, rows);
    return;
  }
  tbb::parallel_for(std::size_t{0}, chunks,
                    [&](std::size_t q) { form(q * kLcLdRows, std::min(rows, (q + 1) * kLcLdRows)); });
}

// panel(kend + r, kend + c) -= sum_l LD(r, l) Lc(c, l) for c in [c0, c1), r >= c.
template <class T>
void trailing_update(const PanelView<T>& a, std::size_t kend, std::size_t w, const ScratchVector<T>& lc,
                     const ScratchVector<T>& ld, std::size_t c0, std::size_t c1, std::uint64_t threshold,
                     const FrontSettings& s) {
  const std::size_t rows = a.nrows - kend;
  if (c0 >= c1) return;
  if (s.trailing_product) {
    // c0 and c1 count from kend, and the same offset applies to the rows, since nothing above the
    // diagonal of column c0 is needed.
    dense::lower_product<T>(&a(kend + c0, kend + c0), a.nrows, rows - c0, c1 - c0, w, ld.data() + c0, rows,
                            lc.data() + c0, rows, threshold, s.product, dense::ProductMode::Subtract, s.stop);
    return;
  }
  for (std::size_t c = c0; c < c1; ++c)
    for (std::size_t l = 0; l < w; ++l) {
      const T b = lc[c + l * rows];
      // Starts at the diagonal of column c and runs to the last panel row, so the rows below the
      // pivot columns are updated too.
      if (!is_zero(b)) vec::sub_scaled(rows - c, b, ld.data() + l * rows + c, &a(kend + c, kend + c));
    }
}

}  // namespace

// With pivot_block_cols = 64, 40 columns give a width of 40, 300 give 64 and 600 give 128. No
// columns gives 1, which keeps the scratch sizes nonzero.
std::size_t block_width(std::size_t ncols, std::uint64_t pivot_block_cols) {
  std::uint64_t b = pivot_block_cols;
  if (ncols > kWideFront && b < kWideBlock) b = kWideBlock;
  return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(ncols, 1), b));
}

// Compares ncols * ncols * nrows with the limit in 128 bits, where the product cannot wrap for
// realistic sizes. 400 columns by 625 rows is 100000000 and gets the caller's threshold; by 624
// rows it is 99840000 and gets kNever.
std::uint64_t kernel_split_work(std::size_t nrows, std::size_t ncols, std::uint64_t dense_parallel_work) {
  const unsigned __int128 size = static_cast<unsigned __int128>(ncols) * ncols * nrows;
  return size > kSplitFrontSize ? dense_parallel_work : kNever;
}

// Expects a panel that already holds its input entries and descendant updates. Returns how many
// pivots were perturbed, summed over the blocks; on failure the panel is left partly factored.
template <class T>
Result<std::uint64_t, SolverError> factor_front(PanelView<T> a, const FrontSettings& s,
                                                bunch_kaufman::Perturbation pert, FrontWorkspace<T>& ws,
                                                bunch_kaufman::VectorPool<T>& vectors) {
  const std::size_t ncols = a.ncols, nrows = a.nrows;
  QUELLON_ASSERT(ncols <= nrows, "front: more columns than rows");
  const std::size_t nb = block_width(ncols, s.pivot_block_cols);
  const std::uint64_t split = kernel_split_work(nrows, ncols, s.dense_parallel_work);
  prepare(ws, nrows, ncols, nb);
  if (ncols == 0) return std::uint64_t{0};
  const bunch_kaufman::PivotRecord<T> pivots{ws.d_diag, ws.d_sub, ws.kind, ws.local_perm};
  const bunch_kaufman::RowsBelow below{split, s.rows_below_block_cols};
  // A stop request may leave products undone (dense::gemm_nt): a failure after it, and
  // the front itself, are then its outcome, not a result.
  const auto failed = [&](SolverError e) -> Result<std::uint64_t, SolverError> {
    return quellon::fail(s.stop.stop_requested() ? SolverError::interrupted() : std::move(e));
  };
  std::uint64_t perturbed = 0;
  // End of the columns already factored ahead. With ncols = 300 and nb = 128, the first round may
  // factor columns 128 to 255 early and set ready to 256; the round at 128 then skips factoring
  // but still does its trailing update, and the round at 256 factors again.
  std::size_t ready = 0;
  for (std::size_t k0 = 0; k0 < ncols;) {
    // A wide front takes seconds: its blocks are where a stop request is seen.
    if (k0 > 0 && s.stop.stop_requested()) return quellon::fail(SolverError::interrupted());
    const std::size_t kend = std::min(ncols, k0 + nb);
    if (k0 >= ready) {
      auto r =
          bunch_kaufman::factor_block(a, k0, kend, pert, pivots, scratch_set(ws, 0, nb), below, vectors, s.stop);
      if (!r.ok()) return failed(std::move(r).error());
      perturbed += r.value();
    }
    const std::size_t w = kend - k0, rows = nrows - kend, rem = ncols - kend;
    if (rows > 0 && rem > 0) {
      form_lc_ld(a, k0, kend, ws, ws.lc, ws.ld);
      const std::size_t next = std::min(ncols, kend + nb) - kend;
      // Work left beyond the next block, which decides whether a separate task is worthwhile.
      const unsigned __int128 rest = static_cast<unsigned __int128>(w) * rows * (rem - next);
      if (s.trailing_product && rem != next && rest >= s.dense_parallel_work) {
        // The next block needs this update in full before its pivots can be chosen, so it runs
        // ahead of the fork.
        trailing_update(a, kend, w, ws.lc, ws.ld, 0, next, split, s);
        Result<std::uint64_t, SolverError> early = std::uint64_t{0};
        tbb::task_group join;
        // The task reads ws.lc and ws.ld and updates columns from kend + next on, while
        // factor_block is given the columns before them.
        join.run([&] { trailing_update(a, kend, w, ws.lc, ws.ld, next, rem, split, s); });
        early = bunch_kaufman::factor_block(a, kend, kend + next, pert, pivots, scratch_set(ws, 1, nb), below,
                                            vectors, s.stop);
        // Waits before the result is examined: the task refers to locals and the workspace, so
        // returning on an error first would leave it running on them.
        join.wait();
        if (!early.ok()) return failed(std::move(early).error());
        perturbed += early.value();
        ready = kend + next;
      } else {
        trailing_update(a, kend, w, ws.lc, ws.ld, 0, rem, split, s);
      }
    }
    k0 = kend;
  }
  if (s.stop.stop_requested()) return quellon::fail(SolverError::interrupted());
  return perturbed;
}

template Result<std::uint64_t, SolverError> factor_front<double>(PanelView<double>, const FrontSettings&,
                                                                 bunch_kaufman::Perturbation,
                                                                 FrontWorkspace<double>&,
                                                                 bunch_kaufman::VectorPool<double>&);
template Result<std::uint64_t, SolverError> factor_front<cplx>(PanelView<cplx>, const FrontSettings&,
                                                               bunch_kaufman::Perturbation, FrontWorkspace<cplx>&,
                                                               bunch_kaufman::VectorPool<cplx>&);

}  // namespace kestrix::front
