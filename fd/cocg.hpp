#pragma once
// Conjugate-orthogonal conjugate gradients for complex symmetric systems A x = b,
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
  double residual = 1.0;  // ||r|| / ||b|| when it stopped (0 for a zero b)
};

using CocgVectors = std::vector<std::vector<std::complex<double>>>;
// y[k] = A x[k] for every k (the products of all recurrences still iterating, so that
// A can be read once for all of them).
using CocgProduct = std::function<void(std::span<const std::span<const std::complex<double>>>,
                                       std::span<const std::span<std::complex<double>>>)>;
// z[k] = M^-1 r[k] for every residual of the batch, in one solve; false when it fails.
using CocgPreconditioner = std::function<bool(std::span<const std::vector<std::complex<double>>>, CocgVectors&)>;

// After each step: the steps taken and the largest ||r|| / ||b|| of the right-hand sides
// still iterating; false stops them all (not converged).
using CocgMonitor = std::function<bool(std::size_t, double)>;

// Iterates each right-hand side b[k] from x[k] = 0 until ||r|| <= tol ||b|| (converged)
// or `budget` iterations, a zero p^T A p or r^T z, a failed preconditioning solve or
// the monitor's stop (not converged). The right-hand sides keep recurrences of their own; those still
// iterating are preconditioned together, so the factor is read once per step for all
// of them. The first failure ends every right-hand side (its outcome and the others'
// say how far each got). A zero b converges at once with x = 0.
std::vector<CocgOutcome> cocg(std::span<const std::vector<std::complex<double>>> b, CocgVectors& x,
                              const CocgProduct& a, const CocgPreconditioner& m_inv, std::size_t budget,
                              double tol = 1e-10, const CocgMonitor& monitor = {});

}  // namespace quellon::fd
