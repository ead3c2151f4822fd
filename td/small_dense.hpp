#pragma once
// Small dense matrices of the time-domain solver (reference element, small
// exponentials): flat row-major buffers of doubles.
#include <cstddef>
#include <span>
#include <vector>

namespace quellon::td {

// Inverse of the n x n matrix `a` by Gauss-Jordan elimination with partial pivoting
// (ties keep the upper row). A best pivot not above 1e-300, or NaN, is the internal
// error "singular matrix in invert()".
std::vector<double> invert(std::span<const double> a, std::size_t n);

// C = A * B with A m x k and B k x n; the zero entries of A are skipped.
std::vector<double> multiply(std::span<const double> a, std::span<const double> b, std::size_t m,
                             std::size_t k, std::size_t n);

// P^T * Q * P of two n x n matrices, formed as (P^T Q) then times P.
std::vector<double> congruence(std::span<const double> p, std::span<const double> q, std::size_t n);

}  // namespace quellon::td
