#pragma once
// The dense products of the factorisation, on column-major blocks, through the
// serial OpenBLAS: every call runs on the calling thread; parallelism comes from the
// solver's own tasks. Complex operands are never conjugated.
#include <complex>
#include <cstddef>
#include <string>

namespace kestrix::dense {

// The kernels OpenBLAS runs ("Haswell", "SkylakeX", "Prescott", ...; empty when the
// library does not say). Opens the library when no product has yet.
const std::string& blas_core_name();

// C := alpha * A * B^T + beta * C; A is m x k (lda), B is n x k (ldb), C is m x n (ldc).
template <class T>
void gemm_nt(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a, std::size_t lda,
             const T* b, std::size_t ldb, T beta, T* c, std::size_t ldc);

extern template void gemm_nt<double>(std::size_t, std::size_t, std::size_t, double, const double*,
                                     std::size_t, const double*, std::size_t, double, double*,
                                     std::size_t);
extern template void gemm_nt<std::complex<double>>(std::size_t, std::size_t, std::size_t,
                                                   std::complex<double>, const std::complex<double>*,
                                                   std::size_t, const std::complex<double>*,
                                                   std::size_t, std::complex<double>,
                                                   std::complex<double>*, std::size_t);

}  // namespace kestrix::dense
