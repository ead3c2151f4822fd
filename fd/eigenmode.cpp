#include "fd/eigenmode.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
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
#include "fd/eigenmode_gradients.hpp"
#include "fd/eigenmode_nonlinear.hpp"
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

double elapsed_ms_since(Clock::time_point start) {
  return std::max(0.0, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

C dot_product(std::span<const C> a, std::span<const C> b) {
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
  Products p{RowCompressed::create(system.n, system.rows, system.cols, stop), {}, {}, {}};
  if (stop.stop_requested()) return p;
  p.k = p.pattern.compress(system.k);
  if (stop.stop_requested()) return p;
  p.m = p.pattern.compress(system.m);
  for (const auto& part : system.parts) {
    if (stop.stop_requested()) return p;
    p.parts.push_back(p.pattern.compress(part));
  }
  return p;
}

Result<FreeSystem> assemble(const ProblemFD& problem, double f_target, const std::stop_token& stop,
                            const SetupProgress& progress) {
  const TetMesh& mesh = problem.mesh;
  const std::optional<std::vector<MaterialRegion>> regions(problem.materials);
  QUELLON_TRY(tensors, materials::material_tensors(mesh.tets.size(), regions, true, std::nullopt, f_target));
  const auto start = Clock::now();
  const BlockProgress element_progress =
      progress ? BlockProgress([&progress](std::uint64_t done) { progress(SetupStage::ElementMatrices, done); })
               : BlockProgress{};
  ElementTriplets el =
      tet_assembly::assemble_all(mesh, problem.dofs, tensors.eps, tensors.mu, stop, element_progress);
  if (stop.stop_requested()) return fail(stopped());
  std::vector<std::vector<C>> parts;
  if (eigenmode_physics::frequency_dependent(problem)) {
    // The blocks of every part in one count.
    std::atomic<std::uint64_t> part_blocks{0};
    const BlockProgress part_progress =
        progress ? BlockProgress([&](std::uint64_t) { progress(SetupStage::PartMasses, part_blocks.fetch_add(1) + 1); })
                 : BlockProgress{};
    for (const auto& part : eigenmode_physics::volume_parts(problem)) {
      parts.push_back(eigenmode_physics::part_mass(problem, part, el.rows.size(), stop, part_progress));
      if (stop.stop_requested()) return fail(stopped());
    }
  }
  log_line(fmt::format("  Eigenmode: assembled E,B in {}ms\n", text::fixed(elapsed_ms_since(start), 1)));

  FreeDofs free = constrain_faces(problem.dofs, mesh.tri_edges, problem.pec_triangles);
  if (free.free.empty()) return fail(Error::runtime("every DOF is constrained: nothing to solve"));

  FreeSystem s;
  s.n = free.free.size();
  s.n_dofs = problem.dofs.n_dofs;
  const double k0 = problem.l0() * constants::TWO_PI * f_target / constants::C0;
  s.sigma = k0 * k0;
  // Surface impedances and lumped elements at the target.
  eigenmode_physics::SurfaceTerms surface = eigenmode_physics::surface_terms(problem, free.map, f_target);
  // Passes over every element triplet, a second or more for a large model on one
  // thread: the stop is looked at every block of them, each block told to `progress`.
  std::uint64_t triplet_blocks = 0;
  const auto stopped_at = [&](std::size_t t) {
    if (t % 65536 != 0) return false;
    if (t > 0 && progress) progress(SetupStage::FreeTriplets, ++triplet_blocks);
    return stop.stop_requested();
  };
  std::size_t kept = surface.stiffness.size() + surface.mass.size();
  for (std::size_t t = 0; t < el.rows.size(); ++t) {
    if (stopped_at(t)) return fail(stopped());
    if (free.map[el.rows[t]] >= 0 && free.map[el.cols[t]] >= 0) ++kept;
  }
  s.rows.reserve(kept);
  s.cols.reserve(kept);
  s.k.reserve(kept);
  s.m.reserve(kept);
  s.a.reserve(kept);
  s.parts.resize(parts.size());
  for (auto& part : s.parts) part.reserve(kept);
  for (std::size_t t = 0; t < el.rows.size(); ++t) {
    if (stopped_at(t)) return fail(stopped());
    const std::int64_t r = free.map[el.rows[t]], c = free.map[el.cols[t]];
    if (r < 0 || c < 0) continue;
    s.rows.push_back(static_cast<std::size_t>(r));
    s.cols.push_back(static_cast<std::size_t>(c));
    s.k.push_back(el.curl[t]);
    s.m.push_back(el.mass[t]);
    s.a.push_back(el.curl[t] - s.sigma * el.mass[t]);
    for (std::size_t p = 0; p < parts.size(); ++p) s.parts[p].push_back(parts[p][t]);
  }
  const auto push_surface = [&](const Triplet& t, C k, C m) {
    s.rows.push_back(t.row);
    s.cols.push_back(t.col);
    s.k.push_back(k);
    s.m.push_back(m);
    s.a.push_back(k - s.sigma * m);
    for (auto& part : s.parts) part.push_back(C{});
  };
  for (const Triplet& t : surface.stiffness) push_surface(t, t.value, C{});
  for (const Triplet& t : surface.mass) push_surface(t, C{}, t.value);
  s.free_to_global = std::move(free.free);
  s.stiffness_faces = std::move(surface.stiffness_faces);
  return s;
}

Result<std::vector<Eigenmode>> extract_ritz(double sigma, double l0, std::span<const C> alpha,
                                            std::span<const C> beta, const LanczosVectors& v,
                                            const Products& products, std::span<const std::size_t> free_to_global,
                                            std::size_t n_dofs, std::size_t keep, const std::stop_token& stop,
                                            double residual_limit) {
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
    if (!(r <= residual_limit)) continue;  // NaN included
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

std::size_t research_starts(std::size_t n_modes) { return std::min<std::size_t>(n_modes, 1000) * 3 + 8; }

std::size_t roots_kept(std::size_t n_modes) { return std::min<std::size_t>(n_modes, 1000) * 2 + 8; }

namespace {

// What every Lanczos pass of one analysis shares.
struct Iteration {
  const FreeSystem& sys;  // the numbering and sigma (the triplets are gone)
  const Products& products;
  const SparseLdlt<C>& shifted;
  const std::optional<GradientSpace>& gradients;
  double l0;
  const std::stop_token& stop;
  // The residual a mode converges to: looser where the modes are only the first
  // estimates of the roots of a pencil that follows the frequency.
  double residual_limit = kResidualLimit;
};

// The modes of earlier passes in the free numbering, scaled to x^T M x = 1.
struct Locked {
  std::vector<std::vector<C>> x;
};

void lock(const Iteration& it, const Eigenmode& mode, Locked& locked) {
  const std::size_t n = it.sys.n;
  std::vector<C> x(n), mx(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = mode.field[it.sys.free_to_global[i]];
  it.products.pattern.multiply(it.products.m, x, mx);
  const C norm2 = dot_product(x, mx);
  // A vector the bilinear form cannot normalise cannot be deflated either.
  if (!(std::abs(norm2) > 1e-12 * vector_norm(x) * vector_norm(mx))) return;
  const C s = 1.0 / std::sqrt(norm2);
  for (C& e : x) e *= s;
  locked.x.push_back(std::move(x));
}

// z made M-orthogonal to the gradients, the locked modes and the pass's vectors (a
// second time when that cancels most of it); u = M z on return. A stop request seen
// meanwhile leaves z incomplete (the caller drops it).
Status deflate(const Iteration& it, const Locked& locked, const LanczosVectors& v, std::span<C> z, std::span<C> u) {
  const Products& p = it.products;
  p.pattern.multiply(p.m, z, u);
  if (it.gradients) {
    QUELLON_TRY_STATUS(it.gradients->project(z, u));
    p.pattern.multiply(p.m, z, u);
  }
  for (int round = 0; round < 2; ++round) {
    const double eta = 0.7 * vector_norm(z);
    // The full reorthogonalisation reads every stored vector, up to seconds per step
    // for a large model on one thread.
    if (v.count > 0) reorthogonalise(v, u, z, it.stop);
    if (it.stop.stop_requested()) return {};
    for (std::size_t j = 0; j < locked.x.size(); ++j) {
      const C c = dot_product(locked.x[j], u);
      for (std::size_t i = 0; i < z.size(); ++i) z[i] -= c * locked.x[j][i];
    }
    p.pattern.multiply(p.m, z, u);
    if (vector_norm(z) > eta) break;
  }
  return {};
}

// The start vector of pass `pass`: the first fixed, later ones other fixed sequences.
void start_vector(std::size_t pass, std::span<C> q) {
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (pass == 0) {
      q[i] = C(static_cast<double>((13 + 7 * (i % 97)) % 97) / 97.0 - 0.5, 0.0);
    } else {
      const double x = static_cast<double>(i + 1) * 0.6180339887498949 * (1.0 + 0.1234567 * static_cast<double>(pass));
      q[i] = C(x - std::floor(x) - 0.5, 0.0);
    }
  }
}

struct Pass {
  std::vector<Eigenmode> modes;  // converged, nearest the target first
  std::size_t steps = 0;
  bool exhausted = false;  // no direction was left to start from
};

// One shift-invert Lanczos run (complex symmetric, bilinear form x^T M y) from the
// start vector of `pass`, in the space M-orthogonal to the gradients and the locked
// modes: up to max_steps steps, stopping once `want` of its `keep` nearest Ritz pairs
// have converged. With a finite `bound` it looks for one mode nearer the target than
// that (a distance in k^2) and stops early, without one, once its nearest Ritz pair is
// near convergence (residual 1e-4, its eigenvalue far closer) and no nearer: the mode
// nearest the target is the extreme one of the shifted operator, the first any start
// vector brings out.
Result<Pass> lanczos_pass(const Iteration& it, const Locked& locked, LanczosVectors& v, std::size_t pass,
                          std::size_t want, std::size_t keep, std::size_t max_steps,
                          double bound = std::numeric_limits<double>::infinity()) {
  const std::size_t n = it.sys.n;
  const Products& products = it.products;
  v.count = 0;
  Pass out;
  std::vector<C> q(n), p(n);
  start_vector(pass, q);
  products.pattern.multiply(products.m, q, p);
  if (std::abs(std::sqrt(dot_product(q, p))) < 1e-12)
    return fail(Error::runtime("the start vector is B-null: cannot begin the recurrence"));
  const double raw = vector_norm(q);
  QUELLON_TRY_STATUS(deflate(it, locked, v, q, p));
  if (it.stop.stop_requested()) return fail(stopped());
  // Nothing left beside the gradients and the modes found: every mode is found.
  if (!(vector_norm(q) > 1e-8 * raw)) {
    out.exhausted = true;
    return out;
  }
  const C beta0 = std::sqrt(dot_product(q, p));
  std::vector<C> cur(n), w(n), prev(n, C{}), z(n), u(n);
  for (std::size_t i = 0; i < n; ++i) {
    cur[i] = q[i] / beta0;
    w[i] = p[i] / beta0;
  }
  C beta_prev{};
  std::vector<C> alpha, beta;
  std::optional<std::vector<Eigenmode>> last;
  const bool screening = std::isfinite(bound);
  const auto extract = [&](double limit) {
    return extract_ritz(it.sys.sigma, it.l0, alpha, beta, v, products, it.sys.free_to_global, it.sys.n_dofs, keep,
                        it.stop, limit);
  };
  while (out.steps < max_steps) {
    if (it.stop.stop_requested()) return fail(stopped());
    std::copy(cur.begin(), cur.end(), v.data.begin() + static_cast<std::ptrdiff_t>(v.count * n));
    ++v.count;
    auto solved = it.shifted.solve(w);
    if (!solved) return fail(Error::runtime(solved.error()));
    z = std::move(solved).value();
    const C a = dot_product(w, z);
    alpha.push_back(a);
    ++out.steps;
    for (std::size_t i = 0; i < n; ++i) z[i] -= a * cur[i] + beta_prev * prev[i];
    QUELLON_TRY_STATUS(deflate(it, locked, v, z, u));
    if (it.stop.stop_requested()) return fail(stopped());
    const C b = std::sqrt(dot_product(z, u));
    if (std::abs(b) < 1e-12 * std::max(vector_norm(z), 1.0)) break;  // an invariant space
    beta.push_back(b);
    std::swap(prev, cur);
    beta_prev = b;
    for (std::size_t i = 0; i < n; ++i) {
      cur[i] = z[i] / b;
      w[i] = u[i] / b;
    }
    if (screening && out.steps % 5 == 0) {
      QUELLON_TRY(found, extract(1e-4));
      if (!found.empty() && !(std::abs(found.front().eigenvalue - it.sys.sigma) < bound)) return out;
      if (!found.empty() && found.front().residual <= it.residual_limit) {
        out.modes = std::move(found);
        return out;
      }
    } else if (!screening && out.steps % 10 == 0 && out.steps >= saturating_add(want, 2)) {
      QUELLON_TRY(found, extract(it.residual_limit));
      const bool enough = found.size() >= want;
      last = std::move(found);
      if (enough) break;
    }
  }
  if (!last || last->size() < want) {
    QUELLON_TRY(found, extract(it.residual_limit));
    last = std::move(found);
  }
  out.modes = std::move(*last);
  return out;
}

double distance_to_shift(const Eigenmode& mode, double sigma) { return std::abs(mode.eigenvalue - sigma); }

// Whether `mode` is one of `found` again: an eigenvalue within 1e-6 of theirs and a field
// within 10 % in the span of their fields (a member of a degenerate set is not).
bool repeats(const Eigenmode& mode, std::span<const Eigenmode> found) {
  std::vector<const Eigenmode*> near;
  for (const Eigenmode& f : found)
    if (std::abs(f.eigenvalue - mode.eigenvalue) <= 1e-6 * std::abs(mode.eigenvalue)) near.push_back(&f);
  if (near.empty()) return false;
  const auto rows = static_cast<Eigen::Index>(mode.field.size());
  Eigen::MatrixXcd basis(rows, static_cast<Eigen::Index>(near.size()));
  for (std::size_t j = 0; j < near.size(); ++j)
    basis.col(static_cast<Eigen::Index>(j)) = Eigen::Map<const Eigen::VectorXcd>(near[j]->field.data(), rows);
  const Eigen::Map<const Eigen::VectorXcd> x(mode.field.data(), rows);
  const Eigen::HouseholderQR<Eigen::MatrixXcd> qr(basis);
  const Eigen::MatrixXcd q = qr.householderQ() * Eigen::MatrixXcd::Identity(rows, basis.cols());
  return (x - q * (q.adjoint() * x)).norm() <= 0.1 * x.norm();
}

// Why fewer modes came back than were asked for, and what to do.
std::string too_few_warning(std::size_t found, std::size_t asked, double f_target, std::size_t steps, bool exhausted,
                            std::span<const Eigenmode> modes, double residual_limit) {
  std::string text = fmt::format("run_eigenmode found {} of the {} modes asked for near {} GHz", found, asked,
                                 text::significant(f_target / 1e9, 4));
  if (exhausted) {
    text += ": the discrete problem holds no more (the iteration spanned every direction of the mesh's space); a "
            "finer mesh holds more";
    return text;
  }
  text += fmt::format(": the others did not converge to a residual below {} in {} Lanczos steps",
                      text::exponent(residual_limit), steps);
  if (modes.empty()) {
    text += "; put the target nearer the modes wanted";
    return text;
  }
  double lo = modes.front().frequency_hz, hi = lo;
  for (const Eigenmode& m : modes) {
    lo = std::min(lo, m.frequency_hz);
    hi = std::max(hi, m.frequency_hz);
  }
  text += fmt::format(". Those found lie between {0} and {1} GHz: ask for fewer modes per call, and aim further "
                      "calls beyond them (at {1} GHz for the modes above them, at {0} GHz for any below)",
                      text::significant(lo / 1e9, 4), text::significant(hi / 1e9, 4));
  return text;
}

// One search with the pencil taken at f_shift: the n_starts Lanczos modes nearest it,
// and where the pencil depends on the frequency, the n_modes roots nearest f_target
// from them. `nearest` is the real frequency of the nearest mode it met (0 for none),
// `overdamped` the count of Lanczos modes that do not resonate (Q below 1; a lossy
// fill's diffusion modes sit at 0.5 to 0.6), which crowd the resonances out of the starts.
struct ShiftedSearch {
  Analysis out;
  double nearest = 0.0;
  std::size_t overdamped = 0;
  bool follows_frequency = false;
};

Result<ShiftedSearch> search_at(const ProblemFD& problem, double f_shift, double f_target, std::size_t n_modes,
                                std::size_t n_starts, const std::stop_token& stop, const SetupProgress& progress) {
  QUELLON_TRY(sys, assemble(problem, f_shift, stop, progress));
  const std::size_t n = sys.n;
  log_line(fmt::format("  Eigenmode: {} free DOFs, target = {} Hz\n", n, text::exponent(f_shift, 4)));
  if (n_modes == 0) return ShiftedSearch{};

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
  log_line(fmt::format("  Eigenmode: {} shift-invert in {}ms\n", "kestrix LDLᵀ", text::fixed(elapsed_ms_since(start), 1)));
  std::vector<std::size_t>().swap(sys.rows);
  std::vector<std::size_t>().swap(sys.cols);
  std::vector<C>().swap(sys.a);

  start = Clock::now();
  std::vector<std::int64_t> free_map(sys.n_dofs, -1);
  for (std::size_t i = 0; i < n; ++i) free_map[sys.free_to_global[i]] = static_cast<std::int64_t>(i);
  QUELLON_TRY(gradients, gradient_space(problem, free_map, sys.stiffness_faces, products.pattern, products.m, stop));
  std::vector<std::int64_t>().swap(free_map);
  if (gradients)
    log_line(fmt::format("  Eigenmode: {} gradients projected out, factored in {}ms\n", gradients->g.n_columns,
                         text::fixed(elapsed_ms_since(start), 1)));

  start = Clock::now();
  const std::size_t m = lanczos_size(n, n_starts);
  LanczosVectors v{n, 0, {}};
  if (!tessark::resize_large_unless_stopped(v.data, n * m, stop)) return fail(stopped());
  const bool follows_frequency = eigenmode_physics::frequency_dependent(problem);
  const Iteration it{sys, products, ldlt, gradients, problem.l0(), stop, follows_frequency ? 1e-5 : kResidualLimit};
  Locked locked;
  QUELLON_TRY(first, lanczos_pass(it, locked, v, 0, n_starts, saturating_add(n_starts, 4), m));
  std::size_t steps = first.steps, passes = 1;
  bool exhausted = first.exhausted;
  std::vector<Eigenmode> modes = std::move(first.modes);
  for (const Eigenmode& mode : modes) lock(it, mode, locked);
  // Further passes from new start vectors in the space orthogonal to every mode found:
  // one start vector's Krylov space holds one direction of a degenerate eigenvalue
  // (its partner only by rounding), and a nearer mode may still be unconverged. Each
  // pass converges the nearest mode left; it is kept while nearer than the n-th.
  const std::size_t check_steps = lanczos_size(n, 1);
  while (!exhausted && passes <= n_starts + 1 && steps < 2 * m) {
    const double bound =
        modes.size() >= n_starts ? distance_to_shift(modes[n_starts - 1], sys.sigma) : std::numeric_limits<double>::infinity();
    QUELLON_TRY(more, lanczos_pass(it, locked, v, passes, 1, 1, check_steps, bound));
    ++passes;
    steps += more.steps;
    exhausted = more.exhausted;
    if (more.modes.empty() || !(distance_to_shift(more.modes.front(), sys.sigma) < bound * (1.0 - 1e-9))) break;
    if (repeats(more.modes.front(), modes)) break;
    lock(it, more.modes.front(), locked);
    const auto at = std::upper_bound(modes.begin(), modes.end(), distance_to_shift(more.modes.front(), sys.sigma),
                                     [&](double d, const Eigenmode& mode) {
                                       return d < distance_to_shift(mode, sys.sigma);
                                     });
    modes.insert(at, std::move(more.modes.front()));
  }
  locked = Locked{};
  std::vector<C>().swap(v.data);
  log_line(fmt::format("  Eigenmode: {} Lanczos steps ({} solves) in {}ms, {} modes converged\n", steps, steps,
                       text::fixed(elapsed_ms_since(start), 1), modes.size()));
  ShiftedSearch pass;
  Analysis& out = pass.out;
  pass.follows_frequency = follows_frequency;
  if (modes.size() < n_modes) {
    out.warnings.push_back(
        too_few_warning(modes.size(), n_modes, f_shift, steps, exhausted, modes, it.residual_limit));
    log_line(fmt::format("  Eigenmode: WARNING - {}\n", out.warnings.back()));
  }
  if (follows_frequency && !modes.empty()) {
    start = Clock::now();
    pass.overdamped = static_cast<std::size_t>(std::count_if(modes.begin(), modes.end(), [](const Eigenmode& mode) {
      return !(mode.q_factor >= 1.0);
    }));
    const auto resonant = std::find_if(modes.begin(), modes.end(), [](const Eigenmode& mode) { return mode.q_factor >= 1.0; });
    if (resonant != modes.end()) pass.nearest = resonant->frequency_hz;
    // A basis of the modes and some forty corrections keeps the projected problems small.
    const NonlinearInputs nonlinear{problem,  sys,     products, ldlt, f_shift,
                                    n_modes, std::min(modes.size() + 40, lanczos_size(n, n_starts)), 80, f_target};
    QUELLON_TRY(roots, nonlinear_roots(nonlinear, modes, stop));
    const auto settled = std::count_if(roots.modes.begin(), roots.modes.end(),
                                       [](const Eigenmode& mode) { return mode.residual <= 1e-8; });
    log_line(fmt::format("  Eigenmode: {} of {} modes taken to their own complex frequency in {}ms\n", settled,
                         roots.modes.size(), text::fixed(elapsed_ms_since(start), 1)));
    for (std::string& w : roots.warnings) {
      log_line(fmt::format("  Eigenmode: WARNING - {}\n", w));
      out.warnings.push_back(std::move(w));
    }
    modes = std::move(roots.modes);
    if (!modes.empty()) pass.nearest = modes.front().frequency_hz;
  }
  if (modes.size() > n_modes) modes.resize(n_modes);
  out.modes = std::move(modes);
  return pass;
}

}  // namespace

Result<Analysis> solve(const ProblemFD& problem, std::stop_token stop, const SetupProgress& progress) {
  const auto& target = problem.settings.eigenmode;
  if (!target) return fail(Error::runtime("no eigenmode target: build the Simulation with eigenmode=(f, n)"));
  QUELLON_TRY_STATUS(memory_estimate::check_eigenmode(problem));
  const double f_target = target->first;
  const std::size_t n_modes = target->second;
  if (const auto out = eigenmode_physics::left_out(problem); !out.empty())
    log_line(fmt::format("  Eigenmode: WARNING - {}\n", eigenmode_physics::left_out_warning(out)));
  QUELLON_TRY(first, search_at(problem, f_target, f_target, n_modes, n_modes, stop, progress));
  // Far below the modes, or short of them, the pencil taken at the target misplaces a
  // lossy model's modes (its conductors look nearly perfect there, and their diffusion
  // modes crowd its nearest ones): the search runs again with the pencil taken at the
  // nearest mode it met, or four times higher where it met none, and from more starts
  // where diffusion modes crowded them, still ranking by the distance from the target.
  constexpr int kSearchesAgain = 3;
  ShiftedSearch best = std::move(first);
  double shift = f_target;
  std::size_t starts = n_modes;
  ShiftedSearch* last = &best;
  std::optional<ShiftedSearch> latest;
  for (int again = 0; again < kSearchesAgain && best.follows_frequency; ++again) {
    const bool short_of = last->out.modes.size() < n_modes;
    const double next = last->nearest > 0.0 ? last->nearest : 4.0 * shift;
    const bool moves = std::abs(next - shift) > 1e-3 * next && (short_of || f_target < 0.5 * last->nearest);
    const std::size_t n_starts =
        std::min(saturating_add(saturating_add(n_modes, n_modes), last->overdamped), research_starts(n_modes));
    if (!moves && !(short_of && n_starts > starts)) break;
    shift = next;
    starts = n_starts;
    log_line(fmt::format("  Eigenmode: searched again from {} Lanczos modes about {} Hz\n", n_starts,
                         text::exponent(shift, 4)));
    QUELLON_TRY(next_search, search_at(problem, shift, f_target, n_modes, n_starts, stop, progress));
    if (next_search.out.modes.size() >= best.out.modes.size()) {
      best = std::move(next_search);
      last = &best;
    } else {
      latest = std::move(next_search);
      last = &*latest;
    }
  }
  return std::move(best.out);
}

}  // namespace quellon::fd::eigenmode
