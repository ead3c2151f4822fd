#include "sparse-solver/dense/blas.hpp"

#include <cblas.h>

#include <climits>
#include <fmt/format.h>

#include "common/internal_error.hpp"

namespace kestrix::dense {
namespace {

blasint blas_int(std::size_t v) {
  if (v > static_cast<std::size_t>(INT_MAX))
    quellon::internal_error(fmt::format("dense product: dimension {} exceeds the BLAS integer range", v));
  return static_cast<blasint>(v);
}

}  // namespace

template <class T>
void gemm_nt(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a, std::size_t lda,
             const T* b, std::size_t ldb, T beta, T* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  // BLAS rejects a leading dimension below 1 even when the operand is empty.
  const blasint ia = blas_int(std::max<std::size_t>(lda, 1)), ib = blas_int(std::max<std::size_t>(ldb, 1)),
                ic = blas_int(std::max<std::size_t>(ldc, 1));
  if constexpr (std::is_same_v<T, double>) {
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, blas_int(m), blas_int(n), blas_int(k), alpha, a,
                ia, b, ib, beta, c, ic);
  } else {
    cblas_zgemm(CblasColMajor, CblasNoTrans, CblasTrans, blas_int(m), blas_int(n), blas_int(k), &alpha,
                a, ia, b, ib, &beta, c, ic);
  }
}

template void gemm_nt<double>(std::size_t, std::size_t, std::size_t, double, const double*, std::size_t,
                              const double*, std::size_t, double, double*, std::size_t);
template void gemm_nt<std::complex<double>>(std::size_t, std::size_t, std::size_t, std::complex<double>,
                                            const std::complex<double>*, std::size_t,
                                            const std::complex<double>*, std::size_t,
                                            std::complex<double>, std::complex<double>*, std::size_t);

}  // namespace kestrix::dense
