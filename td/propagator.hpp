#pragma once
// The Krylov exponential propagator: y(t + tau) = exp(tau A) y as beta V_k exp(tau H_k) e1
// from a CGS2 Arnoldi basis, k stopping at krylov_dim, at an exact breakdown or when
// the a-posteriori estimate falls below the tolerance; exp of the small Hessenberg
// block by scaling and squaring of a degree-18 Taylor polynomial.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "td/linear_map.hpp"

namespace quellon::td {

// Scratch of the small exponential: five k x k matrices, prepared for the largest k x k seen.
struct ExpmWorkspace {
  std::vector<double> scaled, sum, term, product, square;
  std::size_t prepared = 0;
  void prepare(std::size_t kk);
};

// The propagator's buffers, kept by the session across steps (only capacities persist).
struct KrylovWorkspace {
  std::vector<double> basis;  // (m + 1) rows of n
  std::vector<double> w;      // n
  std::vector<double> proj;   // m
  std::vector<double> h;      // m x m, row stride m
  std::vector<double> s, e;   // packed k x k blocks
  ExpmWorkspace expm;
  void ensure(std::size_t n, std::size_t m);
};

// The scaling exponent of a matrix of infinity norm nu: 0 up to 0.5, else
// ceil(log2 nu) + 1 (0 for a non-finite norm, whose exponential is not finite anyway).
int expm_scaling(double nu);

// exp(S) of the packed k x k row-major S into the first k k entries of out; returns
// the scaling exponent used.
int expm_small(std::span<const double> s, std::size_t k, std::span<double> out, ExpmWorkspace& scratch);
std::vector<double> expm_owned(std::span<const double> s, std::size_t k);

// out = exp(tau A) y (A of size n = y.size()), Krylov dimension at most m, tolerance
// tol (not positive: no early stop). Returns the dimension k used (0 for y = 0 or m = 0,
// out then zero; the operator is not applied for y = 0).
std::size_t expmv(const LinearMap& a, KrylovWorkspace& ws, std::span<const double> y, double tau, std::size_t m,
                  double tol, std::span<double> out);

// The augmented vectors of the driven form, kept by the session across frames.
struct DrivenBuffers {
  std::vector<double> state, result;  // n + q each
};

// The drive of one frame from its samples at 0, 1/3, 2/3 and 1 of the frame: the
// interpolating cubic p's values z_j = tau^j p^(j) at the frame start (tau the frame
// length), j = 0..3.
std::array<double, 4> cubic_drive(const std::array<double, 4>& g);

// One frame of dy/dt = A y + p(t) s with p the polynomial whose scaled derivatives at
// the frame start are `drive` (z_j = tau^j p^(j)(0)): y_next = the first n entries of
// exp(tau A~) [y; z] with A~ [y; z] = [A y + z_0 s; z_1 / tau, ..., z_q / tau, 0],
// exact for the polynomial drive (tolerance 1e-10).
std::size_t expmv_driven(const LinearMap& a, KrylovWorkspace& ws, DrivenBuffers& buffers, std::span<const double> y,
                         std::span<const double> s, std::span<const double> drive, double tau, std::size_t m,
                         std::span<double> y_next);

}  // namespace quellon::td
