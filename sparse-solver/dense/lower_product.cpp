#include "sparse-solver/dense/lower_product.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <vector>

#include "common/internal_error.hpp"
#include "sparse-solver/dense/blas.hpp"
#include "sparse-solver/dense/scratch_vector.hpp"
#include "sparse-solver/dense/vector_ops.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix::dense {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Per-thread scratch of one product at a time; a nested use on the same thread would
// hand out memory that is still in use.
template <class S>
class ThreadScratch {
 public:
  explicit ThreadScratch(std::size_t len) : slot_(slot()) {
    QUELLON_ASSERT(!slot_.busy, "dense product: per-thread scratch used twice on one thread");
    slot_.busy = true;
    if (slot_.data.size() < len) slot_.data.resize(len);
  }
  ~ThreadScratch() { slot_.busy = false; }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  S* data() { return slot_.data.data(); }

 private:
  struct Slot {
    ScratchVector<S> data;
    bool busy = false;
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }
  Slot& slot_;
};

// Rows [lo, hi) of one column block through the library: C rows below the block's
// diagonal square go straight into C; in Subtract mode the square is formed aside so
// that nothing above the diagonal changes.
template <class T>
void library_rows(T* c, std::size_t ldc, std::size_t lo, std::size_t hi, std::size_t w, std::size_t k,
                  const T* a, std::size_t lda, const T* b, std::size_t ldb, ProductMode mode,
                  const std::stop_token& stop) {
  if (mode != ProductMode::Subtract) {
    const T beta = mode == ProductMode::Accumulate ? T(1) : T(0);
    gemm_nt<T>(hi - lo, w, k, T(1), a + lo, lda, b, ldb, beta, c + lo, ldc, stop);
    return;
  }
  const std::size_t sq_hi = std::min(hi, w);
  if (lo < sq_hi) {
    const std::size_t rows = sq_hi - lo;
    ThreadScratch<T> sq(rows * w);
    gemm_nt<T>(rows, w, k, T(1), a + lo, lda, b, ldb, T(0), sq.data(), rows, stop);
    // Only the part on or below the diagonal: row lo + i against column col.
    for (std::size_t col = 0; col < w; ++col) {
      const std::size_t i0 = std::min(rows, col > lo ? col - lo : 0);
      vec::sub(rows - i0, sq.data() + i0 + col * rows, c + lo + i0 + col * ldc);
    }
  }
  const std::size_t rect_lo = std::max(lo, w);
  if (rect_lo < hi) gemm_nt<T>(hi - rect_lo, w, k, T(-1), a + rect_lo, lda, b, ldb, T(1), c + rect_lo, ldc, stop);
}

u64 saturating_product(u64 a, u64 b, u64 c) {
  const u128 p = u128(a) * b;
  if (p > std::numeric_limits<u64>::max()) return std::numeric_limits<u64>::max();
  const u128 q = p * c;
  return q > std::numeric_limits<u64>::max() ? std::numeric_limits<u64>::max() : static_cast<u64>(q);
}

}  // namespace

BlockPath complex_block_path(u64 mb, u64 k, u64 w, u64 threshold, const ProductSettings& s) {
  const u128 f = u128(mb) * k * w;
  if (f >= threshold || f > std::numeric_limits<u64>::max()) return BlockPath::ParallelLibrary;
  const u128 touched = u128(mb) * w + (u128(mb) + w) * k;
  if (f < u128(s.split_intensity) * touched) return BlockPath::Library;
  return BlockPath::Split;
}

