/*
 * Carries one supernode through the forward and the backward sweep of a triangular solve, for nrhs
 * right-hand sides stored row by row. Forward solves the node's unit triangle in x, then sends the
 * products of its off-diagonal rows to x or to a private buffer; backward reads those rows from x
 * and solves the transposed triangle. The top-node entries choose between a plain kernel and a
 * blocked one that can spread its loops over TBB. Each call overwrites scratch in its
 * NodeWorkspace, so calls running at once need separate ones.
 */
#include "sparse-solver/numeric/supernodal/solve_kernels.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>

#include "common/internal_error.hpp"
#include "sparse-solver/numeric/supernodal/panel_ops.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix::supernodal {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
// Marks an off-diagonal row without a slot in the private buffer; its update goes straight into x.
constexpr u32 kNone = NONE;
constexpr std::size_t kMinRowChunk = 64;

// The parallel or sequential loop over [0, count) that the blocked kernels use.
template <class F>
void for_each(std::size_t count, bool parallel, F&& body) {
  // In parallel the order of the indices is open, so a body may write only what no other index
  // reads or writes. A count of zero runs nothing.
  if (parallel && count > 1) tbb::parallel_for(std::size_t{0}, count, body);
  else
    for (std::size_t i = 0; i < count; ++i) body(i);
}

}  // namespace

// Offsets come from differences of neighbouring entries: col_ptr 10, 13 and row_offsets 40, 45
// give 3 columns, 5 off-diagonal rows and ld 8, so the panel takes 24 values. rstart indexes both
// off_rows and reduce_map.
template <class T>
NodeGeometry node_geometry(const SolveLayout<T>& L, u32 s) {
  QUELLON_ASSERT(s + 1 < L.col_ptr.size(), "solve: supernode index out of range");
  NodeGeometry g;
  g.first = L.col_ptr[s];
  g.ncols = L.col_ptr[s + 1] - L.col_ptr[s];
  g.rstart = L.row_offsets[s];
  g.offrows = L.row_offsets[s + 1] - L.row_offsets[s];
  g.ld = g.ncols + g.offrows;
  QUELLON_ASSERT(L.value_offsets[s] + g.ncols * g.ld <= L.values.size(), "solve: panel beyond the factor values");
  return g;
}

// Adds in ascending index order, which fixes the rounding; a len of zero gives zero.
template <class T>
T dot(const T* a, const T* b, std::size_t len) {
  T s(0);
  for (std::size_t i = 0; i < len; ++i) s += mul(a[i], b[i]);
  return s;
}

// The node's own rows of x must already hold all updates from other nodes, since the triangle is
// solved in place first and its result feeds the products. buffer may be null only if no row of
// the node has a slot in reduce_map.
template <class T>
void forward_node_block(const SolveLayout<T>& L, u32 s, std::size_t nrhs, T* x, T* buffer, NodeWorkspace<T>& ws) {
  const NodeGeometry g = node_geometry(L, s);
  const T* panel = L.values.data() + L.value_offsets[s];
  T* x1 = x + std::size_t(g.first) * nrhs;
  panel::forward_triangle(nrhs, panel, g.ld, 0, g.ncols, x1);
  if (g.offrows == 0) return;
  // add_products accumulates, so the sums have to start from zero.
  ws.update.assign(g.offrows * nrhs, T(0));
  T* upd = ws.update.data();
  // Columns whose values are all zero (a sparse right-hand side low in the tree) are skipped.
  panel::add_products(nrhs, panel, g.ld, 0, g.ncols, g.ncols, g.offrows, x1, upd, true);
  for (u64 r = 0; r < g.offrows; ++r) {
    const u64 e = g.rstart + r;
    const u32 m = L.reduce_map[e];
    const T* u = upd + r * nrhs;
    // x takes the update at once, while the buffer collects the positive sums still to be
    // subtracted from x.
    if (m == kNone) {
      T* xr = x + std::size_t(L.off_rows[e]) * nrhs;
      for (std::size_t j = 0; j < nrhs; ++j) xr[j] -= u[j];
    } else {
      QUELLON_ASSERT(buffer != nullptr, "solve: update into a private buffer that does not exist");
      T* b = buffer + std::size_t(m) * nrhs;
      for (std::size_t j = 0; j < nrhs; ++j) b[j] += u[j];
    }
  }
}

