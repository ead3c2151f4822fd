#include "sparse-solver/numeric/ldlt/descendant_update.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

#include "common/internal_error.hpp"
#include "sparse-solver/dense/blas.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
using bunch_kaufman::PanelView;

// Row of j's panel that holds elimination row `r`.
inline std::size_t target_row(std::span<const std::int32_t> map, std::uint32_t r) {
  QUELLON_ASSERT(r < map.size() && map[r] >= 0, "descendant update: row outside the target supernode");
  return static_cast<std::size_t>(map[r]);
}

// W (nn x ncols_k, leading dimension nn) = off-diagonal rows pos .. pos + nn - 1 of k
// times D_k, formed column by column.
template <class T>
void rows_times_d(const SourcePanel<T>& k, std::size_t pos, std::size_t nn, T* w) {
  for (std::size_t l = 0; l < k.ncols;) {
    const T* c0 = k.panel + k.ncols + pos + l * k.nrows;
    T* w0 = w + l * nn;
    if (k.kind[l] & 1) {
      QUELLON_ASSERT(l + 1 < k.ncols, "descendant update: 2x2 pivot at the last column");
      const T* c1 = c0 + k.nrows;
      T* w1 = w0 + nn;
      const T d11 = k.d_diag[l], d21 = k.d_sub[l], d22 = k.d_diag[l + 1];
      for (std::size_t i = 0; i < nn; ++i) {
        w0[i] = mul(c0[i], d11) + mul(c1[i], d21);
        w1[i] = mul(c0[i], d21) + mul(c1[i], d22);
      }
      l += 2;
    } else {
      const T d = k.d_diag[l];
      for (std::size_t i = 0; i < nn; ++i) w0[i] = mul(c0[i], d);
      l += 1;
    }
  }
}

// C = A W^T by row chunks in parallel, each chunk subtracted into the target right away.
template <class T>
void parallel_product_rows(const PanelView<T>& target, std::uint64_t first, const std::uint32_t* cols,
                           std::size_t m, std::size_t nn, const SourcePanel<T>& k, std::size_t p,
                           const UpdateWorkspace<T>& ws, ThreadBuffers<T>& products) {
  const std::size_t threads = settings::hardware_threads(ThreadCount::current());
  std::size_t chunk = std::max<std::size_t>(64, (m + 2 * threads - 1) / (2 * threads));
  chunk = (chunk + 15) / 16 * 16;
  const T* a = k.panel + k.ncols + p;
  tbb::parallel_for(std::size_t{0}, (m + chunk - 1) / chunk, [&](std::size_t q) {
    const std::size_t i0 = q * chunk, i1 = std::min(m, i0 + chunk), rows = i1 - i0;
    const std::size_t width = std::min(nn, i1);  // columns with an entry on or below the diagonal
    std::vector<T>& c = products.local();
    if (c.size() < rows * width) c.resize(rows * width, T(0));
    dense::gemm_nt<T>(rows, width, k.ncols, T(1), a + i0, k.nrows, ws.w.data(), nn, T(1), c.data(), rows);
    const std::uint32_t* rel = ws.rel.data();
    for (std::size_t col = 0; col < width; ++col) {
      T* tc = &target(0, cols[col] - first);
      const T* src = c.data() + col * rows;
      for (std::size_t i = std::max(i0, col); i < i1; ++i) tc[rel[i]] -= src[i - i0];
    }
    std::fill(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(rows * width), T(0));  // the buffers stay zero
  });
}