namespace {

// The split kernel on rows [q0, q1) of a block of w columns (A and B offset to the block,
// C at the window's first row): row tiles of `tile` rows from q0, column tiles of `tile`
// columns; only entries on or below the diagonal are stored, and tiles wholly above it are
// skipped.
void split_window(cplx* c, std::size_t ldc, std::size_t q0, std::size_t q1, std::size_t w, std::size_t k,
                  const cplx* a, std::size_t lda, const cplx* b, std::size_t ldb, u64 tile, ProductMode mode,
                  const std::stop_token& stop) {
  if (w == 0 || q0 >= q1) return;
  tile = std::max<u64>(tile, 1);
  const std::size_t rb = std::min<std::size_t>(tile, q1 - q0), cb = std::min<std::size_t>(tile, w);
  // One packed operand pair at a time: each of the three real products packs its own
  // parts of A and B just before it runs, so the depth k costs rb + cb doubles per
  // level instead of three times that.
  ThreadScratch<double> scratch(3 * rb * cb + k * (rb + cb));
  double* const a_part = scratch.data();
  double* const b_part = a_part + rb * k;
  double* const p1 = b_part + cb * k;
  double* const p2 = p1 + rb * cb;
  double* const p3 = p2 + rb * cb;
  // Part 0: real parts, 1: imaginary parts, 2: their sums.
  const auto part = [](const cplx& v, int which) {
    return which == 0 ? v.real() : which == 1 ? v.imag() : v.real() + v.imag();
  };
  for (std::size_t cs = 0; cs < w && cs < q1; cs += cb) {
    const std::size_t cw = std::min(cb, w - cs);
    // Row tiles wholly above the diagonal of this column tile hold nothing to store.
    for (std::size_t rs = q0 + (cs > q0 ? (cs - q0) / rb * rb : 0); rs < q1; rs += rb) {
      if (stop.stop_requested()) return;
      const std::size_t rw = std::min(rb, q1 - rs);
      double* const out[3] = {p1, p2, p3};
      for (int which = 0; which < 3; ++which) {
        for (std::size_t l = 0; l < k; ++l)
          for (std::size_t j = 0; j < cw; ++j) b_part[j + l * cw] = part(b[cs + j + l * ldb], which);
        for (std::size_t l = 0; l < k; ++l)
          for (std::size_t i = 0; i < rw; ++i) a_part[i + l * rw] = part(a[rs + i + l * lda], which);
        gemm_nt<double>(rw, cw, k, 1.0, a_part, rw, b_part, cw, 0.0, out[which], rw, stop);
      }
      for (std::size_t j = 0; j < cw; ++j) {
        const std::size_t col = cs + j;
        const std::size_t i0 = col > rs ? col - rs : 0;
        double* cd = reinterpret_cast<double*>(c + (rs - q0) + col * ldc);
        const double* r1 = p1 + j * rw;
        const double* r2 = p2 + j * rw;
        const double* r3 = p3 + j * rw;
        if (mode == ProductMode::Overwrite) {
          for (std::size_t i = i0; i < rw; ++i) {
            cd[2 * i] = r1[i] - r2[i];
            cd[2 * i + 1] = r3[i] - r1[i] - r2[i];
          }
        } else {
          const double sign = mode == ProductMode::Subtract ? -1.0 : 1.0;
          for (std::size_t i = i0; i < rw; ++i) {
            cd[2 * i] += sign * (r1[i] - r2[i]);
            cd[2 * i + 1] += sign * (r3[i] - r1[i] - r2[i]);
          }
        }
      }
    }
  }
}

// Rows [q0, q1) of a library block of w columns (A and B offset to the block, C at the
// window's first row), over the columns that hold an entry on or below the diagonal.
template <class T>
void library_window(T* c, std::size_t ldc, std::size_t q0, std::size_t q1, std::size_t w, std::size_t k,
                    const T* a, std::size_t lda, const T* b, std::size_t ldb, ProductMode mode,
                    const std::stop_token& stop) {
  const T beta = mode == ProductMode::Accumulate ? T(1) : T(0);
  gemm_nt<T>(q1 - q0, std::min(w, q1), k, T(1), a + q0, lda, b, ldb, beta, c, ldc, stop);
}

}  // namespace

std::size_t row_chunk(std::size_t rows) {
  const std::size_t share = (rows + kRowChunks - 1) / kRowChunks;
  return std::max(kMinChunkRows, (share + kChunkRowStep - 1) / kChunkRowStep * kChunkRowStep);
}

void split_product(cplx* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k, const cplx* a,
                   std::size_t lda, const cplx* b, std::size_t ldb, u64 tile, ProductMode mode) {
  split_window(c, ldc, 0, m, n, k, a, lda, b, ldb, tile, mode, {});
}

