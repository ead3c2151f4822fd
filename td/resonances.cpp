#include "td/resonances.hpp"

#include <fmt/format.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "common/host.hpp"
#include "td/operator.hpp"

namespace quellon::td {
namespace {

const char* info_text(Eigen::ComputationInfo info) {
  switch (info) {
    case Eigen::Success:
      return "Success";
    case Eigen::NumericalIssue:
      return "NumericalIssue";
    case Eigen::NoConvergence:
      return "NoConvergence";
    case Eigen::InvalidInput:
      return "InvalidInput";
  }
  return "Unknown";
}

// Doubles in IEEE total order (negative NaN < -inf < ... < inf < NaN).
std::int64_t total_order_key(double x) {
  std::int64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace

Result<std::vector<double>> cavity_resonances(const DgOperator& op, double c, std::size_t n) {
  const std::size_t n_dof = op.n_dof();
  // The matrix, the solver's Hessenberg and Schur forms and its work space: about four
  // dense copies.
  const double bytes = 4.0 * 8.0 * static_cast<double>(n_dof) * static_cast<double>(n_dof);
  const std::uint64_t available = host::available_memory();
  if (available > 0 && bytes > static_cast<double>(available))
    return fail(Error::runtime(fmt::format(
        "resonances: the dense operator of n_dof = {} needs about {:.0f} bytes, more than the {} bytes of "
        "available memory",
        n_dof, bytes, available)));

  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n_dof), static_cast<Eigen::Index>(n_dof));
  std::vector<double> x(n_dof, 0.0);
  for (std::size_t j = 0; j < n_dof; ++j) {
    x[j] = 1.0;
    op.apply(x, std::span<double>(a.col(static_cast<Eigen::Index>(j)).data(), n_dof));
    x[j] = 0.0;
  }
  std::vector<std::complex<double>> lambda;
  if (n_dof > 0) {
    Eigen::EigenSolver<Eigen::MatrixXd> solver(a, false);
    if (solver.info() != Eigen::Success)
      return fail(Error::runtime(fmt::format("eigenvalues: {}", info_text(solver.info()))));
    const auto& ev = solver.eigenvalues();
    lambda.assign(ev.data(), ev.data() + ev.size());
  }

  double scale = 0.0;
  for (const auto& l : lambda) scale = std::max(scale, std::fabs(l.imag()));
  const double threshold = 0.001 * scale;
  std::vector<std::complex<double>> candidates;
  for (const auto& l : lambda)
    if (std::fabs(l.imag()) > threshold) candidates.push_back(l);
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& p, const auto& q) {
    return total_order_key(p.real()) > total_order_key(q.real());
  });
  std::vector<double> kept;
  for (const auto& l : candidates) {
    const double f = (std::fabs(l.imag()) * c) / 6.283185307179586;
    const bool duplicate =
        std::any_of(kept.begin(), kept.end(), [f](double fk) { return std::fabs(f - fk) <= 0.001 * fk; });
    if (duplicate) continue;
    kept.push_back(f);
    if (kept.size() >= n) break;
  }
  std::sort(kept.begin(), kept.end(), [](double p, double q) { return total_order_key(p) < total_order_key(q); });
  return kept;
}

}  // namespace quellon::td