// The off-diagonal rows of x must be final before the call: they are only read here. Their
// products enter the column sums first, and backward_triangle continues the same sums with the
// rows inside the triangle.
template <class T>
void backward_node_block(const SolveLayout<T>& L, u32 s, std::size_t nrhs, T* x, NodeWorkspace<T>& ws) {
  const NodeGeometry g = node_geometry(L, s);
  const T* panel = L.values.data() + L.value_offsets[s];
  T* x1 = x + std::size_t(g.first) * nrhs;
  ws.gather.resize(g.offrows * nrhs);
  T* gv = ws.gather.data();
  for (u64 r = 0; r < g.offrows; ++r) {
    const T* xr = x + std::size_t(L.off_rows[g.rstart + r]) * nrhs;
    std::copy(xr, xr + nrhs, gv + r * nrhs);
  }
  ws.column_sums.assign(std::size_t(g.ncols) * nrhs, T(0));
  T* t = ws.column_sums.data();
  panel::column_dots(nrhs, panel, g.ld, 0, g.ncols, g.ncols, g.offrows, gv, t);
  panel::backward_triangle(nrhs, panel, g.ld, 0, g.ncols, x1, t);
}

// Works on a copy of the node's rows followed by zeroed off-diagonal rows, so one index runs down
// the whole panel. After each block of columns is solved, all rows below it are updated through
// one partial sum per sub-block. Sub-block bounds depend on the settings, not on the thread count,
// so threads do not change the rounding.
template <class T>
void forward_blocked(const SolveLayout<T>& L, u32 s, std::size_t nrhs, bool inner, T* slice, NodeWorkspace<T>& ws,
                     T* x) {
  const NodeGeometry g = node_geometry(L, s);
  const T* panel = L.values.data() + L.value_offsets[s];
  const std::size_t big = L.settings.block_cols, b = L.settings.sub_block_cols;
  const std::size_t threads = inner ? settings::hardware_threads(ThreadCount::current()) : 1;
  ws.local.assign(g.ld * nrhs, T(0));
  T* local = ws.local.data();
  std::copy(x + std::size_t(g.first) * nrhs, x + (std::size_t(g.first) + g.ncols) * nrhs, local);
  for (std::size_t c0 = 0; c0 < g.ncols; c0 += big) {
    const std::size_t c1 = std::min<std::size_t>(c0 + big, g.ncols);
    panel::forward_triangle(nrhs, panel, g.ld, c0, c1, local);
    // Reached by the last block of a node without off-diagonal rows: nothing lies below it.
    if (c1 >= g.ld) continue;
    const std::size_t below = g.ld - c1, nsub = (c1 - c0 + b - 1) / b, slice_len = below * nrhs;
    // Sized for a full block before the tasks start, as growing the vector inside them would move
    // it. The first block has the most rows below, so later ones fit.
    const std::size_t part_len = ((big + b - 1) / b) * slice_len;
    if (ws.partial_sums.size() < part_len) ws.partial_sums.resize(part_len);
    // Each sub-block's rows are cut into pieces, so that a block of few sub-blocks still
    // spreads over the pool; a piece clears its rows of the slice and sums them, so each
    // partial sum is formed as by the whole sub-block.
    const std::size_t most = std::max<std::size_t>(1, below / kMinRowChunk);
    // Aims at about four tasks per thread: 8 threads and 4 sub-blocks give 8 pieces each, 32
    // tasks, unless that leaves fewer than kMinRowChunk rows per piece.
    const std::size_t pieces = inner ? std::clamp<std::size_t>((4 * threads + nsub - 1) / nsub, 1, most) : 1;
    const std::size_t piece_rows = (below + pieces - 1) / pieces;
    for_each(nsub * pieces, inner, [&](std::size_t task) {
      const std::size_t q = task / pieces, r0 = (task % pieces) * piece_rows, r1 = std::min(below, r0 + piece_rows);
      // Rounding piece_rows up can leave the last pieces empty.
      if (r0 >= r1) return;
      T* part = ws.partial_sums.data() + q * slice_len + r0 * nrhs;
      std::fill(part, part + (r1 - r0) * nrhs, T(0));
      const std::size_t k0 = c0 + q * b, k1 = std::min(c1, k0 + b);
      panel::add_products(nrhs, panel, g.ld, k0, k1, c1 + r0, r1 - r0, local, part, false);
    });
    // Tasks now own rows instead of sub-blocks, so no two write the same entry, and each row
    // subtracts its partial sums in ascending q. With 1000 rows below and 4 threads, 1000 / 16 =
    // 62 is raised to 64, giving 16 chunks.
    const std::size_t rows = std::max(kMinRowChunk, below / (4 * std::max<std::size_t>(threads, 1)));
    for_each((below + rows - 1) / rows, inner, [&](std::size_t c) {
      const std::size_t r0 = c * rows, r1 = std::min(below, r0 + rows);
      for (std::size_t q = 0; q < nsub; ++q) {
        const T* part = ws.partial_sums.data() + q * slice_len;
        for (std::size_t e = r0 * nrhs; e < r1 * nrhs; ++e) local[(c1 * nrhs) + e] -= part[e];
      }
    });
  }
  std::copy(local, local + std::size_t(g.ncols) * nrhs, x + std::size_t(g.first) * nrhs);
  for (u64 r = 0; r < g.offrows; ++r) {
    const u64 e = g.rstart + r;
    const u32 m = L.reduce_map[e];
    // These rows started at zero and had the products subtracted, so v is the negated sum: added
    // to x, subtracted from the slice.
    const T* v = local + (g.ncols + r) * nrhs;
    if (m == kNone) {
      T* xr = x + std::size_t(L.off_rows[e]) * nrhs;
      for (std::size_t j = 0; j < nrhs; ++j) xr[j] += v[j];
    } else {
      QUELLON_ASSERT(slice != nullptr, "solve: update into a private buffer that does not exist");
      T* bl = slice + std::size_t(m) * nrhs;
      for (std::size_t j = 0; j < nrhs; ++j) bl[j] -= v[j];
    }
  }
}

