#pragma once
// Conjugate-orthogonal conjugate gradients for a complex symmetric system A x = b,
// preconditioned by the factor of a nearby system: the sweep solves a frequency this
// way when the previous frequency's factor is close enough. All products are plain
// transposes (r^T z, never conjugated); only the residual norms conjugate.
#include <complex>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace quellon::fd {

struct CocgOutcome {
  bool converged = false;
  std::size_t iterations = 0;
};

// y = A x.
using CocgProduct = std::function<void(std::span<const std::complex<double>>, std::span<std::complex<double>>)>;
// z = M^-1 r; false when the solve fails.
using CocgPreconditioner =
    std::function<bool(std::span<const std::complex<double>>, std::span<std::complex<double>>)>;

// Iterates from x = 0 until ||r|| <= tol ||b|| (converged) or `budget` iterations, a
// zero p^T A p or r^T z, or a failed preconditioning solve (not converged). A zero b
// converges at once with x = 0. `x` must hold b.size() values.
CocgOutcome cocg(std::span<const std::complex<double>> b, std::span<std::complex<double>> x, const CocgProduct& a,
                 const CocgPreconditioner& m_inv, std::size_t budget, double tol = 1e-10);

}  // namespace quellon::fd
