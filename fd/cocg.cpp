#include "fd/cocg.hpp"

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"

namespace quellon::fd {
namespace {

using C = std::complex<double>;

double norm2(std::span<const C> v) {
  double s = 0.0;
  for (const C& x : v) s += std::norm(x);
  return std::sqrt(s);
}

// The unconjugated product sum a_i b_i.
C dot_t(std::span<const C> a, std::span<const C> b) {
  C s{};
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

CocgOutcome cocg(std::span<const C> b, std::span<C> x, const CocgProduct& a, const CocgPreconditioner& m_inv,
                 std::size_t budget, double tol) {
  const std::size_t n = b.size();
  QUELLON_ASSERT(x.size() == n, "COCG solution of the right-hand side's length");
  std::fill(x.begin(), x.end(), C{});
  const double b_norm = norm2(b);
  if (b_norm == 0.0) return {true, 0};

  std::vector<C> r(b.begin(), b.end()), z(n), p(n), q(n);
  if (!m_inv(r, z)) return {false, 0};
  p = z;
  C rho = dot_t(r, z);
  CocgOutcome out;
  while (out.iterations < budget) {
    a(p, q);
    const C sigma = dot_t(p, q);
    if (sigma == C{}) return out;
    const C alpha = rho / sigma;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * q[i];
    }
    ++out.iterations;
    if (norm2(r) / b_norm <= tol) {
      out.converged = true;
      return out;
    }
    if (!m_inv(r, z)) return out;
    const C rho_next = dot_t(r, z);
    if (rho == C{}) return out;
    const C beta = rho_next / rho;
    for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
    rho = rho_next;
  }
  return out;
}

}  // namespace quellon::fd