template <class T>
void lower_product_rows(T* c, std::size_t ldc, std::size_t r0, std::size_t r1, std::size_t m, std::size_t n,
                        std::size_t k, const T* a, std::size_t lda, const T* b, std::size_t ldb, u64 threshold,
                        const ProductSettings& s, bool library_only, ProductMode mode,
                        const std::stop_token& stop) {
  r1 = std::min(r1, m);
  if (n == 0 || r0 >= r1) return;
  QUELLON_ASSERT(n <= m && mode != ProductMode::Subtract, "lower product rows: window outside the product");
  if (library_only) {
    library_window(c, ldc, r0, r1, n, k, a, lda, b, ldb, mode, stop);
    return;
  }
  const std::size_t nb = static_cast<std::size_t>(std::max<u64>(s.block_cols, 1));
  for (std::size_t y = 0; y < n && y < r1; y += nb) {
    const std::size_t w = std::min(nb, n - y), mb = m - y;
    // The window's rows of the block, from block row q0 = C row y + q0, in column y.
    const std::size_t q0 = std::max(y, r0) - y, q1 = r1 - y;
    T* cb = c + (y + q0 - r0) + y * ldc;
    if constexpr (is_complex_v<T>) {
      if (complex_block_path(mb, k, w, threshold, s) == BlockPath::Split) {
        split_window(cb, ldc, q0, q1, w, k, a + y, lda, b + y, ldb, s.split_block, mode, stop);
        continue;
      }
    }
    library_window(cb, ldc, q0, q1, w, k, a + y, lda, b + y, ldb, mode, stop);
  }
}

template <class T>
void lower_product(T* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k, const T* a,
                   std::size_t lda, const T* b, std::size_t ldb, u64 threshold, const ProductSettings& s,
                   ProductMode mode, const std::stop_token& stop) {
  if (n == 0 || m == 0) return;
  QUELLON_ASSERT(n <= m, "lower product: more columns than rows");
  const std::size_t nb = static_cast<std::size_t>(std::max<u64>(s.block_cols, 1));
  // Every column block is cut into pieces: the row chunks of a block that reaches the
  // threshold, else the whole block. A piece's call depends on its block alone, so the
  // pieces of all blocks can run as one parallel loop (no join between blocks) and still
  // give each entry the bits of one thread.
  struct Piece {
    std::size_t y, w, lo, hi;
    bool split;
  };
  std::vector<Piece> pieces;
  bool any_parallel = false;
  for (std::size_t y = 0; y < n; y += nb) {
    const std::size_t w = std::min(nb, n - y), mb = m - y;
    bool parallel = false, split = false;
    if constexpr (is_complex_v<T>) {
      const BlockPath path = complex_block_path(mb, k, w, threshold, s);
      parallel = path == BlockPath::ParallelLibrary;
      split = path == BlockPath::Split;
    } else {
      parallel = saturating_product(mb, k, w) >= threshold;
    }
    any_parallel = any_parallel || parallel;
    const std::size_t chunk = parallel ? row_chunk(mb) : mb;
    for (std::size_t lo = 0; lo < mb; lo += chunk) pieces.push_back({y, w, lo, std::min(mb, lo + chunk), split});
  }
  const auto run = [&](const Piece& p) {
    T* cb = c + p.y + p.y * ldc;
    if constexpr (is_complex_v<T>) {
      if (p.split) {
        split_window(cb + p.lo, ldc, p.lo, p.hi, p.w, k, a + p.y, lda, b + p.y, ldb, s.split_block, mode, stop);
        return;
      }
    }
    library_rows(cb, ldc, p.lo, p.hi, p.w, k, a + p.y, lda, b + p.y, ldb, mode, stop);
  };
  if (!any_parallel || pieces.size() < 2) {
    for (const Piece& p : pieces) run(p);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) run(pieces[i]);
                    },
                    tbb::simple_partitioner());
}

template void lower_product_rows<double>(double*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
                                         std::size_t, const double*, std::size_t, const double*, std::size_t, u64,
                                         const ProductSettings&, bool, ProductMode, const std::stop_token&);
template void lower_product_rows<cplx>(cplx*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
                                       std::size_t, const cplx*, std::size_t, const cplx*, std::size_t, u64,
                                       const ProductSettings&, bool, ProductMode, const std::stop_token&);
template void lower_product<double>(double*, std::size_t, std::size_t, std::size_t, std::size_t, const double*,
                                    std::size_t, const double*, std::size_t, u64, const ProductSettings&,
                                    ProductMode, const std::stop_token&);
template void lower_product<cplx>(cplx*, std::size_t, std::size_t, std::size_t, std::size_t, const cplx*,
                                  std::size_t, const cplx*, std::size_t, u64, const ProductSettings&,
                                  ProductMode, const std::stop_token&);

}  // namespace kestrix::dense
