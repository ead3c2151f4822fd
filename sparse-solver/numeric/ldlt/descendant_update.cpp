#include "sparse-solver/numeric/ldlt/descendant_update.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <limits>

#include "common/internal_error.hpp"
#include "sparse-solver/dense/vector_ops.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
using bunch_kaufman::PanelView;

// A product window holds about kWindowScalars scalars of C (an L2-sized buffer) and never
// fewer than kMinWindowRows rows.
constexpr std::size_t kWindowScalars = std::size_t{1} << 16;
constexpr std::size_t kMinWindowRows = 128;
// The library's bits for an entry depend on the window whose product forms it. The
// parallel form therefore groups each slice's panel rows into cells from the slice's first
// column, cuts a share's rows in one cell into windows from the cell's first row, and
// gives its tasks whole cells: on any number of threads it makes the same products. An
// update has about kCellsPerUpdate cells of kMinCellRows to kMaxCellRows rows (a multiple
// of kCellRowStep): large products for one thread, enough tiles for many. Tasks take
// about kTilesPerThread tiles of cells per thread.
constexpr std::size_t kCellsPerUpdate = 16;
constexpr std::size_t kMinCellRows = 256;
constexpr std::size_t kMaxCellRows = 1024;
constexpr std::size_t kCellRowStep = 128;
constexpr std::size_t kTilesPerThread = 3;
// The W blocks of all records of a one-slice update are formed once and shared by its
// tiles when they take at most this many bytes; otherwise each tile forms its own.
constexpr std::size_t kSharedWBytes = std::size_t{4} << 20;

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
      const T d11 = k.d_diag[l], d21 = k.d_sub[l], d22 = k.d_diag[l + 1];
      const T* c1 = c0 + k.nrows;
      vec::scaled2(nn, d11, c0, d21, c1, w0);
      vec::scaled2(nn, d21, c0, d22, c1, w0 + nn);
      l += 2;
    } else {
      vec::scaled(nn, k.d_diag[l], c0, w0);
      l += 1;
    }
  }
}

// The kernel of a record's share of j's columns, decided on the whole share so that the
// share cut into row windows gives the same entries as in one piece: the small loops, the
// plain library product over rows (the parallel product of the one-slice form), or the
// lower product.
enum class Path { Small, Rows, Blocks };

// One record restricted to j's columns [a, b): k's off-diagonal positions p .. p + nn - 1
// are its columns, positions p .. p + m - 1 (to k's last row) its rows.
template <class T>
struct Share {
  const SourcePanel<T>* k = nullptr;
  std::size_t p = 0, nn = 0, m = 0;
  Path path = Path::Blocks;

  const std::uint32_t* rows() const { return k->rows + k->ncols + p; }
  const T* a() const { return k->panel + k->ncols + p; }  // leading dimension k->nrows
  std::size_t w_size() const { return nn * k->ncols; }
};

template <class T>
Share<T> share_of(const UpdateRecord<T>& rec, std::uint64_t first, std::size_t a, std::size_t b, const UpdateForm& form,
                  const UpdateSettings& s) {
  const SourcePanel<T>& k = rec.source;
  const std::uint32_t* off = k.rows + k.ncols;
  const std::size_t noff = k.nrows - k.ncols;
  QUELLON_ASSERT(rec.s <= rec.e && rec.e <= noff, "descendant update: record outside the source rows");
  Share<T> sh;
  sh.k = &k;
  sh.p = static_cast<std::size_t>(std::lower_bound(off + rec.s, off + rec.e, first + a) - off);
  const std::size_t q = static_cast<std::size_t>(std::lower_bound(off + sh.p, off + rec.e, first + b) - off);
  sh.nn = q - sh.p;
  if (sh.nn == 0) return sh;
  QUELLON_ASSERT(off[sh.p] >= first + a && off[q - 1] < first + b, "descendant update: column outside the slice");
  sh.m = noff - sh.p;
  const u128 work = u128(sh.m) * sh.nn * k.ncols;
  sh.path = form.allow_small && work < s.small_update_work ? Path::Small
            : work >= form.threshold                        ? Path::Rows
                                                            : Path::Blocks;
  return sh;
}

