#pragma once
// The vector loops of the dense kernels (column updates and scalings), compiled once
// for the baseline and once for AVX2 and chosen at load time. Complex operands are
// never conjugated; results do not depend on the variant (no reassociation, no fused
// multiply-add).
#include <complex>
#include <cstddef>

namespace kestrix::vec {

// y[i] -= a * x[i]
void sub_scaled(std::size_t len, double a, const double* x, double* y);
void sub_scaled(std::size_t len, std::complex<double> a, const std::complex<double>* x, std::complex<double>* y);

// y[i] -= a1 * x1[i] + a2 * x2[i]
void sub_scaled2(std::size_t len, double a1, const double* x1, double a2, const double* x2, double* y);
void sub_scaled2(std::size_t len, std::complex<double> a1, const std::complex<double>* x1, std::complex<double> a2,
                 const std::complex<double>* x2, std::complex<double>* y);

// x[i] = a * x[i]
void scale(std::size_t len, double a, double* x);
void scale(std::size_t len, std::complex<double> a, std::complex<double>* x);

// y[i] = a * x[i]
void scaled(std::size_t len, double a, const double* x, double* y);
void scaled(std::size_t len, std::complex<double> a, const std::complex<double>* x, std::complex<double>* y);

// y[i] = x1[i] * a1 + x2[i] * a2
void scaled2(std::size_t len, double a1, const double* x1, double a2, const double* x2, double* y);
void scaled2(std::size_t len, std::complex<double> a1, const std::complex<double>* x1, std::complex<double> a2,
             const std::complex<double>* x2, std::complex<double>* y);

// y[i] -= x[i]
void sub(std::size_t len, const double* x, double* y);
void sub(std::size_t len, const std::complex<double>* x, std::complex<double>* y);

}  // namespace kestrix::vec
