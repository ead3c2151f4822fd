/*
 * Solves several complex symmetric systems side by side, each with its own recurrence but sharing
 * the matrix product and the preconditioning solve. A step multiplies all live directions, updates
 * each solution and residual, removes the converged systems, then preconditions the remaining
 * residuals and forms new directions. The list of live recurrences is the shared state: it shrinks
 * as systems converge, and index ties each entry to its place in b and x.
 */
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
  // Without conjugation this can be zero for nonzero vectors: (1, i) with itself gives 1 - 1 = 0.
  // The callers therefore test for zero before dividing.
  C s{};
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// One right-hand side's recurrence.
struct Recurrence {
  std::size_t index = 0;  // into b and x
  double b_norm = 0.0;
  // Residual, preconditioned residual, search direction and A p; rho holds r^T z.
  std::vector<C> r, z, p, q;
  C rho{};
};

}  // namespace

std::vector<CocgOutcome> cocg(std::span<const std::vector<C>> b, std::vector<std::vector<C>>& x, const CocgProduct& a,
                              const CocgPreconditioner& m_inv, std::size_t budget, double tol,
                              const CocgMonitor& monitor) {
  std::vector<CocgOutcome> out(b.size());
  x.assign(b.size(), {});
  std::vector<Recurrence> live;
  for (std::size_t k = 0; k < b.size(); ++k) {
    x[k].assign(b[k].size(), C{});
    const double b_norm = norm2(b[k]);
    // A zero norm would later divide the residual, so this system never joins the live list.
    if (b_norm == 0.0) {
      out[k].converged = true;
      out[k].residual = 0.0;
      continue;
    }
    const std::size_t n = b[k].size();
    // The residual starts as b itself because x starts at zero.
    live.push_back({k, b_norm, b[k], std::vector<C>(n), std::vector<C>(n), std::vector<C>(n), C{}});
  }

  // z = M^-1 r for every live recurrence, in one batched solve.
  std::vector<std::vector<C>> residuals, solved;
  const auto precondition = [&]() {
    residuals.resize(live.size());
    for (std::size_t i = 0; i < live.size(); ++i) residuals[i] = live[i].r;
    if (!m_inv(residuals, solved)) return false;
    QUELLON_ASSERT(solved.size() == live.size(), "one preconditioned residual per right-hand side");
    for (std::size_t i = 0; i < live.size(); ++i) {
      QUELLON_ASSERT(solved[i].size() == live[i].r.size(), "a preconditioned residual of the residual's length");
      // Swapping avoids a copy and leaves the old buffer in solved for the next batch.
      live[i].z.swap(solved[i]);
    }
    return true;
  };

  if (live.empty() || !precondition()) return out;
  for (Recurrence& s : live) {
    s.p = s.z;
    s.rho = dot_t(s.r, s.z);
  }
  // q = A p for every live recurrence, in one product.
  std::vector<std::span<const C>> ps;
  std::vector<std::span<C>> qs;
  const auto multiply = [&]() {
    // Converged entries are erased from live, so the spans are gathered afresh for each product.
    ps.clear();
    qs.clear();
    for (Recurrence& s : live) {
      ps.emplace_back(s.p);
      qs.emplace_back(s.q);
    }
    a(ps, qs);
  };

  for (std::size_t step = 1; !live.empty(); ++step) {
    multiply();
    double worst = 0.0;
    for (std::size_t i = 0; i < live.size();) {
      Recurrence& s = live[i];
      CocgOutcome& o = out[s.index];
      // Live systems have all taken the same number of steps, so the budget stops them together,
      // before any update of this step.
      if (o.iterations >= budget) return out;
      const C sigma = dot_t(s.p, s.q);
      // Systems earlier in the list have already taken this step, so iteration counts may differ
      // by one on this exit.
      if (sigma == C{}) return out;
      const C alpha = s.rho / sigma;
      std::vector<C>& xs = x[s.index];
      for (std::size_t j = 0; j < xs.size(); ++j) {
        xs[j] += alpha * s.p[j];
        // The residual is carried by recurrence, not recomputed as b - A x.
        s.r[j] -= alpha * s.q[j];
      }
      ++o.iterations;
      o.residual = norm2(s.r) / s.b_norm;
      if (o.residual <= tol) {
        o.converged = true;
        // The next entry slides into slot i, so i stays put.
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        worst = std::max(worst, o.residual);
        ++i;
      }
    }
    // The monitor is asked before preconditioning, so a stop saves that solve.
    if (live.empty() || (monitor && !monitor(step, worst)) || !precondition()) return out;
    for (Recurrence& s : live) {
      const C rho_next = dot_t(s.r, s.z);
      // A zero rho is caught one step late: it makes alpha zero, so that step leaves x unchanged,
      // and the ratio below would then be undefined.
      if (s.rho == C{}) return out;
      const C beta = rho_next / s.rho;
      for (std::size_t j = 0; j < s.p.size(); ++j) s.p[j] = s.z[j] + beta * s.p[j];
      s.rho = rho_next;
    }
  }
  return out;
}

}  // namespace quellon::fd
