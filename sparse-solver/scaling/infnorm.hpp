#pragma once
// Infinity-norm equilibration of a symmetric matrix stored as its lower triangle:
// factors d with max_j |d_i a_ij d_j| brought towards 1 for every row i. Values are
// taken in absolute value; rows without a nonzero entry get factor 1.
#include <complex>
#include <vector>

#include "sparse-solver/sparse/csc.hpp"

namespace kestrix::infnorm {

// Iterative scaling: up to ten sweeps of d_i /= sqrt(row max of D A D), stopping once
// every nonempty row's maximum is within 1e-8 of 1. Never fails.
std::vector<double> equilibrate(const CscMatrix<double>& a);

// One sweep from d = 1: d_i = 1 / sqrt(largest |a_ij| (modulus) in row i); 1 where that
// is not a finite positive number. Never fails. Real and complex.
template <class T>
std::vector<double> one_pass(const CscMatrix<T>& a);

extern template std::vector<double> one_pass<double>(const CscMatrix<double>&);
extern template std::vector<double> one_pass<std::complex<double>>(const CscMatrix<std::complex<double>>&);

}  // namespace kestrix::infnorm