// Subtracts rows [w0, w1) (share positions) of the share's L_r D L_c^T from j's panel; `w`
// is the share's W. The product is formed window by window from w0 into `cbuf` (all zero
// between uses).
template <class T>
void apply_rows(const PanelView<T>& target, std::uint64_t first, const Share<T>& sh, const T* w, std::size_t w0,
                std::size_t w1, std::span<const std::int32_t> map, const UpdateSettings& s, u64 threshold,
                UpdateWorkspace<T>& ws, ScratchVector<T>& cbuf) {
  const SourcePanel<T>& k = *sh.k;
  const std::uint32_t* off = sh.rows();
  const std::size_t nn = sh.nn;
  ws.rel.resize(w1 - w0);
  for (std::size_t i = w0; i < w1; ++i) ws.rel[i - w0] = static_cast<std::uint32_t>(target_row(map, off[i]));
  const std::uint32_t* rel = ws.rel.data();

  if (sh.path == Path::Small) {
    // Too small for the product: each target column's sums are formed along k's
    // columns (contiguous in the panel), summed in increasing l, then subtracted once.
    for (std::size_t c = 0; c < nn && c < w1; ++c) {
      const std::size_t lo = std::max(c, w0), len = w1 - lo;
      ws.v.assign(len, T(0));
      T* sum = ws.v.data();
      for (std::size_t l = 0; l < k.ncols; ++l) {
        const T wl = w[c + l * nn];
        const T* col = sh.a() + lo + l * k.nrows;
        for (std::size_t i = 0; i < len; ++i) sum[i] += mul(col[i], wl);
      }
      T* tc = &target(0, off[c] - first);
      const std::uint32_t* r = rel + (lo - w0);
      for (std::size_t i = 0; i < len; ++i) tc[r[i]] -= sum[i];
    }
    return;
  }

  const std::size_t step = std::max(kWindowScalars / std::max<std::size_t>(nn, 1), kMinWindowRows);
  for (std::size_t x0 = w0; x0 < w1;) {
    const std::size_t x1 = std::min(w1, x0 + step);
    const std::size_t ld = x1 - x0, need = ld * std::min(nn, x1);
    if (cbuf.size() < need) cbuf.resize(need, T(0));
    // C accumulates into zeros (the library then skips its clearing pass) and the
    // buffer is cleared again after the subtraction.
    dense::lower_product_rows<T>(cbuf.data(), ld, x0, x1, sh.m, nn, k.ncols, sh.a(), k.nrows, w, nn, threshold,
                                 s.product, sh.path == Path::Rows, dense::ProductMode::Accumulate, s.stop);
    for (std::size_t c = 0; c < nn && c < x1; ++c) {
      const std::size_t lo = std::max(c, x0);
      T* tc = &target(0, off[c] - first);
      const T* src = cbuf.data() + (lo - x0) + c * ld;
      const std::uint32_t* r = rel + (lo - w0);
      for (std::size_t i = 0, len = x1 - lo; i < len; ++i) tc[r[i]] -= src[i];
    }
    std::fill(cbuf.begin(), cbuf.begin() + static_cast<std::ptrdiff_t>(need), T(0));
    x0 = x1;
  }
}

