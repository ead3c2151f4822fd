// The Krylov exponential on the GPU operator: Arnoldi with single-precision products
// and a double-precision basis, the small exponential on the host, the combination on
// the device; a drive's polynomial rows stay on the host. Both forms stop at an exact breakdown (a subdiagonal below 1e-12) as the
// CPU propagator does: dividing by that norm would fill the basis with NaN.
#include "td/gpu/expmv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/internal_error.hpp"
#include "td/propagator.hpp"

namespace quellon::td {
namespace {

using gpu::GROUP;

// A subdiagonal norm below this ends the Krylov space: it is invariant.
constexpr double BREAKDOWN = 1e-12;

// Bytes of the f64 reductions' local scratch: one double per work-item.
constexpr LocalBytes F64_SCRATCH{GROUP * sizeof(double)};

std::size_t round_up(std::size_t n) { return (n + GROUP - 1) / GROUP * GROUP; }

std::int32_t i32(std::size_t v) { return static_cast<std::int32_t>(v); }

// exp(h H_k) of the leading k x k block of the row-stride-`stride` H, times beta, first
// column: the coefficients of the basis rows.
std::vector<double> krylov_coefficients(std::span<const double> hess, std::size_t stride, std::size_t k, double h,
                                        double beta) {
  std::vector<double> scaled(k * k);
  for (std::size_t r = 0; r < k; ++r)
    for (std::size_t c = 0; c < k; ++c) scaled[r * k + c] = h * hess[r * stride + c];
  const std::vector<double> e = expm_owned(scaled, k);
  std::vector<double> coef(k);
  for (std::size_t r = 0; r < k; ++r) coef[r] = beta * e[r * k];
  return coef;
}

// Takes the Krylov set out of the operator for one computation; a failure drops it.
KrylovBuffers take_krylov(std::optional<KrylovBuffers>& slot) {
  QUELLON_ASSERT(slot.has_value(), "krylov allocated");
  KrylovBuffers set = std::move(*slot);
  slot.reset();
  return set;
}

// The steps of an Arnoldi column on the device, shared by both forms: w = A v_j (v_j
// cast to f32 into y, the f32 product widened into w); proj = basis_0..j . w; w -=
// sum_r proj_r basis_r; the per-group partial sums of |w|^2; basis_{j+1} = w / hnext.
Result<void, std::string> product_of_row(GpuOperator& g, KrylovBuffers& set, std::size_t j) {
  const ExpmvKernels& k = *g.expmv_kernels;
  const std::size_t n = g.n_dof;
  QUELLON_TRY_STATUS(
      launched(g.launch(k.cast_d2f.get(), round_up(n), GROUP, set.basis, i32(j * n), g.state.y, i32(n)), "cast_d2f"));
  QUELLON_TRY_STATUS(g.launch_apply(g.state.y));
  return launched(g.launch(k.cast_f2d.get(), round_up(n), GROUP, g.state.k, set.w, i32(n)), "cast_f2d");
}

Result<void, std::string> project(GpuOperator& g, KrylovBuffers& set, std::size_t rows) {
  return launched(g.launch(g.expmv_kernels->dot_rows.get(), rows * GROUP, GROUP, set.basis, set.w, set.proj,
                           i32(g.n_dof), i32(rows), F64_SCRATCH),
                  "dot_rows");
}

Result<void, std::string> subtract_projections(GpuOperator& g, KrylovBuffers& set, std::size_t rows) {
  return launched(g.launch(g.expmv_kernels->axpy_basis.get(), round_up(g.n_dof), GROUP, set.w, set.basis, set.proj,
                           i32(g.n_dof), i32(rows)),
                  "axpy_basis");
}

Result<void, std::string> partial_norms(GpuOperator& g, KrylovBuffers& set) {
  return launched(g.launch(g.expmv_kernels->partial_norm2.get(), round_up(g.n_dof), GROUP, set.w, set.partials,
                           i32(g.n_dof), F64_SCRATCH),
                  "partial_norm2");
}

Result<void, std::string> store_next_row(GpuOperator& g, KrylovBuffers& set, std::size_t j) {
  return launched(g.launch(g.expmv_kernels->scale_recip.get(), round_up(g.n_dof), GROUP, set.w, set.basis,
                           i32((j + 1) * g.n_dof), set.hnext_buf, i32(g.n_dof)),
                  "scale_recip");
}

// The result sum_r coef_r basis_r read back; the set goes back into the operator
// (dropped on a failure).
Result<std::vector<double>, std::string> finish_krylov(GpuOperator& g, KrylovBuffers set,
                                                       std::span<const double> coef, std::string_view sync_failure) {
  QUELLON_TRY_STATUS(g.lincomb(set, coef, set.out));
  if (const cl::Int code = g.finish(); code != cl::SUCCESS)
    return fail(std::string(sync_failure) + cl::error_name(code));
  QUELLON_TRY(result, g.read<double>(set.out, g.n_dof));
  g.krylov = std::move(set);
  return result;
}

}  // namespace

KrylovSplit krylov_split(std::size_t m) {
  const std::size_t calls = std::max<std::size_t>((m + 11) / 12, 1);
  return {calls, std::max<std::size_t>((m + calls - 1) / calls, 1)};
}

Result<void, std::string> GpuOperator::arnoldi(KrylovBuffers& set, std::size_t m) {
  QUELLON_ASSERT(expmv_kernels.has_value(), "expmv kernels built before arnoldi");
  const ExpmvKernels& k = *expmv_kernels;
  for (std::size_t j = 0; j < m; ++j) {
    QUELLON_TRY_STATUS(product_of_row(*this, set, j));
    for (int pass = 0; pass < 2; ++pass) {
      QUELLON_TRY_STATUS(project(*this, set, j + 1));
      QUELLON_TRY_STATUS(launched(
          launch(k.store_h_col.get(), round_up(j + 1), GROUP, set.h, set.proj, i32(j), i32(m), i32(j + 1)),
          "store_h_col"));
      QUELLON_TRY_STATUS(subtract_projections(*this, set, j + 1));
    }
    if (j + 1 == m) break;
    QUELLON_TRY_STATUS(partial_norms(*this, set));
    QUELLON_TRY_STATUS(launched(launch(k.finish_norm.get(), 1, 0, set.partials, i32(set.n_groups), set.hnext_buf,
                                       set.h, i32(j), i32(m)),
                                "finish_norm"));
    QUELLON_TRY_STATUS(store_next_row(*this, set, j));
  }
  return {};
}

Result<void, std::string> GpuOperator::lincomb(KrylovBuffers& set, std::span<const double> coef,
                                               const cl::Buffer& out) {
  QUELLON_ASSERT(expmv_kernels.has_value(), "expmv kernels built before lincomb");
  // Released at once: the runtime keeps it until the launch is done.
  QUELLON_TRY(coefficients, upload_read_only<double>(coef));
  return launched(launch(expmv_kernels->lincomb.get(), round_up(n_dof), GROUP, set.basis, coefficients, out,
                         i32(n_dof), i32(coef.size())),
                  "lincomb");
}

Result<std::vector<double>, std::string> GpuOperator::expmv(std::span<const double> v, std::size_t m, double h) {
  QUELLON_ASSERT(v.size() == n_dof, "state length mismatch");
  QUELLON_ASSERT(m >= 1, "Krylov dimension must be >= 1");
  double beta2 = 0.0;
  for (double x : v) beta2 = beta2 + x * x;
  if (beta2 == 0.0) return std::vector<double>(n_dof, 0.0);
  QUELLON_TRY_STATUS(ensure_krylov(m));
  KrylovBuffers set = take_krylov(krylov);
  const double beta = std::sqrt(beta2);
  std::vector<double> row(n_dof);
  for (std::size_t i = 0; i < n_dof; ++i) row[i] = v[i] / beta;
  QUELLON_TRY_STATUS(write<double>(set.basis, row));
  QUELLON_TRY_STATUS(write<double>(set.h, std::vector<double>(m * m, 0.0)));
  QUELLON_TRY_STATUS(arnoldi(set, m));
  QUELLON_TRY(hess, read<double>(set.h, m * m));
  // The device divides by every norm; the basis is used only up to the first
  // breakdown, before which it is finite.
  std::size_t dim = m;
  for (std::size_t j = 0; j + 1 < m; ++j)
    if (hess[(j + 1) * m + j] < BREAKDOWN) {
      dim = j + 1;
      break;
    }
  return finish_krylov(*this, std::move(set), krylov_coefficients(hess, m, dim, h, beta), "expmv sync failed: ");
}

Result<std::vector<double>, std::string> GpuOperator::etd_expmv_chunk(std::span<const double> y,
                                                                      std::span<const double> z, double tau,
                                                                      std::size_t d, double h) {
  QUELLON_ASSERT(y.size() == n_dof, "state length mismatch");
  QUELLON_ASSERT(d >= 1 && !z.empty(), "Krylov dimension and drive length must be >= 1");
  QUELLON_ASSERT(expmv_kernels.has_value(), "expmv kernels built before etd_expmv_chunk");
  const std::size_t n = n_dof, q = z.size();
  // The augmented vector [y; z]: its last q components, and those of the basis (xi),
  // stay on the host.
  double sum = 0.0;
  for (double x : y) sum = sum + x * x;
  for (double x : z) sum = sum + x * x;
  if (sum == 0.0) return std::vector<double>(n, 0.0);
  KrylovBuffers set = take_krylov(krylov);
  QUELLON_ASSERT(set.capacity >= d, "krylov allocated");
  const double beta = std::sqrt(sum), inv_beta = 1.0 / beta, inv_tau = q > 1 ? 1.0 / tau : 0.0;
  std::vector<double> row(n);
  for (std::size_t i = 0; i < n; ++i) row[i] = y[i] * inv_beta;
  QUELLON_TRY_STATUS(write<double>(set.basis, row));
  std::vector<double> xi((d + 1) * q, 0.0), hess(d * d, 0.0), tail(q);
  for (std::size_t i = 0; i < q; ++i) xi[i] = z[i] * inv_beta;
  auto xi_row = [&](std::size_t r) { return std::span<double>(xi.data() + r * q, q); };
  std::size_t dim = d;
  for (std::size_t j = 0; j < d; ++j) {
    const std::span<const double> xj = xi_row(j);
    QUELLON_TRY_STATUS(product_of_row(*this, set, j));
    QUELLON_TRY_STATUS(launched(
        launch(expmv_kernels->axpy_src.get(), round_up(n), GROUP, set.w, set.src64, xj[0], i32(n)), "axpy_src"));
    // The new vector's host part: the drive's shift, the last entry constant.
    for (std::size_t i = 0; i < q; ++i) tail[i] = i + 1 < q ? xj[i + 1] * inv_tau : 0.0;
    for (int pass = 0; pass < 2; ++pass) {
      QUELLON_TRY_STATUS(project(*this, set, j + 1));
      QUELLON_TRY(proj, read<double>(set.proj, j + 1));
      for (std::size_t r = 0; r <= j; ++r) {
        const std::span<const double> xr = xi_row(r);
        for (std::size_t i = 0; i < q; ++i) proj[r] = proj[r] + tail[i] * xr[i];
        hess[r * d + j] += proj[r];
      }
      QUELLON_TRY_STATUS(write<double>(set.proj, proj));
      QUELLON_TRY_STATUS(subtract_projections(*this, set, j + 1));
      for (std::size_t r = 0; r <= j; ++r) {
        const std::span<const double> xr = xi_row(r);
        for (std::size_t i = 0; i < q; ++i) tail[i] = tail[i] - proj[r] * xr[i];
      }
    }
    if (j + 1 == d) break;
    QUELLON_TRY_STATUS(partial_norms(*this, set));
    QUELLON_TRY(partials, read<double>(set.partials, set.n_groups));
    double norm2 = 0.0;
    for (double p : partials) norm2 = norm2 + p;
    for (double t : tail) norm2 = norm2 + t * t;
    const double nu = std::sqrt(norm2);
    if (nu < BREAKDOWN) {
      dim = j + 1;
      break;
    }
    hess[(j + 1) * d + j] = nu;
    QUELLON_TRY_STATUS(write<double>(set.hnext_buf, std::span<const double>(&nu, 1)));
    QUELLON_TRY_STATUS(store_next_row(*this, set, j));
    const std::span<double> next = xi_row(j + 1);
    for (std::size_t i = 0; i < q; ++i) next[i] = tail[i] / nu;
  }
  return finish_krylov(*this, std::move(set), krylov_coefficients(hess, d, dim, h, beta), "etd expmv sync failed: ");
}

Result<void, std::string> gpu_exponential_frame(GpuOperator& g, std::vector<double>& y, std::span<const double> s,
                                                std::span<const double> z, double h, std::size_t m) {
  QUELLON_ASSERT(y.size() == g.n_dof, "state length mismatch");
  QUELLON_ASSERT(s.empty() || (s.size() == g.n_dof && !z.empty()), "source length mismatch");
  QUELLON_ASSERT(m >= 1, "Krylov dimension must be >= 1");
  QUELLON_TRY_STATUS(g.build_expmv_kernels());
  const KrylovSplit split = krylov_split(m);
  const double sub = h / static_cast<double>(split.calls);
  if (s.empty()) {
    if (split.calls == 1) {
      QUELLON_TRY(next, g.expmv(y, m, h));
      y = std::move(next);
      return {};
    }
    for (std::size_t i = 0; i < split.calls; ++i) {
      QUELLON_TRY(next, g.expmv(y, split.dim, sub));
      y = std::move(next);
    }
    return {};
  }
  QUELLON_TRY_STATUS(g.ensure_krylov(m));
  QUELLON_TRY_STATUS(g.write<double>(g.krylov->src64, s));
  std::vector<double> zi(z.size());
  for (std::size_t i = 0; i < split.calls; ++i) {
    // The drive's values at the substep's start u = i / calls of the frame, in the
    // frame's scaling: z_j(u) = sum_k z_{j+k} u^k / k!.
    const double u = static_cast<double>(i) / static_cast<double>(split.calls);
    for (std::size_t j = 0; j < z.size(); ++j) {
      double term = 1.0, value = 0.0;
      for (std::size_t k = 0; j + k < z.size(); ++k) {
        value = value + z[j + k] * term;
        term = term * u / static_cast<double>(k + 1);
      }
      zi[j] = value;
    }
    QUELLON_TRY(next, g.etd_expmv_chunk(y, zi, h, split.dim, sub));
    y = std::move(next);
  }
  return {};
}

}  // namespace quellon::td
