#include "fd/eigenmode.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "common/diagnostics.hpp"
#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "common/thread_pool.hpp"
#include "core/constants.hpp"
#include "core/linalg.hpp"
#include "core/materials.hpp"
#include "fd/dofmap.hpp"
#include "fd/eigenmode_physics.hpp"
#include "fd/memory_estimate.hpp"
#include "fd/simulation.hpp"
#include "fd/tet_assembly.hpp"
#include "geometry-kernel/topo/large_arrays.hpp"

namespace quellon::fd::eigenmode {
namespace {

using C = std::complex<double>;
using Clock = std::chrono::steady_clock;
using Range = tbb::blocked_range<std::size_t>;

constexpr double kC0Over2Pi = 47713451.59236942;
constexpr double kResidualLimit = 1e-8;
constexpr std::size_t kChunk = 4096;

void log_line(const std::string& line) { diagnostics::write(line); }

Error stopped() { return Error::runtime("eigenmode: stopped on request"); }

double elapsed_ms(Clock::time_point start) {
  return std::max(0.0, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

C dot(std::span<const C> a, std::span<const C> b) {
  C s{};
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double vector_norm(std::span<const C> a) {
  double s = 0.0;
  for (const C& x : a) s += std::norm(x);
  return std::sqrt(s);
}

std::size_t chunk_count(std::size_t n) { return (n + kChunk - 1) / kChunk; }

using BlockMap = Eigen::Map<const Eigen::MatrixXcd, 0, Eigen::OuterStride<>>;

// The rows [r0, r0 + len) of the first k Lanczos vectors.
BlockMap rows_of(const LanczosVectors& v, std::size_t r0, std::size_t len, std::size_t k) {
  return BlockMap(v.data.data() + r0, static_cast<Eigen::Index>(len), static_cast<Eigen::Index>(k),
                  Eigen::OuterStride<>(static_cast<Eigen::Index>(v.n)));
}

// c = V^T u over every stored vector: partial sums per row chunk in parallel, added in
// chunk order (the result does not depend on the thread count).
// A stop request seen between chunks leaves c incomplete (the caller drops it).
void project(const LanczosVectors& v, std::span<const C> u, Eigen::VectorXcd& c, const std::stop_token& stop) {
  const std::size_t k = v.count, n_chunks = chunk_count(v.n);
  Eigen::MatrixXcd partial = Eigen::MatrixXcd::Zero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(n_chunks));
  tbb::parallel_for(Range(0, n_chunks, 1), [&](const Range& r) {
    for (std::size_t ch = r.begin(); ch < r.end(); ++ch) {
      if (stop.stop_requested()) return;
      const std::size_t r0 = ch * kChunk, len = std::min(kChunk, v.n - r0);
      const Eigen::Map<const Eigen::VectorXcd> us(u.data() + r0, static_cast<Eigen::Index>(len));
      partial.col(static_cast<Eigen::Index>(ch)).noalias() = rows_of(v, r0, len, k).transpose() * us;
    }
  });
  c = Eigen::VectorXcd::Zero(static_cast<Eigen::Index>(k));
  for (std::size_t ch = 0; ch < n_chunks; ++ch) c += partial.col(static_cast<Eigen::Index>(ch));
}

// z += s * V c, row chunks in parallel; a stop request seen between chunks leaves z
// incomplete (the caller drops it).
void combine(const LanczosVectors& v, std::size_t k, const Eigen::VectorXcd& c, double s, std::span<C> z,
             const std::stop_token& stop) {
  const std::size_t n_chunks = chunk_count(v.n);
  tbb::parallel_for(Range(0, n_chunks, 1), [&](const Range& r) {
    for (std::size_t ch = r.begin(); ch < r.end(); ++ch) {
      if (stop.stop_requested()) return;
      const std::size_t r0 = ch * kChunk, len = std::min(kChunk, v.n - r0);
      Eigen::Map<Eigen::VectorXcd> zs(z.data() + r0, static_cast<Eigen::Index>(len));
      zs.noalias() += s * (rows_of(v, r0, len, k) * c);
    }
  });
}

// One classical Gram-Schmidt pass in the M form: z -= V (V^T u), u = M z before.
void reorthogonalise(const LanczosVectors& v, std::span<const C> u, std::span<C> z, const std::stop_token& stop) {
  Eigen::VectorXcd c;
  project(v, u, c, stop);
  combine(v, v.count, c, -1.0, z, stop);
}

// Eigenpairs of the tridiagonal T: values and vectors as columns.
struct Tridiagonal {
  Eigen::VectorXcd values;
  Eigen::MatrixXcd vectors;
};

Result<Tridiagonal> decompose(std::span<const C> alpha, std::span<const C> beta) {
  const auto k = static_cast<Eigen::Index>(alpha.size());
  bool real = true;
  for (Eigen::Index i = 0; i < k; ++i) {
    if (alpha[i].imag() != 0.0) real = false;
    if (i + 1 < k && beta[i].imag() != 0.0) real = false;
  }
  Tridiagonal out;
  if (real) {
    // A real T (lossless structures) keeps real eigenpairs: lossless modes get an
    // exactly real frequency.
    Eigen::VectorXd diag(k), sub(std::max<Eigen::Index>(k - 1, 0));
    for (Eigen::Index i = 0; i < k; ++i) diag[i] = alpha[i].real();
    for (Eigen::Index i = 0; i + 1 < k; ++i) sub[i] = beta[i].real();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es;
    es.computeFromTridiagonal(diag, sub, Eigen::ComputeEigenvectors);
    if (es.info() != Eigen::Success) return fail(Error::runtime("eigendecomposition of T failed: NoConvergence"));
    out.values = es.eigenvalues().cast<C>();
    out.vectors = es.eigenvectors().cast<C>();
    return out;
  }
  Eigen::MatrixXcd t = Eigen::MatrixXcd::Zero(k, k);
  for (Eigen::Index i = 0; i < k; ++i) {
    t(i, i) = alpha[i];
    if (i + 1 < k) t(i, i + 1) = t(i + 1, i) = beta[i];
  }
  Eigen::ComplexEigenSolver<Eigen::MatrixXcd> es(t, true);
  if (es.info() != Eigen::Success) return fail(Error::runtime("eigendecomposition of T failed: NoConvergence"));
  out.values = es.eigenvalues();
  out.vectors = es.eigenvectors();
  return out;
}

}  // namespace

Products Products::create(const FreeSystem& system, const std::stop_token& stop) {
  Products p{RowCompressed::create(system.n, system.rows, system.cols, stop), {}, {}};
  if (stop.stop_requested()) return p;
  p.k = p.pattern.compress(system.k);
  if (stop.stop_requested()) return p;
  p.m = p.pattern.compress(system.m);
  return p;
}

Result<FreeSystem> assemble(const ProblemFD& problem, double f_target, const std::stop_token& stop) {
  const TetMesh& mesh = problem.mesh;
  const std::optional<std::vector<MaterialRegion>> regions(problem.materials);
  QUELLON_TRY(tensors, materials::material_tensors(mesh.tets.size(), regions, true, std::nullopt, f_target));
  const auto start = Clock::now();
  ElementTriplets el = tet_assembly::assemble_all(mesh, problem.dofs, tensors.eps, tensors.mu, stop);
  if (stop.stop_requested()) return fail(stopped());
  log_line(fmt::format("  Eigenmode: assembled E,B in {}ms\n", text::fixed(elapsed_ms(start), 1)));

  FreeDofs free = constrain_faces(problem.dofs, mesh.tri_edges, problem.pec_triangles);
  if (free.free.empty()) return fail(Error::runtime("every DOF is constrained: nothing to solve"));

  FreeSystem s;
  s.n = free.free.size();
  s.n_dofs = problem.dofs.n_dofs;
  const double k0 = problem.l0() * constants::TWO_PI * f_target / constants::C0;
  s.sigma = k0 * k0;
  // Surface impedances and lumped elements at the target, on the mass side.
  const std::vector<Triplet> surface = eigenmode_physics::mass_side_terms(problem, free.map, f_target);
  // Passes over every element triplet, a second or more for a large model on one
  // thread: the stop is looked at every block of them.
  const auto stopped_at = [&](std::size_t t) { return t % 65536 == 0 && stop.stop_requested(); };
  std::size_t kept = surface.size();
  for (std::size_t t = 0; t < el.rows.size(); ++t) {
    if (stopped_at(t)) return fail(stopped());
    if (free.map[el.rows[t]] >= 0 && free.map[el.cols[t]] >= 0) ++kept;
  }
  s.rows.reserve(kept);
  s.cols.reserve(kept);
  s.k.reserve(kept);
  s.m.reserve(kept);
  s.a.reserve(kept);
  for (std::size_t t = 0; t < el.rows.size(); ++t) {
    if (stopped_at(t)) return fail(stopped());
    const std::int64_t r = free.map[el.rows[t]], c = free.map[el.cols[t]];
    if (r < 0 || c < 0) continue;
    s.rows.push_back(static_cast<std::size_t>(r));
    s.cols.push_back(static_cast<std::size_t>(c));
    s.k.push_back(el.curl[t]);
    s.m.push_back(el.mass[t]);
    s.a.push_back(el.curl[t] - s.sigma * el.mass[t]);
  }
  for (const Triplet& t : surface) {
    s.rows.push_back(t.row);
    s.cols.push_back(t.col);
    s.k.push_back(C{});
    s.m.push_back(t.value);
    s.a.push_back(-s.sigma * t.value);
  }
  s.free_to_global = std::move(free.free);
  return s;
}

Result<std::vector<Eigenmode>> extract_ritz(double sigma, double l0, std::span<const C> alpha,
                                            std::span<const C> beta, const LanczosVectors& v,
                                            const Products& products, std::span<const std::size_t> free_to_global,
                                            std::size_t n_dofs, std::size_t keep, const std::stop_token& stop) {
  const std::size_t k = alpha.size();
  QUELLON_ASSERT(k <= v.count && (k == 0 || beta.size() + 1 >= k), "one Lanczos vector and beta per step");
  if (k == 0) return std::vector<Eigenmode>{};
  QUELLON_TRY(t, decompose(alpha, beta));

  struct Candidate {
    Eigen::Index index;
    C lambda;
    double distance;
  };
  std::vector<Candidate> candidates;
  for (Eigen::Index i = 0; i < static_cast<Eigen::Index>(k); ++i) {
    const C theta = t.values[i];
    if (std::abs(theta) < 1e-30) continue;
    const C lambda = sigma + 1.0 / theta;
    if (std::abs(lambda) < 1e-6 * std::abs(sigma)) continue;  // the gradient space
    const double d = std::abs(lambda - sigma);
    if (std::isnan(d))
      return fail(Error::runtime("eigenmode: an eigenvalue of the iteration is NaN (the system holds non-finite "
                                 "values)"));
    candidates.push_back({i, lambda, d});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  if (candidates.size() > keep) candidates.resize(keep);

  const std::size_t n = v.n;
  std::vector<Eigenmode> out;
  std::vector<C> x(n), kx(n), mx(n);
  for (const Candidate& cand : candidates) {
    if (stop.stop_requested()) return fail(stopped());
    Eigen::VectorXcd y = t.vectors.col(cand.index);
    std::fill(x.begin(), x.end(), C{});
    combine(v, k, y, 1.0, x, stop);
    if (stop.stop_requested()) return fail(stopped());
    products.pattern.multiply(products.k, x, kx);
    products.pattern.multiply(products.m, x, mx);
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      num += std::norm(kx[i] - cand.lambda * mx[i]);
      den += std::norm(cand.lambda * mx[i]);
    }
    const double r = std::sqrt(num / std::max(den, 1e-300));
    if (!(r <= kResidualLimit)) continue;  // NaN included
    Eigenmode mode;
    mode.field.assign(n_dofs, C{});
    for (std::size_t i = 0; i < n; ++i) mode.field.at(free_to_global[i]) = x[i];
    const C f = std::sqrt(cand.lambda) / l0 * kC0Over2Pi;
    mode.frequency_hz = f.real();
    mode.frequency_imag_hz = f.imag();
    mode.q_factor =
        std::abs(f.imag()) <= 1e-30 ? std::numeric_limits<double>::infinity() : f.real() / (2.0 * std::abs(f.imag()));
    mode.eigenvalue = cand.lambda;
    mode.residual = r;
    out.push_back(std::move(mode));
  }
  return out;
}

std::size_t lanczos_size(std::size_t n, std::size_t n_modes) {
  return std::min({n, std::min<std::size_t>(n_modes, 1000) * 8 + 60, std::size_t{400}});
}

Result<std::vector<Eigenmode>> solve(const ProblemFD& problem, std::stop_token stop) {
  const auto& target = problem.settings.eigenmode;
  if (!target) return fail(Error::runtime("no eigenmode target: build the Simulation with eigenmode=(f, n)"));
  QUELLON_TRY_STATUS(memory_estimate::check_eigenmode(problem));
  const double f_target = target->first;
  const std::size_t n_modes = target->second;
  if (const auto out = eigenmode_physics::left_out(problem); !out.empty())
    log_line(fmt::format("  Eigenmode: WARNING - {}\n", eigenmode_physics::left_out_warning(out)));
  QUELLON_TRY(sys, assemble(problem, f_target, stop));
  const std::size_t n = sys.n;
  log_line(fmt::format("  Eigenmode: {} free DOFs, target = {} Hz\n", n, text::exponent(f_target, 4)));

  // K and M go into the products before the factor takes its room, and their triplets
  // with them; the shifted triplets go once factored. Only the numbering stays.
  const Products products = Products::create(sys, stop);
  if (stop.stop_requested()) return fail(stopped());
  // (swapped out: assigning {} would keep the capacity)
  std::vector<C>().swap(sys.k);
  std::vector<C>().swap(sys.m);
  auto start = Clock::now();
  SparseLdlt<C> ldlt;
  ldlt.set_stop(stop);
  if (auto f = ldlt.factorize(n, sys.rows, sys.cols, sys.a); !f) return fail(solver_failure(f.error()));
  log_line(fmt::format("  Eigenmode: {} shift-invert in {}ms\n", "kestrix LDLᵀ", text::fixed(elapsed_ms(start), 1)));
  std::vector<std::size_t>().swap(sys.rows);
  std::vector<std::size_t>().swap(sys.cols);
  std::vector<C>().swap(sys.a);

  start = Clock::now();
  const std::size_t m = lanczos_size(n, n_modes);
  const std::size_t keep = saturating_add(n_modes, 4);
  LanczosVectors v{n, 0, {}};
  if (!tessark::resize_large_unless_stopped(v.data, n * m, stop)) return fail(stopped());

  std::vector<C> q(n), p(n);
  for (std::size_t i = 0; i < n; ++i) q[i] = C(static_cast<double>((13 + 7 * (i % 97)) % 97) / 97.0 - 0.5, 0.0);
  products.pattern.multiply(products.m, q, p);
  const C beta0 = std::sqrt(dot(q, p));
  if (std::abs(beta0) < 1e-12) return fail(Error::runtime("the start vector is B-null: cannot begin the recurrence"));
  std::vector<C> cur(n), w(n), prev(n, C{}), z(n), u(n);
  for (std::size_t i = 0; i < n; ++i) {
    cur[i] = q[i] / beta0;
    w[i] = p[i] / beta0;
  }
  C beta_prev{};
  std::vector<C> alpha, beta;
  std::size_t steps = 0, solves = 0;
  std::optional<std::vector<Eigenmode>> last;

  while (steps < m) {
    if (stop.stop_requested()) return fail(stopped());
    std::copy(cur.begin(), cur.end(), v.data.begin() + static_cast<std::ptrdiff_t>(v.count * n));
    ++v.count;
    auto solved = ldlt.solve(w);
    if (!solved) return fail(Error::runtime(solved.error()));
    ++solves;
    z = std::move(solved).value();
    const C a = dot(w, z);
    alpha.push_back(a);
    ++steps;
    for (std::size_t i = 0; i < n; ++i) z[i] -= a * cur[i] + beta_prev * prev[i];
    const double eta = 0.7 * vector_norm(z);
    products.pattern.multiply(products.m, z, u);
    // The full reorthogonalisation reads every stored vector, up to seconds per step
    // for a large model on one thread.
    reorthogonalise(v, u, z, stop);
    if (stop.stop_requested()) return fail(stopped());
    products.pattern.multiply(products.m, z, u);
    if (vector_norm(z) <= eta) {
      reorthogonalise(v, u, z, stop);
      if (stop.stop_requested()) return fail(stopped());
      products.pattern.multiply(products.m, z, u);
    }
    const C b = std::sqrt(dot(z, u));
    if (std::abs(b) < 1e-12 * std::max(vector_norm(z), 1.0)) break;
    beta.push_back(b);
    std::swap(prev, cur);
    beta_prev = b;
    for (std::size_t i = 0; i < n; ++i) {
      cur[i] = z[i] / b;
      w[i] = u[i] / b;
    }
    if (steps % 10 == 0 && steps >= saturating_add(n_modes, 2)) {
      QUELLON_TRY(found, extract_ritz(sys.sigma, problem.l0(), alpha, beta, v, products, sys.free_to_global,
                                      sys.n_dofs, keep, stop));
      const bool enough = found.size() >= n_modes;
      last = std::move(found);
      if (enough) break;
    }
  }
  if (!last || last->size() < n_modes) {
    QUELLON_TRY(found, extract_ritz(sys.sigma, problem.l0(), alpha, beta, v, products, sys.free_to_global,
                                    sys.n_dofs, keep, stop));
    last = std::move(found);
  }
  std::vector<Eigenmode> modes = std::move(*last);
  log_line(fmt::format("  Eigenmode: {} Lanczos steps ({} solves) in {}ms, {} modes converged\n", steps, solves,
                     text::fixed(elapsed_ms(start), 1), modes.size()));
  if (modes.size() < n_modes) {
    log_line(fmt::format("  Eigenmode: WARNING - only {} of the {} requested modes converged to a residual below {} "
                       "in {} Lanczos steps.\n",
                       modes.size(), n_modes, text::exponent(kResidualLimit), steps));
    log_line(fmt::format("  Eigenmode:   Shift-invert can only reach f < √2·f_target = {} Hz here; beyond that a "
                       "mode sits behind the discrete-gradient kernel. Put the target in the MIDDLE of the band "
                       "of interest rather than on its lowest mode.\n",
                       text::exponent(1.4142135623730951 * f_target, 4)));
  }
  if (modes.size() > n_modes) modes.resize(n_modes);
  if (eigenmode_physics::frequency_dependent(problem) && !modes.empty()) {
    // Each mode's own frequency for what the pencil took at the target.
    std::vector<C> pencil_mass;
    std::vector<C> x(n), mx(n);
    for (const Eigenmode& mode : modes) {
      for (std::size_t i = 0; i < n; ++i) x[i] = mode.field[sys.free_to_global[i]];
      products.pattern.multiply(products.m, x, mx);
      pencil_mass.push_back(dot(x, mx));
    }
    const std::size_t linear = eigenmode_physics::at_own_frequency(problem, f_target, pencil_mass, modes);
    log_line(fmt::format("  Eigenmode: {} of {} modes taken to their own frequency (losses and dispersion)\n",
                         modes.size() - linear, modes.size()));
  }
  return modes;
}

}  // namespace quellon::fd::eigenmode
