#pragma once
// The lower-trapezoid product C = A * B^T of the descendant and trailing updates,
// column block by column block. Complex blocks that do enough work per element go to
// a split kernel that forms the complex product from three real products.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>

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
// multiply count reaches `threshold` runs in parallel on the current pool.
template <class T>
void lower_product(T* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k, const T* a,
                   std::size_t lda, const T* b, std::size_t ldb, std::uint64_t threshold,
                   const ProductSettings& settings, ProductMode mode = ProductMode::Overwrite);

// The path of a complex column block of mb rows, w columns and depth k.
BlockPath complex_block_path(std::uint64_t mb, std::uint64_t k, std::uint64_t w, std::uint64_t threshold,
                             const ProductSettings& settings);

// The split kernel alone on a whole block (tests compare it with the library product).
void split_product(std::complex<double>* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k,
                   const std::complex<double>* a, std::size_t lda, const std::complex<double>* b,
                   std::size_t ldb, std::uint64_t tile, ProductMode mode);

// A product cut into row windows gives each entry the same bits as the whole product
// when every cut falls where the library's blocked kernels start a new group of rows
// (these multiples) and the library picks the same kernels for the parts; its kernels
// for small real products may round differently.
inline constexpr std::size_t kComplexRowGroup = 4;
inline constexpr std::size_t kRealRowGroup = 16;
// How far a row window's products may reach past the window (rows of C to keep room for).
inline constexpr std::size_t kWindowReach = kRealRowGroup - 1;

// Rows [r0, r1) of the lower product of m rows, Overwrite or Accumulate: every entry
// C(i, c) with r0 <= i < r1 and c <= i is formed as `lower_product` forms it for all m rows
// (same block paths, windows widened to whole row groups; see above). C(i, c) lives at
// c[(i - base) + c * ldc]; the products run over whole row groups, so rows in
// [base, min(m, r1 + kWindowReach)) may change too, and base <= r0 - min(r0, kWindowReach) is
// required. `library_only` takes every block through the library product (as the
// row-chunked parallel form of the updates does). Runs on the calling thread.
template <class T>
void lower_product_rows(T* c, std::size_t ldc, std::size_t base, std::size_t r0, std::size_t r1, std::size_t m,
                        std::size_t n, std::size_t k, const T* a, std::size_t lda, const T* b, std::size_t ldb,
                        std::uint64_t threshold, const ProductSettings& settings, bool library_only,
                        ProductMode mode);

extern template void lower_product_rows<double>(double*, std::size_t, std::size_t, std::size_t, std::size_t,
                                                std::size_t, std::size_t, std::size_t, const double*, std::size_t,
                                                const double*, std::size_t, std::uint64_t, const ProductSettings&,
                                                bool, ProductMode);
extern template void lower_product_rows<std::complex<double>>(
    std::complex<double>*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
    const std::complex<double>*, std::size_t, const std::complex<double>*, std::size_t, std::uint64_t,
    const ProductSettings&, bool, ProductMode);
extern template void lower_product<double>(double*, std::size_t, std::size_t, std::size_t, std::size_t,
                                           const double*, std::size_t, const double*, std::size_t,
                                           std::uint64_t, const ProductSettings&, ProductMode);
extern template void lower_product<std::complex<double>>(
    std::complex<double>*, std::size_t, std::size_t, std::size_t, std::size_t, const std::complex<double>*,
    std::size_t, const std::complex<double>*, std::size_t, std::uint64_t, const ProductSettings&, ProductMode);

}  // namespace kestrix::dense
