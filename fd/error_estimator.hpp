#pragma once
// A residual error indicator per tetrahedron for one solved field: the volume
// residual of the source-free equation (its mass part) and the jumps of the
// tangential curl across interior faces, weighted by the element size (in the manner
// of Monk's estimator), with Doerfler marking of the tetrahedra that carry a fraction
// theta of the squared total. Diagnostic only.
#include <array>
#include <cstddef>
#include <vector>

#include "common/result.hpp"
#include "fd/sweep_result.hpp"

namespace quellon::fd {

struct ProblemFD;

struct ErrorIndicator {
  std::vector<double> eta;               // per tetrahedron
  double total = 0.0;                    // sqrt(sum eta^2)
  std::vector<std::size_t> marked;       // largest eta first
  std::vector<double> volume_residuals;  // normalised units
  std::vector<double> face_jumps;        // normalised units
  std::vector<double> h_k;               // longest edge, m
  std::vector<std::array<double, 3>> tet_centroids;  // m
  std::vector<double> h_k_normalised;
  double freq_hz = 0.0;
  double theta = 0.0;
};

namespace error_estimator {

// The indicator of the solution (freq_idx, port_idx). An IndexError-kind error when
// the result holds no such solution; a Value-kind one for a solution of another basis;
// a Runtime-kind one when an indicator is not a number.
Result<ErrorIndicator> element_errors(const ProblemFD& problem, const SweepResult& result, std::size_t freq_idx,
                                      std::size_t port_idx, double theta);

// Doerfler marking: indices by eta, largest first (ties in index order), until their
// squared sum reaches theta * total^2; at least one when there is any.
std::vector<std::size_t> doerfler_mark(const std::vector<double>& eta, double total, double theta);

}  // namespace error_estimator
}  // namespace quellon::fd
