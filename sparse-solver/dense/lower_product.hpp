#pragma once
// The lower-trapezoid product C = A * B^T of the descendant and trailing updates,
// column block by column block. Complex blocks that do enough work per element go to
// a split kernel that forms the complex product from three real products.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stop_token>

namespace kestrix::dense {

// Block decisions of the product (the dense-kernel settings of the solver).
struct ProductSettings {
  std::uint64_t block_cols = 256;       // column block width nb (below 1 counts as 1)
  std::uint64_t split_intensity = 64;   // rho: multiplies per touched element for the split kernel
  std::uint64_t split_block = 256;      // row and column tile X of the split kernel
};

// A threshold that no product reaches: every block runs on the calling thread.
inline constexpr std::uint64_t kNeverParallel = std::numeric_limits<std::uint64_t>::max();

// Overwrite: C = A B^T (entries above the diagonal may be written too).
// Accumulate: C += A B^T (entries above the diagonal may change too).
// Subtract: C -= A B^T on and below the diagonal only; C above it is not touched.
enum class ProductMode { Overwrite, Accumulate, Subtract };

// How one column block of a complex product is computed.
enum class BlockPath { ParallelLibrary, Library, Split };

// For 0 <= c < n and c <= i < m: C(i, c) (op)= sum_l A(i, l) B(c, l). A is m x k
// (lda), B is n x k (ldb), C is m x n (ldc); nothing is conjugated. A block whose
// multiply count reaches `threshold` runs in parallel on the current pool. Once `stop`
// is requested the rest may be left undone (C unspecified; gemm_nt).
template <class T>
void lower_product(T* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k, const T* a,
                   std::size_t lda, const T* b, std::size_t ldb, std::uint64_t threshold,
                   const ProductSettings& settings, ProductMode mode = ProductMode::Overwrite,
                   const std::stop_token& stop = {});

// The path of a complex column block of mb rows, w columns and depth k.
BlockPath complex_block_path(std::uint64_t mb, std::uint64_t k, std::uint64_t w, std::uint64_t threshold,
                             const ProductSettings& settings);

// The split kernel alone on a whole block (tests compare it with the library product).
void split_product(std::complex<double>* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k,
                   const std::complex<double>* a, std::size_t lda, const std::complex<double>* b,
                   std::size_t ldb, std::uint64_t tile, ProductMode mode);

// The library's result for an entry depends on the shape of the call that forms it (its
// rows, its columns, where the entry sits in it), and how it does so differs between its
// kernels. Parallel products therefore cut their rows into chunks that depend on the rows
// alone, never on the thread count, so every entry comes from the same call on any number
// of threads: chunks of at least kMinChunkRows rows (a multiple of kChunkRowStep), about
// kRowChunks of them.
inline constexpr std::size_t kRowChunks = 16;
inline constexpr std::size_t kMinChunkRows = 64;
inline constexpr std::size_t kChunkRowStep = 16;
std::size_t row_chunk(std::size_t rows);

// Rows [r0, r1) of the lower product of m rows, Overwrite or Accumulate: every entry
// C(i, c) with r0 <= i < r1 and c <= i, stored at c[(i - r0) + c * ldc] (entries above the
// diagonal may be written too). The blocks' paths are those `lower_product` takes for all
// m rows, but the products run over the window's rows only: an entry's bits depend on the
// window, so a caller whose results must not depend on the thread count fixes its windows.
// `library_only` takes every block through the library product (as the row-chunked
// parallel form of the updates does). Runs on the calling thread; `stop` as above.
template <class T>
void lower_product_rows(T* c, std::size_t ldc, std::size_t r0, std::size_t r1, std::size_t m, std::size_t n,
                        std::size_t k, const T* a, std::size_t lda, const T* b, std::size_t ldb,
                        std::uint64_t threshold, const ProductSettings& settings, bool library_only,
                        ProductMode mode, const std::stop_token& stop = {});

extern template void lower_product_rows<double>(double*, std::size_t, std::size_t, std::size_t, std::size_t,
                                                std::size_t, std::size_t, const double*, std::size_t, const double*,
                                                std::size_t, std::uint64_t, const ProductSettings&, bool,
                                                ProductMode, const std::stop_token&);
extern template void lower_product_rows<std::complex<double>>(
    std::complex<double>*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
    const std::complex<double>*, std::size_t, const std::complex<double>*, std::size_t, std::uint64_t,
    const ProductSettings&, bool, ProductMode, const std::stop_token&);
extern template void lower_product<double>(double*, std::size_t, std::size_t, std::size_t, std::size_t,
                                           const double*, std::size_t, const double*, std::size_t,
                                           std::uint64_t, const ProductSettings&, ProductMode,
                                           const std::stop_token&);
extern template void lower_product<std::complex<double>>(
    std::complex<double>*, std::size_t, std::size_t, std::size_t, std::size_t, const std::complex<double>*,
    std::size_t, const std::complex<double>*, std::size_t, std::uint64_t, const ProductSettings&, ProductMode,
    const std::stop_token&);

}  // namespace kestrix::dense
