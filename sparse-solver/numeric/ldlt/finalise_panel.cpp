// Panel finalisation: off-diagonal rows renumbered to final positions and sorted,
// 2x2 subdiagonals cleared (their value lives in D), small entries optionally
// dropped, exact zeros counted and all-zero rows removed.
#include <algorithm>
#include <numeric>

#include "common/internal_error.hpp"
#include "sparse-solver/numeric/ldlt/factor_task.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix::node {

// Works in place on a column-major panel whose leading dimension is nrows on entry and ncols plus
// the kept rows on exit. The supernodes that own its off-diagonal rows must be committed first,
// because commit assigns the positions looked up here.
template <class T>
void finalise_panel(FactorContext<T>& cx, Index v) {
  QUELLON_ASSERT(v < cx.st.supernode_count(), "finalisation: supernode index out of range");
  const std::uint64_t ncols = cx.st.supernodes[v].ncols;
  if (ncols == 0) return;
  const std::span<const std::uint32_t> rows = cx.st.rows(v);
  const std::size_t nrows = rows.size(), m = nrows - ncols;
  T* panel = cx.store.panel(v);
  std::uint32_t* out = cx.store.off_rows.data() + cx.store.row_offsets[v];
  QUELLON_ASSERT(cx.store.row_offsets[v + 1] - cx.store.row_offsets[v] == m, "finalisation: row slot of the wrong size");
  typename ScratchPool<PanelWorkspace<T>>::Lease ws(cx.store.workspaces);

  for (std::size_t i = 0; i < m; ++i) {
    const Index p = cx.final_position[rows[ncols + i]];
    QUELLON_ASSERT(p != NONE && p < cx.st.n, "finalisation: a row whose supernode is not factored");
    out[i] = static_cast<std::uint32_t>(p);
  }

  // Pivoting inside a later supernode can reverse rows that were ascending. Comparing with <=
  // makes equal neighbours count as unsorted too, so a repeated row reaches the check after the
  // sort.
  if (!std::is_sorted(out, out + m, [](std::uint32_t a, std::uint32_t b) { return a <= b; })) {
    std::vector<std::uint32_t>& perm = ws->permutation;
    perm.resize(m);
    std::iota(perm.begin(), perm.end(), 0u);
    // perm[i] is the old place of the row that moves to i: positions 30, 12, 25 give perm 1, 2, 0.
    // With ncols = 2 the full permutation is 0, 1, 3, 4, 2.
    std::sort(perm.begin(), perm.end(), [&](std::uint32_t a, std::uint32_t b) { return out[a] < out[b]; });
    std::vector<std::uint32_t>& full = ws->full_permutation;
    full.resize(nrows);
    std::iota(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(ncols), 0u);
    for (std::size_t i = 0; i < m; ++i) full[ncols + i] = static_cast<std::uint32_t>(ncols) + perm[i];
    std::vector<T>& colbuf = ws->column;
    colbuf.resize(nrows);
    for (std::uint64_t j = 0; j < ncols; ++j) {
      T* col = panel + j * nrows;
      // The column is read from a copy because permuting it in place would overwrite entries still
      // to be moved.
      std::copy(col, col + nrows, colbuf.begin());
      for (std::size_t i = ncols; i < nrows; ++i) col[i] = colbuf[full[i]];
    }
    std::vector<std::uint32_t>& rs = ws->row_scratch;
    rs.assign(out, out + m);
    std::size_t written = 0;
    for (std::size_t i = 0; i < m; ++i, ++written) out[i] = rs[perm[i]];
    QUELLON_ASSERT(written == m, "finalisation: row permutation incomplete");
    for (std::size_t i = 1; i < m; ++i) QUELLON_ASSERT(out[i - 1] < out[i], "finalisation: repeated row");
  }

  const std::uint64_t c0 = cx.col_start[v];
  // Has to precede the dropping and counting below: a value left here would enter the column
  // maximum and be missed as a zero.
  for (std::uint64_t j = 0; j + 1 < ncols; ++j)
    if (cx.columns.kind[c0 + j] & 1) panel[j + 1 + j * nrows] = T(0);

  // The threshold is relative to the largest entry below the diagonal of each column. With tau =
  // 0.001 and a maximum of 50 the cut is 0.05, so 0.04 is dropped and 0.06 stays. A zero column
  // has cut 0 and loses nothing.
  if (cx.settings.drop_tolerance) {
    const double tau = *cx.settings.drop_tolerance;
    for (std::uint64_t j = 0; j < ncols; ++j) {
      T* col = panel + j * nrows;
      double mx = 0;
      for (std::size_t i = j + 1; i < nrows; ++i) mx = std::max(mx, magnitude(col[i]));
      const double cut = tau * mx;
      for (std::size_t i = j + 1; i < nrows; ++i)
        if (magnitude(col[i]) < cut) col[i] = T(0);
    }
  }

  std::uint64_t zeros = 0;
  std::vector<std::uint8_t>& mask = ws->row_mask;
  mask.assign(m, 0);
  for (std::uint64_t j = 0; j < ncols; ++j) {
    const T* col = panel + j * nrows;
    // Counts zeros strictly below the diagonal; the upper part of the block is left out.
    for (std::size_t i = j + 1; i < ncols; ++i) zeros += is_zero(col[i]);
    for (std::size_t i = 0; i < m; ++i) {
      if (is_zero(col[ncols + i])) ++zeros;
      else mask[i] = 1;
    }
  }

  const std::size_t kept = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
  if (kept < m) {
    const std::size_t ld = ncols + kept;
    for (std::uint64_t j = 0; j < ncols; ++j) {
      const T* src = panel + j * nrows;
      T* dst = panel + j * ld;
      // Moves toward the front only: dst <= src, and the source column is read ahead of
      // the writes. The upper part of the diagonal block is zero and is not read.
      for (std::size_t i = 0; i < j; ++i) dst[i] = T(0);
      for (std::size_t i = j; i < ncols; ++i) dst[i] = src[i];
      std::size_t w = ncols;
      for (std::size_t i = 0; i < m; ++i)
        if (mask[i]) dst[w++] = src[ncols + i];
    }
    std::size_t w = 0;
    for (std::size_t i = 0; i < m; ++i)
      if (mask[i]) out[w++] = out[i];
    // Each removed row had been counted as ncols zeros. With ncols = 4, m = 10 and kept = 7, 12
    // zeros leave the count.
    zeros -= ncols * (m - kept);
  }
  // The stored size is the full rectangle, diagonal block included: 4 * (4 + 7) = 44 in that case.
  // The row slot keeps its length m, so readers must use kept to know how many rows are valid.
  cx.records[v] = {kept, ncols * (ncols + kept), zeros};
}

template void finalise_panel<double>(FactorContext<double>&, Index);
template void finalise_panel<cplx>(FactorContext<cplx>&, Index);

}  // namespace kestrix::node