// Takes the blocks from last to first, because a block's column sums need the solved values of
// every row below it, later columns included. Only the node's own rows are copied back.
template <class T>
void backward_blocked(const SolveLayout<T>& L, u32 s, std::size_t nrhs, bool inner, NodeWorkspace<T>& ws, T* x) {
  const NodeGeometry g = node_geometry(L, s);
  const T* panel = L.values.data() + L.value_offsets[s];
  const std::size_t big = L.settings.block_cols, b = L.settings.sub_block_cols;
  const std::size_t threads = inner ? settings::hardware_threads(ThreadCount::current()) : 1;
  ws.local.resize(g.ld * nrhs);
  T* local = ws.local.data();
  std::copy(x + std::size_t(g.first) * nrhs, x + (std::size_t(g.first) + g.ncols) * nrhs, local);
  for (u64 r = 0; r < g.offrows; ++r) {
    const T* xr = x + std::size_t(L.off_rows[g.rstart + r]) * nrhs;
    std::copy(xr, xr + nrhs, local + (g.ncols + r) * nrhs);
  }
  const std::size_t nblocks = (std::size_t(g.ncols) + big - 1) / big;
  for (std::size_t blk = nblocks; blk-- > 0;) {
    const std::size_t c0 = blk * big, c1 = std::min<std::size_t>(c0 + big, g.ncols);
    ws.column_sums.assign((c1 - c0) * nrhs, T(0));
    T* t = ws.column_sums.data();
    if (c1 < g.ld) {
      // Each sub-block's columns are cut into pieces (their sums are independent of each
      // other), so that a block of few sub-blocks still spreads over the pool.
      const std::size_t nsub = (c1 - c0 + b - 1) / b;
      // At most one piece per four columns, rounded up: 32 columns allow 8 pieces.
      const std::size_t pieces = inner ? std::clamp<std::size_t>((4 * threads + nsub - 1) / nsub, 1, (b + 3) / 4) : 1;
      const std::size_t piece_cols = (b + pieces - 1) / pieces;
      for_each(nsub * pieces, inner, [&](std::size_t task) {
        const std::size_t q = task / pieces, k0 = c0 + q * b + (task % pieces) * piece_cols;
        // The sub-block's end is a bound too: 32 columns in 7 pieces make piece_cols 5, and the
        // last piece, starting at 30, would otherwise run into the next sub-block and add its
        // columns twice.
        const std::size_t k1 = std::min({c1, c0 + (q + 1) * b, k0 + piece_cols});
        if (k0 >= k1) return;
        panel::column_dots(nrhs, panel, g.ld, k0, k1, c1, g.ld - c1, local + c1 * nrhs, t + (k0 - c0) * nrhs);
      });
    }
    panel::backward_triangle(nrhs, panel, g.ld, c0, c1, local, t);
  }
  std::copy(local, local + std::size_t(g.ncols) * nrhs, x + std::size_t(g.first) * nrhs);
}

