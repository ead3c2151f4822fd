#include "td/propagator.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "common/internal_error.hpp"
#include "common/memory_budget.hpp"
#include "common/text_format.hpp"
#include "td/vector_kernels.hpp"

namespace quellon::td {
namespace {

void grow(std::vector<double>& v, std::size_t n) {
  if (v.size() < n) v.resize(n, 0.0);
}

// C = P Q (k x k, row-major): row by row, skipping zero entries of P, each product
// rounded before its sum.
void small_product(const double* p, const double* q, std::size_t k, double* c) {
  std::fill(c, c + k * k, 0.0);
  for (std::size_t r = 0; r < k; ++r)
    for (std::size_t j = 0; j < k; ++j) {
      const double prj = p[r * k + j];
      if (prj == 0.0) continue;
      const double* qj = q + j * k;
      double* cr = c + r * k;
      for (std::size_t col = 0; col < k; ++col) cr[col] = cr[col] + prj * qj[col];
    }
}

}  // namespace

void ExpmWorkspace::prepare(std::size_t kk) {
  if (prepared >= kk) return;
  for (auto* v : {&scaled, &sum, &term, &product, &square}) v->assign(kk, 0.0);
  prepared = kk;
}

void KrylovWorkspace::ensure(std::size_t n, std::size_t m) {
  using memory::plus;
  using memory::times;
  // m comes from the caller (krylov_dim): the sizes are checked before they could wrap.
  const std::uint64_t basis_values = times(n, plus(m, 1)), block_values = times(plus(m, 1), plus(m, 1));
  if (basis.size() < basis_values || s.size() < block_values) {
    const std::uint64_t values = plus(plus(basis_values, plus(n, m)), times(block_values, 8));
    memory::reserve_check(fmt::format("the Krylov basis and blocks of krylov_dim = {} on {} unknowns", m, n), values,
                          sizeof(double));
  }
  grow(basis, n * (m + 1));
  grow(w, n);
  grow(proj, m);
  if (h.size() < m * m) h.resize(m * m, 0.0);
  grow(s, (m + 1) * (m + 1));
  grow(e, (m + 1) * (m + 1));
  grow(coef, m);
}

int expm_scaling(double nu) {
  if (!(nu > 0.5)) return 0;
  if (!std::isfinite(nu)) return 0;
  const double s = std::ceil(std::log2(nu)) + 1.0;
  return s < 0.0 ? 0 : static_cast<int>(s);
}

int expm_small(std::span<const double> s, std::size_t k, std::span<double> out, ExpmWorkspace& scratch) {
  const std::size_t kk = k * k;
  QUELLON_ASSERT(s.size() >= kk && out.size() >= kk, "expm_small: matrix buffers shorter than k x k");
  scratch.prepare(kk);
  double nu = 0.0;
  for (std::size_t r = 0; r < k; ++r) {
    double row = -0.0;
    for (std::size_t c = 0; c < k; ++c) row += std::fabs(s[r * k + c]);
    nu = std::max(nu, row);
  }
  const int scaling = expm_scaling(nu);
  double sigma = 1.0;
  for (int i = 0; i < scaling; ++i) sigma *= 2.0;
  double* a = scratch.scaled.data();
  double* sum = scratch.sum.data();
  double* term = scratch.term.data();
  double* prod = scratch.product.data();
  for (std::size_t i = 0; i < kk; ++i) a[i] = s[i] / sigma;
  std::fill(sum, sum + kk, 0.0);
  std::fill(term, term + kk, 0.0);
  for (std::size_t i = 0; i < k; ++i) sum[i * k + i] = term[i * k + i] = 1.0;
  for (int q = 1; q <= 18; ++q) {
    small_product(term, a, k, prod);
    const double inv_q = 1.0 / q;
    for (std::size_t i = 0; i < kk; ++i) {
      term[i] = prod[i] * inv_q;
      sum[i] = sum[i] + term[i];
    }
  }
  for (int i = 0; i < scaling; ++i) {
    small_product(sum, sum, k, scratch.square.data());
    std::copy(scratch.square.begin(), scratch.square.begin() + static_cast<std::ptrdiff_t>(kk), sum);
  }
  std::copy(sum, sum + kk, out.begin());
  return scaling;
}

std::vector<double> expm_owned(std::span<const double> s, std::size_t k) {
  ExpmWorkspace scratch;
  std::vector<double> out(k * k);
  expm_small(s, k, out, scratch);
  return out;
}

namespace {

// A subdiagonal below this ends the Krylov space: it is invariant.
constexpr double KRYLOV_BREAKDOWN = 1e-12;

// The projection over tau of the basis whose leading k x k Hessenberg block is h (row
// stride `stride`) and whose next subdiagonal is eta: exp(tau H_k) e1 into coef (k
// values) and the estimate |tau| eta |e_k^T phi1(tau H_k) e1| of its error relative to
// the start vector, both from one exponential of [[tau H_k, e1], [0, 0]]. Unlike
// eta |e_k^T exp(tau H_k) e1| it has no time unit, and a basis whose Ritz values damp
// exp(tau H_k) to nothing does not make it small.
double projection_error(std::span<const double> h, std::size_t stride, std::size_t k, double eta, double tau,
                        std::vector<double>& s, std::vector<double>& e, std::vector<double>& coef,
                        ExpmWorkspace& scratch) {
  const std::size_t ka = k + 1;
  grow(s, ka * ka);
  grow(e, ka * ka);
  grow(coef, k);
  std::fill(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(ka * ka), 0.0);
  for (std::size_t r = 0; r < k; ++r)
    for (std::size_t c = 0; c < k; ++c) s[r * ka + c] = tau * h[r * stride + c];
  s[k] = 1.0;
  expm_small(s, ka, e, scratch);
  for (std::size_t r = 0; r < k; ++r) coef[r] = e[r * ka];
  return std::fabs(tau) * eta * std::fabs(e[(k - 1) * ka + k]);
}

// The cost of a basis of k vectors in passes over a vector: k operator applications
// (about APPLY_PASSES each), the Gram-Schmidt reads (two of every earlier row per new
// vector) and the combination.
constexpr double APPLY_PASSES = 4.0;
double basis_cost(std::size_t k) {
  const double kk = static_cast<double>(k);
  return kk * APPLY_PASSES + kk * (kk + 1.0) + kk;
}

// The part of a step whose projection error is err (allowed: what it may be) that the
// same basis is predicted to carry within its share: the error of a converging
// projection grows like t^(k+1), its share like t.
double predicted_fraction(double err, double allowed, std::size_t k) {
  if (!(err > 0.0) || !std::isfinite(err)) return 0.0;
  return std::min(1.0, 0.9 * std::pow(allowed / err, 1.0 / static_cast<double>(k)));
}

// Below this size a basis always grows: the first few vectors carry almost nothing.
constexpr std::size_t MIN_ECONOMIC_BASIS = 8;

}  // namespace

std::optional<std::string> krylov_tol_refusal(double tol) {
  if (tol >= MIN_KRYLOV_TOL && tol < 1.0) return std::nullopt;
  // An error as large as the state itself would accept any result.
  return fmt::format("tol must be a relative error of at least {} (the rounding of a Krylov step) and below 1, got {}",
                     text::exponent(MIN_KRYLOV_TOL), text::plain(tol));
}

double krylov_substep(std::span<const double> h, std::size_t stride, std::size_t k, double eta, double remaining,
                      double allowed_per_unit, std::vector<double>& s, std::vector<double>& e,
                      std::vector<double>& coef, ExpmWorkspace& scratch) {
  const double sign = remaining < 0.0 ? -1.0 : 1.0, whole = std::fabs(remaining);
  // The error of a converging projection grows like t^(k+1); per unit of t like t^k.
  const double exponent = 1.0 / static_cast<double>(k);
  double t = whole;
  for (int attempt = 0; attempt < 200 && t > whole * 1e-15; ++attempt) {
    const double err = projection_error(h, stride, k, eta, sign * t, s, e, coef, scratch);
    const double allowed = allowed_per_unit * t;
    if (err <= allowed) return sign * t;
    double factor = 0.1;
    if (std::isfinite(err) && err > 0.0) factor = std::clamp(0.9 * std::pow(allowed / err, exponent), 0.1, 0.9);
    t *= factor;
  }
  return 0.0;
}

std::optional<std::string> krylov_substep_refusal(double tau, double step, std::size_t substeps, double tol,
                                                  std::string_view basis, std::string_view remedy) {
  if (step == 0.0)
    return fmt::format("the Krylov propagator cannot meet tol={} with {}: no part of the step passes its error "
                       "estimate",
                       text::exponent(tol), basis);
  if (substeps == 0 && std::fabs(tau / step) > static_cast<double>(MAX_KRYLOV_SUBSTEPS))
    return fmt::format("a Krylov step of {} substeps (at most {}) would be needed to meet tol={} with {}: take "
                       "shorter steps or {}",
                       text::fixed(std::fabs(tau / step), 0), MAX_KRYLOV_SUBSTEPS, text::exponent(tol), basis, remedy);
  return std::nullopt;
}

namespace {

// Sets the exactly known part of the state at the start of a later substep (`done` of
// the step gone): a drive's clock, whose propagation by the basis would only add
// rounding.
using SubstepStart = std::function<void(std::span<double> x, double done)>;

Result<KrylovOutcome, std::string> propagate(const LinearMap& a, KrylovWorkspace& ws, std::span<const double> y,
                                             double tau, std::size_t m, double tol, std::span<double> out,
                                             const StopCheck& stop, const SubstepStart& restart) {
  const std::size_t n = y.size();
  QUELLON_ASSERT(out.size() >= n && a.size() == n, "expmv: operand sizes differ");
  if (m == 0) return fail(std::string("krylov_dim must be >= 1"));
  if (auto refusal = krylov_tol_refusal(tol)) return fail(std::move(*refusal));
  if (!std::isfinite(tau)) return fail(fmt::format("the step must be finite, got {}", text::plain(tau)));
  const std::span<double> x = out.first(n);
  std::copy(y.begin(), y.end(), x.begin());
  KrylovOutcome outcome;
  const double beta0 = std::sqrt(squared_norm(y));
  if (!std::isfinite(beta0)) return fail(std::string(NON_FINITE_STATE));
  if (beta0 == 0.0 || tau == 0.0) return outcome;
  ws.ensure(n, m);
  // The error a substep may make relative to its start, per unit of |tau|: the errors
  // of a decaying state add up to at most tol ||y||, those of a growing one (a step
  // backwards) to about tol times the result's norm.
  const double allowed_per_unit = tol / std::fabs(tau);
  double* basis = ws.basis.data();
  double* h = ws.h.data();
  const std::span<double> w(ws.w.data(), n);
  const std::span<const double> hess(ws.h.data(), m * m);
  double done = 0.0;
  while (done != tau) {
    const double remaining = tau - done;
    if (restart && done != 0.0) restart(x, done);
    const double beta = orthogonalise(x, {}, {}, ws.ortho).norm;  // no rows: the norm alone
    if (!std::isfinite(beta)) return fail(std::string(NON_FINITE_STATE));
    if (beta == 0.0) break;  // zero stays zero
    scale_into(std::span<double>(basis, n), x, 1.0 / beta);
    for (std::size_t r = 0; r < m; ++r) std::fill(h + r * m, h + r * m + m, 0.0);
    std::size_t k = 0, next_test = 1, tested = 0;
    double step = 0.0, last_err = 0.0, best_reach = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      a(std::span<const double>(basis + j * n, n), w);
      ++outcome.applies;
      const std::span<const double> rows(basis, (j + 1) * n);
      const std::span<double> proj(ws.proj.data(), j + 1);
      const double eta = orthogonalise(w, rows, proj, ws.ortho).norm;
      for (std::size_t r = 0; r <= j; ++r) h[r * m + j] = proj[r];
      if (!std::isfinite(eta)) return fail(std::string(NON_FINITE_STATE));
      k = j + 1;
      if (eta < KRYLOV_BREAKDOWN) {  // invariant: exact over any step
        projection_error(hess, m, k, 0.0, remaining, ws.s, ws.e, ws.coef, ws.expm);
        step = remaining;
        break;
      }
      if (k == m) {
        step = krylov_substep(hess, m, k, eta, remaining, allowed_per_unit, ws.s, ws.e, ws.coef, ws.expm);
        break;
      }
      // The rest of the step at once, when this basis already carries it. The test costs
      // a small exponential: once the estimate falls, it is asked again about half way to
      // where its rate of fall says it meets the tolerance.
      if (k >= next_test) {
        const double err = projection_error(hess, m, k, eta, remaining, ws.s, ws.e, ws.coef, ws.expm);
        const double allowed = allowed_per_unit * std::fabs(remaining);
        if (err <= allowed) {
          step = remaining;
          break;
        }
        // A larger basis carries a longer part of the step, but its orthogonalisation
        // grows with the square of its size: once the part it is predicted to carry per
        // unit of its cost falls, the basis stops growing.
        const double reach = std::fabs(remaining) * predicted_fraction(err, allowed, k) / basis_cost(k);
        if (k >= MIN_ECONOMIC_BASIS && reach < best_reach) {
          step = krylov_substep(hess, m, k, eta, remaining, allowed_per_unit, ws.s, ws.e, ws.coef, ws.expm);
          if (step != 0.0) break;
        }
        best_reach = std::max(best_reach, reach);
        std::size_t gap = std::max<std::size_t>(k / 4, 1);
        if (tested > 0 && err < last_err && err > 0.0) {
          const double per_column = std::log(last_err / err) / static_cast<double>(k - tested);
          const double needed = std::log(err / allowed) / per_column;
          gap = std::clamp<std::size_t>(static_cast<std::size_t>(std::min(needed * 0.5, 1e6)), 1, gap);
        }
        tested = k;
        last_err = err;
        next_test = k + gap;
      }
      h[(j + 1) * m + j] = eta;
      scale_into(std::span<double>(basis + (j + 1) * n, n), w, 1.0 / eta);
    }
    if (auto refusal = krylov_substep_refusal(tau, step, outcome.substeps, tol, fmt::format("krylov_dim = {}", m),
                                              "raise krylov_dim"))
      return fail(std::move(*refusal));
    ++outcome.substeps;
    for (std::size_t j = 0; j < k; ++j) ws.coef[j] = beta * ws.coef[j];
    combine_rows(x, std::span<const double>(basis, k * n), std::span<const double>(ws.coef.data(), k));
    done = step == remaining ? tau : done + step;
    if (done != tau && stop && stop()) {
      outcome.interrupted = true;
      break;
    }
  }
  return outcome;
}

}  // namespace

