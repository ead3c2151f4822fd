#include "td/propagator.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/internal_error.hpp"
#include "common/memory_budget.hpp"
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
  const std::uint64_t basis_values = times(n, plus(m, 1)), block_values = times(m, m);
  if (basis.size() < basis_values || h.size() < block_values) {
    const std::uint64_t values = plus(plus(basis_values, plus(n, m)), times(block_values, 8));
    memory::reserve_check(fmt::format("the Krylov basis and blocks of krylov_dim = {} on {} unknowns", m, n), values,
                          sizeof(double));
  }
  grow(basis, n * (m + 1));
  grow(w, n);
  grow(proj, m);
  if (h.size() < m * m) {
    h.resize(m * m, 0.0);
    s.assign(m * m, 0.0);
    e.assign(m * m, 0.0);
  }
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

std::size_t expmv(const LinearMap& a, KrylovWorkspace& ws, std::span<const double> y, double tau, std::size_t m,
                  double tol, std::span<double> out) {
  const std::size_t n = y.size();
  QUELLON_ASSERT(out.size() >= n && a.size() == n, "expmv: operand sizes differ");
  ws.ensure(n, m);
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
  const double beta2 = squared_norm(y);
  if (beta2 == 0.0 || m == 0) return 0;
  const double beta = std::sqrt(beta2);
  double* basis = ws.basis.data();
  {
    const double inv = 1.0 / beta;
    for (std::size_t i = 0; i < n; ++i) basis[i] = y[i] * inv;
  }
  double* h = ws.h.data();
  for (std::size_t r = 0; r < m; ++r) std::fill(h + r * m, h + r * m + m, 0.0);
  const std::size_t chunk = projection_chunk(n);
  std::span<double> w(ws.w.data(), n);
  std::size_t k = 0;

  // The scaled leading (k x k) block of H, packed, and its exponential into ws.e.
  auto exp_block = [&](std::size_t kb) {
    for (std::size_t r = 0; r < kb; ++r)
      for (std::size_t c = 0; c < kb; ++c) ws.s[r * kb + c] = tau * h[r * m + c];
    expm_small(ws.s, kb, ws.e, ws.expm);
  };

  for (std::size_t j = 0; j < m; ++j) {
    a(std::span<const double>(basis + j * n, n), w);
    const std::span<const double> rows(basis, (j + 1) * n);
    const std::span<double> proj(ws.proj.data(), j + 1);
    for (int pass = 0; pass < 2; ++pass) {
      project_on_basis(proj, rows, w);
      subtract_projections(w, rows, proj, chunk);
      for (std::size_t r = 0; r <= j; ++r) h[r * m + j] += proj[r];
    }
    const double eta2 = squared_norm(w);
    if (j + 1 == m) {
      k = m;
      break;
    }
    const double eta = std::sqrt(eta2);
    if (eta < 1e-12) {
      k = j + 1;
      break;
    }
    if (tol > 0.0) {
      exp_block(j + 1);
      const double estimate = eta * std::fabs(ws.e[j * (j + 1)]);
      if (estimate < tol) {
        k = j + 1;
        break;
      }
    }
    h[(j + 1) * m + j] = eta;
    const double inv = 1.0 / eta;
    double* next = basis + (j + 1) * n;
    for (std::size_t i = 0; i < n; ++i) next[i] = w[i] * inv;
  }

  exp_block(k);
  for (std::size_t j = 0; j < k; ++j) {
    const double cj = beta * ws.e[j * k];
    const double* vj = basis + j * n;
    for (std::size_t i = 0; i < n; ++i) out[i] = out[i] + cj * vj[i];
  }
  return k;
}

std::array<double, 4> cubic_drive(const std::array<double, 4>& g) {
  return {g[0], -5.5 * g[0] + 9.0 * g[1] - 4.5 * g[2] + g[3], 18.0 * g[0] - 45.0 * g[1] + 36.0 * g[2] - 9.0 * g[3],
          -27.0 * g[0] + 81.0 * g[1] - 81.0 * g[2] + 27.0 * g[3]};
}

std::size_t expmv_driven(const LinearMap& a, KrylovWorkspace& ws, DrivenBuffers& buffers, std::span<const double> y,
                         std::span<const double> s, std::span<const double> drive, double tau, std::size_t m,
                         std::span<double> y_next) {
  const std::size_t n = y.size(), q = drive.size();
  QUELLON_ASSERT(s.size() >= n && y_next.size() >= n && a.size() == n && q >= 1,
                 "expmv_driven: operand sizes differ");
  grow(buffers.state, n + q);
  grow(buffers.result, n + q);
  std::copy(y.begin(), y.end(), buffers.state.begin());
  std::copy(drive.begin(), drive.end(), buffers.state.begin() + static_cast<std::ptrdiff_t>(n));
  // z_j = tau^j p^(j): z_j' = z_{j+1} / tau, the last constant.
  const double inv_tau = 1.0 / tau;
  auto augmented = [&](std::span<const double> x, std::span<double> out) {
    a(x.first(n), out.first(n));
    const double g = x[n];
    for (std::size_t i = 0; i < n; ++i) out[i] = out[i] + g * s[i];
    for (std::size_t j = 0; j + 1 < q; ++j) out[n + j] = x[n + j + 1] * inv_tau;
    out[n + q - 1] = 0.0;
  };
  const LinearMap aug(n + q, augmented);
  const std::size_t k = expmv(aug, ws, std::span<const double>(buffers.state.data(), n + q), tau, m, 1e-10,
                              std::span<double>(buffers.result.data(), n + q));
  std::copy(buffers.result.begin(), buffers.result.begin() + static_cast<std::ptrdiff_t>(n), y_next.begin());
  return k;
}

}  // namespace quellon::td