// The choice rests on the panel's entry count against a setting, not on nrhs or inner, so a node
// takes the same kernel however it is scheduled.
template <class T>
void forward_top_node(const SolveLayout<T>& L, u32 s, std::size_t nrhs, bool inner, T* slice, NodeWorkspace<T>& ws,
                      T* x) {
  const NodeGeometry g = node_geometry(L, s);
  if (u64(g.ncols) * g.ld < L.settings.big_node_entries) forward_node_block(L, s, nrhs, x, slice, ws);
  else forward_blocked(L, s, nrhs, inner, slice, ws, x);
}

template <class T>
void backward_top_node(const SolveLayout<T>& L, u32 s, std::size_t nrhs, bool inner, NodeWorkspace<T>& ws, T* x) {
  const NodeGeometry g = node_geometry(L, s);
  if (u64(g.ncols) * g.ld < L.settings.big_node_entries) backward_node_block(L, s, nrhs, x, ws);
  else backward_blocked(L, s, nrhs, inner, ws, x);
}

// The template bodies live in this source file, so callers elsewhere link against these
// instantiations; another scalar type needs its own set.
template NodeGeometry node_geometry<double>(const SolveLayout<double>&, u32);
template double dot<double>(const double*, const double*, std::size_t);
template void forward_node_block<double>(const SolveLayout<double>&, u32, std::size_t, double*, double*, NodeWorkspace<double>&);
template void backward_node_block<double>(const SolveLayout<double>&, u32, std::size_t, double*, NodeWorkspace<double>&);
template void forward_blocked<double>(const SolveLayout<double>&, u32, std::size_t, bool, double*, NodeWorkspace<double>&, double*);
template void backward_blocked<double>(const SolveLayout<double>&, u32, std::size_t, bool, NodeWorkspace<double>&, double*);
template void forward_top_node<double>(const SolveLayout<double>&, u32, std::size_t, bool, double*, NodeWorkspace<double>&, double*);
template void backward_top_node<double>(const SolveLayout<double>&, u32, std::size_t, bool, NodeWorkspace<double>&, double*);
template NodeGeometry node_geometry<cplx>(const SolveLayout<cplx>&, u32);
template cplx dot<cplx>(const cplx*, const cplx*, std::size_t);
template void forward_node_block<cplx>(const SolveLayout<cplx>&, u32, std::size_t, cplx*, cplx*, NodeWorkspace<cplx>&);
template void backward_node_block<cplx>(const SolveLayout<cplx>&, u32, std::size_t, cplx*, NodeWorkspace<cplx>&);
template void forward_blocked<cplx>(const SolveLayout<cplx>&, u32, std::size_t, bool, cplx*, NodeWorkspace<cplx>&, cplx*);
template void backward_blocked<cplx>(const SolveLayout<cplx>&, u32, std::size_t, bool, NodeWorkspace<cplx>&, cplx*);
template void forward_top_node<cplx>(const SolveLayout<cplx>&, u32, std::size_t, bool, cplx*, NodeWorkspace<cplx>&, cplx*);
template void backward_top_node<cplx>(const SolveLayout<cplx>&, u32, std::size_t, bool, NodeWorkspace<cplx>&, cplx*);

}  // namespace kestrix::supernodal