Result<KrylovOutcome, std::string> expmv(const LinearMap& a, KrylovWorkspace& ws, std::span<const double> y,
                                         double tau, std::size_t m, double tol, std::span<double> out,
                                         const StopCheck& stop) {
  return propagate(a, ws, y, tau, m, tol, out, stop, {});
}

Result<KrylovOutcome, std::string> expmv_driven(const LinearMap& a, KrylovWorkspace& ws, DrivenBuffers& buffers,
                                                std::span<const double> y, std::span<const double> s,
                                                const DrivePiece& piece, double tau, std::size_t m,
                                                std::span<double> y_next, const StopCheck& stop) {
  const std::size_t n = y.size(), q = piece.ratio.size();
  QUELLON_ASSERT(s.size() >= n && y_next.size() >= n && a.size() == n, "expmv_driven: operand sizes differ");
  if (q == 0) return expmv(a, ws, y, tau, m, RUN_KRYLOV_TOL, y_next, stop);
  grow(buffers.state, n + q);
  grow(buffers.result, n + q);
  std::copy(y.begin(), y.end(), buffers.state.begin());
  clock_at(piece, 0.0, std::span<double>(buffers.state.data() + n, q));
  auto augmented = [&](std::span<const double> x, std::span<double> out) {
    a(x.first(n), out.first(n));
    add_scaled_in_place(out.first(n), s.first(n), clock_drive(piece, x.subspan(n, q)));
    clock_rate(piece, x.subspan(n, q), tau, out.subspan(n, q));
  };
  const LinearMap aug(n + q, augmented);
  const SubstepStart clock = [&](std::span<double> x, double done) { clock_at(piece, done / tau, x.subspan(n, q)); };
  QUELLON_TRY(outcome, propagate(aug, ws, std::span<const double>(buffers.state.data(), n + q), tau, m,
                                 RUN_KRYLOV_TOL, std::span<double>(buffers.result.data(), n + q), stop, clock));
  std::copy(buffers.result.begin(), buffers.result.begin() + static_cast<std::ptrdiff_t>(n), y_next.begin());
  return outcome;
}

}  // namespace quellon::td
