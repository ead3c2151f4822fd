// The Krylov exponential on the GPU operator: Arnoldi with single-precision products
// and a double-precision basis, the substep's choice and its small exponential on the
// host, the combination on the device; a drive's polynomial rows stay on the host. Both
// forms stop at an exact breakdown (a subdiagonal below 1e-12) as the CPU propagator
// does: dividing by that norm fills the rest of the basis with NaN.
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

Result<void, std::string> gpu_subtract_projections(GpuOperator& g, KrylovBuffers& set, std::size_t rows) {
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

// The sum_r coef_r basis_r read back; the set goes back into the operator (it is
// dropped on a failure).
Result<std::vector<double>, std::string> combination(GpuOperator& g, std::span<const double> coef,
                                                     std::string_view sync_failure) {
  KrylovBuffers set = take_krylov(g.krylov);
  QUELLON_TRY_STATUS(g.lincomb(set, coef, set.out));
  if (const cl::Int code = g.finish(); code != cl::SUCCESS)
    return fail(std::string(sync_failure) + cl::error_name(code));
  QUELLON_TRY(result, g.read<double>(set.out, g.n_dof));
  g.krylov = std::move(set);
  return result;
}

// A basis built on the device, its Hessenberg matrix on the host.
struct DeviceBasis {
  std::vector<double> hess;  // (columns + 1) x columns, row stride `columns`
  std::size_t columns = 0;   // operator applications
  std::size_t dim = 0;       // the columns used: up to the first breakdown
  double eta = 0.0;          // the subdiagonal after column dim; 0 at a breakdown (the space is invariant)
  double beta = 0.0;         // the start vector's norm; 0 (or not finite) builds nothing
};

// dim and eta from the subdiagonals of hess.
void settle(DeviceBasis& b) {
  const std::size_t d = b.columns;
  b.dim = d;
  b.eta = b.hess[d * d + d - 1];
  for (std::size_t j = 0; j < d; ++j)
    if (b.hess[(j + 1) * d + j] < BREAKDOWN) {
      b.dim = j + 1;
      b.eta = 0.0;
      return;
    }
}

// The unforced basis of x: d columns and the norm after the last, kept on the device
// until H is read.
Result<DeviceBasis, std::string> unforced_basis(GpuOperator& g, std::span<const double> x, std::size_t d) {
  DeviceBasis b;
  double beta2 = 0.0;
  for (double v : x) beta2 = beta2 + v * v;
  b.beta = std::sqrt(beta2);
  if (beta2 == 0.0 || !std::isfinite(b.beta)) return b;
  KrylovBuffers set = take_krylov(g.krylov);
  std::vector<double> row(g.n_dof);
  for (std::size_t i = 0; i < g.n_dof; ++i) row[i] = x[i] / b.beta;
  QUELLON_TRY_STATUS(g.write<double>(set.basis, row));
  QUELLON_TRY_STATUS(g.write<double>(set.h, std::vector<double>((d + 1) * d, 0.0)));
  QUELLON_TRY_STATUS(g.arnoldi(set, d));
  QUELLON_TRY(hess, g.read<double>(set.h, (d + 1) * d));
  g.krylov = std::move(set);
  b.hess = std::move(hess);
  b.columns = d;
  settle(b);
  return b;
}

// The basis of the augmented [x; z] with A~ [x; z] = [A x + p(z) s; the clock's rate]
// (s in the set's src64; z the drive piece's clock, drive_pieces.hpp): the last q
// components of every vector (xi) stay on the host, so every column reads the
// projections and the norm's partial sums.
Result<DeviceBasis, std::string> augmented_basis(GpuOperator& g, std::span<const double> x, const DrivePiece& piece,
                                                 std::span<const double> z, double tau, std::size_t d) {
  const std::size_t n = g.n_dof, q = z.size();
  DeviceBasis b;
  double sum = 0.0;
  for (double v : x) sum = sum + v * v;
  for (double v : z) sum = sum + v * v;
  b.beta = std::sqrt(sum);
  if (sum == 0.0 || !std::isfinite(b.beta)) return b;
  KrylovBuffers set = take_krylov(g.krylov);
  const ExpmvKernels& k = *g.expmv_kernels;
  const double inv_beta = 1.0 / b.beta;
  std::vector<double> row(n);
  for (std::size_t i = 0; i < n; ++i) row[i] = x[i] * inv_beta;
  QUELLON_TRY_STATUS(g.write<double>(set.basis, row));
  std::vector<double> xi((d + 1) * q, 0.0), tail(q);
  b.hess.assign((d + 1) * d, 0.0);
  for (std::size_t i = 0; i < q; ++i) xi[i] = z[i] * inv_beta;
  auto xi_row = [&](std::size_t r) { return std::span<double>(xi.data() + r * q, q); };
  for (std::size_t j = 0; j < d; ++j) {
    const std::span<const double> xj = xi_row(j);
    QUELLON_TRY_STATUS(product_of_row(g, set, j));
    QUELLON_TRY_STATUS(launched(
        g.launch(k.axpy_src.get(), round_up(n), GROUP, set.w, set.src64, clock_drive(piece, xj), i32(n)), "axpy_src"));
    // The new vector's host part: the clock's rate.
    clock_rate(piece, xj, tau, tail);
    for (int pass = 0; pass < 2; ++pass) {
      QUELLON_TRY_STATUS(project(g, set, j + 1));
      QUELLON_TRY(proj, g.read<double>(set.proj, j + 1));
      for (std::size_t r = 0; r <= j; ++r) {
        const std::span<const double> xr = xi_row(r);
        for (std::size_t i = 0; i < q; ++i) proj[r] = proj[r] + tail[i] * xr[i];
        b.hess[r * d + j] += proj[r];
      }
      QUELLON_TRY_STATUS(g.write<double>(set.proj, proj));
      QUELLON_TRY_STATUS(gpu_subtract_projections(g, set, j + 1));
      for (std::size_t r = 0; r <= j; ++r) {
        const std::span<const double> xr = xi_row(r);
        for (std::size_t i = 0; i < q; ++i) tail[i] = tail[i] - proj[r] * xr[i];
      }
    }
    QUELLON_TRY_STATUS(partial_norms(g, set));
    QUELLON_TRY(partials, g.read<double>(set.partials, set.n_groups));
    double norm2 = 0.0;
    for (double p : partials) norm2 = norm2 + p;
    for (double t : tail) norm2 = norm2 + t * t;
    const double nu = std::sqrt(norm2);
    b.hess[(j + 1) * d + j] = nu;
    if (j + 1 == d || nu < BREAKDOWN) break;
    QUELLON_TRY_STATUS(g.write<double>(set.hnext_buf, std::span<const double>(&nu, 1)));
    QUELLON_TRY_STATUS(store_next_row(g, set, j));
    const std::span<double> next = xi_row(j + 1);
    for (std::size_t i = 0; i < q; ++i) next[i] = tail[i] / nu;
  }
  g.krylov = std::move(set);
  b.columns = d;
  settle(b);
  return b;
}

bool finite_block(const DeviceBasis& b) {
  if (!std::isfinite(b.eta)) return false;
  for (std::size_t r = 0; r < b.dim; ++r)
    for (std::size_t c = 0; c < b.dim; ++c)
      if (!std::isfinite(b.hess[r * b.columns + c])) return false;
  return true;
}

}  // namespace

