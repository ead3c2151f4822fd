#pragma once
// The dense products of the factorisation, on column-major blocks, through the
// serial OpenBLAS: every call runs on the calling thread; parallelism comes from the
// solver's own tasks. Complex operands are never conjugated.
#include <complex>
#include <cstddef>
#include <stop_token>
#include <string>

namespace kestrix::dense {

// The kernels OpenBLAS runs ("Haswell", "SkylakeX", "Prescott", ...; empty when the
// library does not say). Opens the library when no product has yet.
const std::string& blas_core_name();

// C := alpha * A * B^T + beta * C; A is m x k (lda), B is n x k (ldb), C is m x n (ldc).
// Under an address-space limit the product may wait for a work buffer
// (blas_buffers.hpp); a stop request ends that wait and leaves C unspecified, for a
// caller that then fails as stopped.
template <class T>
void gemm_nt(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a, std::size_t lda,
             const T* b, std::size_t ldb, T beta, T* c, std::size_t ldc, const std::stop_token& stop = {});

extern template void gemm_nt<double>(std::size_t, std::size_t, std::size_t, double, const double*,
                                     std::size_t, const double*, std::size_t, double, double*,
                                     std::size_t, const std::stop_token&);
extern template void gemm_nt<std::complex<double>>(std::size_t, std::size_t, std::size_t,
                                                   std::complex<double>, const std::complex<double>*,
                                                   std::size_t, const std::complex<double>*,
                                                   std::size_t, std::complex<double>,
                                                   std::complex<double>*, std::size_t,
                                                   const std::stop_token&);

}  // namespace kestrix::dense