// One record restricted to j's columns [a, b).
template <class T>
void apply_record(const PanelView<T>& target, std::uint64_t first, const UpdateRecord<T>& rec, std::size_t a,
                  std::size_t b, std::span<const std::int32_t> map, const UpdateSettings& s, bool allow_small,
                  u64 threshold, UpdateWorkspace<T>& ws, ThreadBuffers<T>& products) {
  const SourcePanel<T>& k = rec.source;
  const std::uint32_t* off = k.rows + k.ncols;
  const std::size_t noff = k.nrows - k.ncols;
  QUELLON_ASSERT(rec.s <= rec.e && rec.e <= noff, "descendant update: record outside the source rows");
  const std::size_t p = static_cast<std::size_t>(std::lower_bound(off + rec.s, off + rec.e, first + a) - off);
  const std::size_t q = static_cast<std::size_t>(std::lower_bound(off + p, off + rec.e, first + b) - off);
  const std::size_t nn = q - p;
  if (nn == 0) return;
  const std::size_t m = noff - p;

  ws.w.resize(nn * k.ncols);
  rows_times_d(k, p, nn, ws.w.data());
  ws.rel.resize(m);
  for (std::size_t i = 0; i < m; ++i) ws.rel[i] = static_cast<std::uint32_t>(target_row(map, off[p + i]));
  QUELLON_ASSERT(off[p] >= first + a && off[q - 1] < first + b, "descendant update: column outside the slice");
  const std::uint32_t* rel = ws.rel.data();

  if (allow_small && u128(m) * nn * k.ncols < s.small_update_work) {
    // Too small for the product: each target column's sums are formed along k's
    // columns (contiguous in the panel), summed in increasing l, then subtracted once.
    for (std::size_t c = 0; c < nn; ++c) {
      ws.v.assign(m - c, T(0));
      T* sum = ws.v.data();
      for (std::size_t l = 0; l < k.ncols; ++l) {
        const T wl = ws.w[c + l * nn];
        const T* col = k.panel + k.ncols + p + c + l * k.nrows;
        for (std::size_t i = 0; i < m - c; ++i) sum[i] += mul(col[i], wl);
      }
      T* tc = &target(0, off[p + c] - first);
      for (std::size_t i = 0; i < m - c; ++i) tc[rel[c + i]] -= sum[i];
    }
    return;
  }

  if (u128(m) * nn * k.ncols >= threshold) {
    // A product worth several threads (one column block: nn < 64 here): each row chunk
    // forms its rows of C and subtracts them at once. Chunks own disjoint target rows.
    parallel_product_rows(target, first, off + p, m, nn, k, p, ws, products);
    return;
  }
  // C accumulates into zeros (no separate clearing pass in the library) and is
  // cleared again as it is scattered.
  std::vector<T>& cbuf = products.local();
  if (cbuf.size() < m * nn) cbuf.resize(m * nn, T(0));
  dense::lower_product<T>(cbuf.data(), m, m, nn, k.ncols, k.panel + k.ncols + p, k.nrows, ws.w.data(), nn,
                          threshold, s.product, dense::ProductMode::Accumulate);
  for (std::size_t c = 0; c < nn; ++c) {
    T* col = &target(0, off[p + c] - first);
    T* src = cbuf.data() + c * m;
    for (std::size_t i = c; i < m; ++i) col[rel[i]] -= src[i];
    std::fill(src, src + m, T(0));
  }
}

}  // namespace

UpdatePlan plan_update(std::size_t ncols_j, u128 work, const UpdateSettings& s) {
  UpdatePlan plan;
  plan.chunk = std::clamp<std::size_t>(ncols_j / 16, 32, 256);
  const bool heavy = work >= std::max(s.product_parallel_work, s.update_parallel_work);
  plan.chunked = ncols_j >= 2 * plan.chunk && heavy;
  plan.product_threshold = heavy && !plan.chunked ? s.product_parallel_work : dense::kNeverParallel;
  return plan;
}

template <class T>
u128 update_work(std::span<const UpdateRecord<T>> records) {
  u128 work = 0;
  for (const UpdateRecord<T>& r : records) {
    const u128 m = (r.source.nrows - r.source.ncols) - r.s;
    work += m * r.source.ncols * (r.e - r.s);
  }
  return work;
}

template <class T>
void update_from_descendants(PanelView<T> target, std::uint64_t first, std::span<const UpdateRecord<T>> records,
                             std::span<const std::int32_t> map, const UpdateSettings& s,
                             ScratchPool<UpdateWorkspace<T>>& pool, ThreadBuffers<T>& products) {
  if (records.empty() || target.ncols == 0) return;
  const UpdatePlan plan = plan_update(target.ncols, update_work(records), s);
  if (!plan.chunked) {
    typename ScratchPool<UpdateWorkspace<T>>::Lease ws(pool);
    for (const UpdateRecord<T>& r : records)
      apply_record(target, first, r, 0, target.ncols, map, s, true, plan.product_threshold, *ws, products);
    return;
  }
  const std::size_t slices = (target.ncols + plan.chunk - 1) / plan.chunk;
  tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t t) {
    const std::size_t a = t * plan.chunk, b = std::min(target.ncols, a + plan.chunk);
    typename ScratchPool<UpdateWorkspace<T>>::Lease ws(pool);
    for (const UpdateRecord<T>& r : records)
      apply_record(target, first, r, a, b, map, s, false, dense::kNeverParallel, *ws, products);
  });
}

template u128 update_work<double>(std::span<const UpdateRecord<double>>);
template u128 update_work<cplx>(std::span<const UpdateRecord<cplx>>);
template void update_from_descendants<double>(PanelView<double>, std::uint64_t, std::span<const UpdateRecord<double>>,
                                              std::span<const std::int32_t>, const UpdateSettings&,
                                              ScratchPool<UpdateWorkspace<double>>&, ThreadBuffers<double>&);
template void update_from_descendants<cplx>(PanelView<cplx>, std::uint64_t, std::span<const UpdateRecord<cplx>>,
                                            std::span<const std::int32_t>, const UpdateSettings&,
                                            ScratchPool<UpdateWorkspace<cplx>>&, ThreadBuffers<cplx>&);

}  // namespace kestrix