// The first share position from `lo` on whose panel row in j is r or later: k's rows are
// ascending, and so are their panel rows in j.
template <class T>
std::size_t first_at_row(const Share<T>& sh, std::span<const std::int32_t> map, std::size_t r, std::size_t lo) {
  const std::uint32_t* off = sh.rows();
  std::size_t hi = sh.m;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (target_row(map, off[mid]) < r) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Applies a share to j's panel rows [r0, r1): all its rows in one piece when the form has
// no cells, else cell by cell (r0 on a cell border).
template <class T>
void apply_share(const PanelView<T>& target, std::uint64_t first, const Share<T>& sh, const T* w, std::size_t r0,
                 std::size_t r1, std::span<const std::int32_t> map, const UpdateSettings& s, const UpdateForm& form,
                 UpdateWorkspace<T>& ws, ScratchVector<T>& cbuf) {
  if (form.cell_rows == 0) {
    apply_rows(target, first, sh, w, 0, sh.m, map, s, form.threshold, ws, cbuf);
    return;
  }
  std::size_t i0 = first_at_row(sh, map, r0, 0);
  for (std::size_t r = r0; r < r1 && i0 < sh.m; r += form.cell_rows) {
    const std::size_t i1 = first_at_row(sh, map, std::min(r1, r + form.cell_rows), i0);
    if (i0 < i1) apply_rows(target, first, sh, w, i0, i1, map, s, form.threshold, ws, cbuf);
    i0 = i1;
  }
}

// A part of j's panel that one parallel task updates: the columns [a, b) of one slice
// and the panel rows [r0, r1), whole cells.
struct Tile {
  std::size_t slice, a, b, r0, r1;
};

// The form of the record-by-record update on the task's thread: one slice, or the column
// slices of a chunked plan, each record whole.
template <class T>
void update_in_order(const PanelView<T>& target, std::uint64_t first, std::span<const UpdateRecord<T>> records,
                     std::span<const std::int32_t> map, const UpdateSettings& s, const UpdateForm& form,
                     ScratchPool<UpdateWorkspace<T>>& pool, ScratchVector<T>& cbuf) {
  typename ScratchPool<UpdateWorkspace<T>>::Lease ws(pool);
  for (std::size_t t = 0; t < form.slices; ++t) {
    const std::size_t a = t * form.width, b = std::min(target.ncols, a + form.width);
    for (const UpdateRecord<T>& r : records) {
      if (s.stop.stop_requested()) return;
      const Share<T> sh = share_of(r, first, a, b, form, s);
      if (sh.nn == 0) continue;
      ws->w.resize(sh.w_size());
      rows_times_d(*sh.k, sh.p, sh.nn, ws->w.data());
      apply_share(target, first, sh, ws->w.data(), a, target.nrows, map, s, form, *ws, cbuf);
    }
  }
}

// The same entries formed by tiles in parallel. Tiles write disjoint parts of j's panel
// and each applies the records in list order, so every entry receives the same
// subtractions in the same order as on one thread.
template <class T>
void update_in_tiles(const PanelView<T>& target, std::uint64_t first, std::span<const UpdateRecord<T>> records,
                     std::span<const std::int32_t> map, const UpdateSettings& s, const UpdateForm& form,
                     std::size_t threads, ScratchPool<UpdateWorkspace<T>>& pool, ThreadBuffers<T>& products) {
  const std::size_t tile_rows =
      std::max<std::size_t>(1, form.total_rows / (kTilesPerThread * threads) / form.cell_rows) * form.cell_rows;
  std::vector<Tile> tiles;
  for (std::size_t t = 0; t < form.slices; ++t) {
    const std::size_t a = t * form.width, b = std::min(target.ncols, a + form.width);
    for (std::size_t r0 = a; r0 < target.nrows; r0 += tile_rows)
      tiles.push_back({t, a, b, r0, std::min(target.nrows, r0 + tile_rows)});
  }

  // One slice: every record's W once, shared by the tiles, when it is small enough.
  ScratchVector<T> shared_w;
  std::vector<std::size_t> w_at;
  if (form.slices == 1 && tiles.size() > 1) {
    std::size_t total = 0;
    w_at.assign(records.size() + 1, 0);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Share<T> sh = share_of(records[i], first, 0, target.ncols, form, s);
      w_at[i] = total;
      total += sh.w_size();
    }
    w_at[records.size()] = total;
    if (total * sizeof(T) <= kSharedWBytes) {
      shared_w.resize(total);
      tbb::parallel_for(std::size_t{0}, records.size(), [&](std::size_t i) {
        const Share<T> sh = share_of(records[i], first, 0, target.ncols, form, s);
        if (sh.nn > 0) rows_times_d(*sh.k, sh.p, sh.nn, shared_w.data() + w_at[i]);
      });
    }
  }

  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, tiles.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        typename ScratchPool<UpdateWorkspace<T>>::Lease ws(pool);
        ScratchVector<T>& cbuf = products.local();
        for (std::size_t q = range.begin(); q != range.end(); ++q) {
          const Tile& tile = tiles[q];
          for (std::size_t i = 0; i < records.size(); ++i) {
            if (s.stop.stop_requested()) return;
            const Share<T> sh = share_of(records[i], first, tile.a, tile.b, form, s);
            if (sh.nn == 0 || first_at_row(sh, map, tile.r1, 0) == first_at_row(sh, map, tile.r0, 0)) continue;
            const T* w = shared_w.empty() ? nullptr : shared_w.data() + w_at[i];
            if (!w) {
              ws->w.resize(sh.w_size());
              rows_times_d(*sh.k, sh.p, sh.nn, ws->w.data());
              w = ws->w.data();
            }
            apply_share(target, first, sh, w, tile.r0, tile.r1, map, s, form, *ws, cbuf);
          }
        }
      },
      tbb::simple_partitioner());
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

