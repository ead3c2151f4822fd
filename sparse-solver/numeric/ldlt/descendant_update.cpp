#include "sparse-solver/numeric/ldlt/descendant_update.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

#include "common/internal_error.hpp"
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

// out(l) = row `pos` of k's off-diagonal part times D_k, for every column l of k.
template <class T>
void row_times_d(const SourcePanel<T>& k, std::size_t pos, T* out) {
  const T* row = k.panel + k.ncols + pos;
  for (std::size_t l = 0; l < k.ncols;) {
    const T x0 = row[l * k.nrows];
    if (k.kind[l] & 1) {
      QUELLON_ASSERT(l + 1 < k.ncols, "descendant update: 2x2 pivot at the last column");
      const T x1 = row[(l + 1) * k.nrows];
      out[l] = mul(x0, k.d_diag[l]) + mul(x1, k.d_sub[l]);
      out[l + 1] = mul(x0, k.d_sub[l]) + mul(x1, k.d_diag[l + 1]);
      l += 2;
    } else {
      out[l] = mul(x0, k.d_diag[l]);
      l += 1;
    }
  }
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

// One record restricted to j's columns [a, b).
template <class T>
void apply_record(const PanelView<T>& target, std::uint64_t first, const UpdateRecord<T>& rec, std::size_t a,
                  std::size_t b, std::span<const std::int32_t> map, const UpdateSettings& s, bool allow_small,
                  u64 threshold, UpdateWorkspace<T>& ws) {
  const SourcePanel<T>& k = rec.source;
  const std::uint32_t* off = k.rows + k.ncols;
  const std::size_t noff = k.nrows - k.ncols;
  QUELLON_ASSERT(rec.s <= rec.e && rec.e <= noff, "descendant update: record outside the source rows");
  const std::size_t p = static_cast<std::size_t>(std::lower_bound(off + rec.s, off + rec.e, first + a) - off);
  const std::size_t q = static_cast<std::size_t>(std::lower_bound(off + p, off + rec.e, first + b) - off);
  const std::size_t nn = q - p;
  if (nn == 0) return;
  const std::size_t m = noff - p;

  if (allow_small && u128(m) * nn * k.ncols < s.small_update_work) {
    ws.v.resize(k.ncols);
    for (std::size_t pa = p; pa < q; ++pa) {
      row_times_d(k, pa, ws.v.data());
      const std::size_t c = off[pa] - first;
      T* col = &target(0, c);
      for (std::size_t pb = pa; pb < noff; ++pb) {
        T sum(0);
        const T* row = k.panel + k.ncols + pb;
        for (std::size_t l = 0; l < k.ncols; ++l) sum += mul(row[l * k.nrows], ws.v[l]);
        col[target_row(map, off[pb])] -= sum;
      }
    }
    return;
  }

  ws.w.resize(nn * k.ncols);
  rows_times_d(k, p, nn, ws.w.data());
  // C accumulates into zeros (no separate clearing pass in the library) and is
  // cleared again as it is scattered.
  if (ws.c.size() < m * nn) ws.c.resize(m * nn, T(0));
  dense::lower_product<T>(ws.c.data(), m, m, nn, k.ncols, k.panel + k.ncols + p, k.nrows, ws.w.data(), nn,
                          threshold, s.product, dense::ProductMode::Accumulate);
  ws.rel.resize(m);
  for (std::size_t i = 0; i < m; ++i) ws.rel[i] = static_cast<std::uint32_t>(target_row(map, off[p + i]));
  QUELLON_ASSERT(off[p] >= first + a && off[q - 1] < first + b, "descendant update: column outside the slice");
  const std::uint32_t* rel = ws.rel.data();
  for (std::size_t c = 0; c < nn; ++c) {
    T* col = &target(0, off[p + c] - first);
    T* src = ws.c.data() + c * m;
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
                             ScratchPool<UpdateWorkspace<T>>& pool) {
  if (records.empty() || target.ncols == 0) return;
  const UpdatePlan plan = plan_update(target.ncols, update_work(records), s);
  if (!plan.chunked) {
    typename ScratchPool<UpdateWorkspace<T>>::Lease ws(pool);
    for (const UpdateRecord<T>& r : records)
      apply_record(target, first, r, 0, target.ncols, map, s, true, plan.product_threshold, *ws);
    return;
  }
  const std::size_t slices = (target.ncols + plan.chunk - 1) / plan.chunk;
  tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t t) {
    const std::size_t a = t * plan.chunk, b = std::min(target.ncols, a + plan.chunk);
    typename ScratchPool<UpdateWorkspace<T>>::Lease ws(pool);
    for (const UpdateRecord<T>& r : records)
      apply_record(target, first, r, a, b, map, s, false, dense::kNeverParallel, *ws);
  });
}

template u128 update_work<double>(std::span<const UpdateRecord<double>>);
template u128 update_work<cplx>(std::span<const UpdateRecord<cplx>>);
template void update_from_descendants<double>(PanelView<double>, std::uint64_t, std::span<const UpdateRecord<double>>,
                                              std::span<const std::int32_t>, const UpdateSettings&,
                                              ScratchPool<UpdateWorkspace<double>>&);
template void update_from_descendants<cplx>(PanelView<cplx>, std::uint64_t, std::span<const UpdateRecord<cplx>>,
                                            std::span<const std::int32_t>, const UpdateSettings&,
                                            ScratchPool<UpdateWorkspace<cplx>>&);

}  // namespace kestrix
