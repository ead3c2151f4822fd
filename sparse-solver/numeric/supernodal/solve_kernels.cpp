#include "sparse-solver/numeric/supernodal/solve_kernels.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>

#include "common/internal_error.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix::supernodal {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
constexpr u32 kNone = NONE;
constexpr std::size_t kMinRowChunk = 64;

// x_i[j] -= l * x_k[j] for the nrhs entries of one row.
template <class T>
inline void row_sub(T* xi, const T& l, const T* xk, std::size_t nrhs) {
  for (std::size_t j = 0; j < nrhs; ++j) xi[j] -= mul(l, xk[j]);
}

template <class T>
inline void row_add(T* acc, const T& l, const T* xk, std::size_t nrhs) {
  for (std::size_t j = 0; j < nrhs; ++j) acc[j] += mul(l, xk[j]);
}

// The parallel or sequential loop over [0, count) that the blocked kernels use.
template <class F>
void for_each(std::size_t count, bool parallel, F&& body) {
  if (parallel && count > 1) tbb::parallel_for(std::size_t{0}, count, body);
  else
    for (std::size_t i = 0; i < count; ++i) body(i);
}

}  // namespace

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

template <class T>
T dot(const T* a, const T* b, std::size_t len) {
  T s(0);
  for (std::size_t i = 0; i < len; ++i) s += mul(a[i], b[i]);
  return s;
}

template <class T>
void forward_node_block(const SolveLayout<T>& L, u32 s, std::size_t nrhs, T* x, T* buffer, NodeWorkspace<T>& ws) {
  const NodeGeometry g = node_geometry(L, s);
  const T* panel = L.values.data() + L.value_offsets[s];
  T* x1 = x + std::size_t(g.first) * nrhs;
  for (u32 k = 0; k < g.ncols; ++k) {
    const T* col = panel + std::size_t(k) * g.ld;
    for (u32 i = k + 1; i < g.ncols; ++i)
      if (!is_zero(col[i])) row_sub(x1 + std::size_t(i) * nrhs, col[i], x1 + std::size_t(k) * nrhs, nrhs);
  }
  if (g.offrows == 0) return;
  ws.update.assign(g.offrows * nrhs, T(0));
  T* upd = ws.update.data();
  for (u32 k = 0; k < g.ncols; ++k) {
    const T* col = panel + std::size_t(k) * g.ld + g.ncols;
    const T* xk = x1 + std::size_t(k) * nrhs;
    if (nrhs == 1) {
      const T v = xk[0];
      if (is_zero(v)) continue;
      for (u64 r = 0; r < g.offrows; ++r) upd[r] += mul(col[r], v);
    } else {
      for (u64 r = 0; r < g.offrows; ++r) row_add(upd + r * nrhs, col[r], xk, nrhs);
    }
  }
  for (u64 r = 0; r < g.offrows; ++r) {
    const u64 e = g.rstart + r;
    const u32 m = L.reduce_map[e];
    const T* u = upd + r * nrhs;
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
  if (nrhs == 1) {
    for (u32 k = g.ncols; k-- > 0;) {
      const T* col = panel + std::size_t(k) * g.ld;
      T t = dot(col + g.ncols, gv, g.offrows);
      for (u32 i = k + 1; i < g.ncols; ++i) t += mul(col[i], x1[i]);
      x1[k] -= t;
    }
    return;
  }
  ws.column_sums.resize(nrhs);
  T* t = ws.column_sums.data();
  for (u32 k = g.ncols; k-- > 0;) {
    const T* col = panel + std::size_t(k) * g.ld;
    std::fill(t, t + nrhs, T(0));
    for (u64 r = 0; r < g.offrows; ++r) row_add(t, col[g.ncols + r], gv + r * nrhs, nrhs);
    for (u32 i = k + 1; i < g.ncols; ++i) row_add(t, col[i], x1 + std::size_t(i) * nrhs, nrhs);
    T* xk = x1 + std::size_t(k) * nrhs;
    for (std::size_t j = 0; j < nrhs; ++j) xk[j] -= t[j];
  }
}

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
    for (std::size_t k = c0; k < c1; ++k) {
      const T* col = panel + k * g.ld;
      for (std::size_t i = k + 1; i < c1; ++i)
        if (!is_zero(col[i])) row_sub(local + i * nrhs, col[i], local + k * nrhs, nrhs);
    }
    if (c1 >= g.ld) continue;
    const std::size_t below = g.ld - c1, nsub = (c1 - c0 + b - 1) / b, slice_len = below * nrhs;
    ws.partial_sums.assign(((big + b - 1) / b) * slice_len, T(0));
    for_each(nsub, inner, [&](std::size_t q) {
      T* part = ws.partial_sums.data() + q * slice_len;
      const std::size_t k1 = std::min(c1, c0 + (q + 1) * b);
      for (std::size_t k = c0 + q * b; k < k1; ++k) {
        const T* col = panel + k * g.ld + c1;
        for (std::size_t r = 0; r < below; ++r) row_add(part + r * nrhs, col[r], local + k * nrhs, nrhs);
      }
    });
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

template <class T>
void backward_blocked(const SolveLayout<T>& L, u32 s, std::size_t nrhs, bool inner, NodeWorkspace<T>& ws, T* x) {
  const NodeGeometry g = node_geometry(L, s);
  const T* panel = L.values.data() + L.value_offsets[s];
  const std::size_t big = L.settings.block_cols, b = L.settings.sub_block_cols;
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
      const std::size_t nsub = (c1 - c0 + b - 1) / b;
      for_each(nsub, inner, [&](std::size_t q) {
        const std::size_t k1 = std::min(c1, c0 + (q + 1) * b);
        for (std::size_t k = c0 + q * b; k < k1; ++k) {
          const T* col = panel + k * g.ld;
          T* tk = t + (k - c0) * nrhs;
          for (std::size_t r = c1; r < g.ld; ++r) row_add(tk, col[r], local + r * nrhs, nrhs);
        }
      });
    }
    for (std::size_t k = c1; k-- > c0;) {
      const T* col = panel + k * g.ld;
      T* tk = t + (k - c0) * nrhs;
      for (std::size_t i = k + 1; i < c1; ++i) row_add(tk, col[i], local + i * nrhs, nrhs);
      for (std::size_t j = 0; j < nrhs; ++j) local[k * nrhs + j] -= tk[j];
    }
  }
  std::copy(local, local + std::size_t(g.ncols) * nrhs, x + std::size_t(g.first) * nrhs);
}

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