UpdateForm plan_form(std::size_t nrows, std::size_t ncols, u128 work, const UpdateSettings& s) {
  const UpdatePlan plan = plan_update(ncols, work, s);
  // The plan fixes the arithmetic: column slices without the small loops, or one slice
  // whose large products run as row products. Threads only share out the work.
  UpdateForm form;
  if (ncols == 0) return form;
  form.width = plan.chunked ? plan.chunk : ncols;
  form.slices = (ncols + form.width - 1) / form.width;
  form.allow_small = !plan.chunked;
  form.threshold = plan.chunked ? dense::kNeverParallel : plan.product_threshold;
  form.parallel = plan.chunked || plan.product_threshold != dense::kNeverParallel;
  for (std::size_t t = 0; t < form.slices; ++t) form.total_rows += nrows - t * form.width;
  if (form.parallel) {
    const std::size_t share = (form.total_rows + kCellsPerUpdate - 1) / kCellsPerUpdate;
    form.cell_rows = std::clamp((share + kCellRowStep - 1) / kCellRowStep * kCellRowStep, kMinCellRows, kMaxCellRows);
  }
  return form;
}

template <class T>
void apply_updates(PanelView<T> target, std::uint64_t first, std::span<const UpdateRecord<T>> records,
                   std::span<const std::int32_t> map, const UpdateSettings& s, const UpdateForm& form,
                   ScratchPool<UpdateWorkspace<T>>& pool, ThreadBuffers<T>& products) {
  if (records.empty() || target.ncols == 0) return;
  QUELLON_ASSERT(form.slices > 0 && form.slices * form.width >= target.ncols, "descendant update: form of another panel");
  const std::size_t threads = settings::hardware_threads(ThreadCount::current());
  if (form.parallel && threads > 1) update_in_tiles(target, first, records, map, s, form, threads, pool, products);
  else update_in_order(target, first, records, map, s, form, pool, products.local());
}

template <class T>
void update_from_descendants(PanelView<T> target, std::uint64_t first, std::span<const UpdateRecord<T>> records,
                             std::span<const std::int32_t> map, const UpdateSettings& s,
                             ScratchPool<UpdateWorkspace<T>>& pool, ThreadBuffers<T>& products) {
  if (records.empty() || target.ncols == 0) return;
  const UpdateForm form = plan_form(target.nrows, target.ncols, update_work(records), s);
  apply_updates(target, first, records, map, s, form, pool, products);
}

template u128 update_work<double>(std::span<const UpdateRecord<double>>);
template u128 update_work<cplx>(std::span<const UpdateRecord<cplx>>);
template void apply_updates<double>(PanelView<double>, std::uint64_t, std::span<const UpdateRecord<double>>,
                                    std::span<const std::int32_t>, const UpdateSettings&, const UpdateForm&,
                                    ScratchPool<UpdateWorkspace<double>>&, ThreadBuffers<double>&);
template void apply_updates<cplx>(PanelView<cplx>, std::uint64_t, std::span<const UpdateRecord<cplx>>,
                                  std::span<const std::int32_t>, const UpdateSettings&, const UpdateForm&,
                                  ScratchPool<UpdateWorkspace<cplx>>&, ThreadBuffers<cplx>&);
template void update_from_descendants<double>(PanelView<double>, std::uint64_t, std::span<const UpdateRecord<double>>,
                                              std::span<const std::int32_t>, const UpdateSettings&,
                                              ScratchPool<UpdateWorkspace<double>>&, ThreadBuffers<double>&);
template void update_from_descendants<cplx>(PanelView<cplx>, std::uint64_t, std::span<const UpdateRecord<cplx>>,
                                            std::span<const std::int32_t>, const UpdateSettings&,
                                            ScratchPool<UpdateWorkspace<cplx>>&, ThreadBuffers<cplx>&);

}  // namespace kestrix