std::size_t device_krylov_dim(std::size_t m) { return std::min(m, DEVICE_KRYLOV_VECTORS); }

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
      QUELLON_TRY_STATUS(gpu_subtract_projections(*this, set, j + 1));
    }
    QUELLON_TRY_STATUS(partial_norms(*this, set));
    QUELLON_TRY_STATUS(launched(launch(k.finish_norm.get(), 1, 0, set.partials, i32(set.n_groups), set.hnext_buf,
                                       set.h, i32(j), i32(m)),
                                "finish_norm"));
    if (j + 1 == m) break;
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

Result<KrylovOutcome, std::string> gpu_exponential_frame(GpuOperator& g, std::vector<double>& y,
                                                         std::span<const double> s, const DrivePiece* piece,
                                                         double h, std::size_t m, const StopCheck& stop) {
  QUELLON_ASSERT(y.size() == g.n_dof, "state length mismatch");
  if (piece && piece->ratio.empty()) piece = nullptr;  // no drive over this piece
  if (!piece) s = {};
  QUELLON_ASSERT(s.empty() == !piece && (s.empty() || s.size() == g.n_dof), "source length mismatch");
  QUELLON_ASSERT(m >= 1, "Krylov dimension must be >= 1");
  QUELLON_TRY_STATUS(g.build_expmv_kernels());
  const std::size_t d = device_krylov_dim(m);
  QUELLON_TRY_STATUS(g.ensure_krylov(d));
  if (!s.empty()) QUELLON_TRY_STATUS(g.write<double>(g.krylov->src64, s));
  const std::string basis =
      d == m ? fmt::format("krylov_dim = {}", m) : fmt::format("the GPU's bases of {} vectors", d);
  const std::string_view remedy = m < DEVICE_KRYLOV_VECTORS ? "raise krylov_dim" : "run on the CPU";
  std::vector<double> zi(piece ? piece->ratio.size() : 0);
  std::vector<double> scaled, expo, coef;
  ExpmWorkspace scratch;
  KrylovOutcome outcome;
  // Each substep's share of the tolerance, per unit of the frame.
  const double allowed_per_unit = DEVICE_KRYLOV_TOL / std::fabs(h);
  double done = 0.0;
  while (done != h) {
    const double remaining = h - done;
    DeviceBasis b;
    if (s.empty()) {
      QUELLON_TRY(unforced, unforced_basis(g, y, d));
      b = std::move(unforced);
    } else {
      clock_at(*piece, done / h, zi);
      QUELLON_TRY(augmented, augmented_basis(g, y, *piece, zi, h, d));
      b = std::move(augmented);
    }
    if (!std::isfinite(b.beta)) return fail(std::string(NON_FINITE_STATE));
    if (b.beta == 0.0) break;  // zero stays zero, and so does a zero drive
    outcome.applies += b.columns;
    if (!finite_block(b)) return fail(std::string(NON_FINITE_STATE));
    const double step = krylov_substep(b.hess, b.columns, b.dim, b.eta, remaining, allowed_per_unit, scaled, expo,
                                       coef, scratch);
    if (auto refusal = krylov_substep_refusal(h, step, outcome.substeps, DEVICE_KRYLOV_TOL, basis, remedy))
      return fail(std::move(*refusal));
    ++outcome.substeps;
    for (std::size_t r = 0; r < b.dim; ++r) coef[r] = b.beta * coef[r];
    QUELLON_TRY(next, combination(g, std::span<const double>(coef.data(), b.dim),
                                  s.empty() ? "expmv sync failed: " : "etd expmv sync failed: "));
    y = std::move(next);
    done = step == remaining ? h : done + step;
    if (done != h && stop && stop()) {
      outcome.interrupted = true;
      break;
    }
  }
  return outcome;
}

}  // namespace quellon::td
