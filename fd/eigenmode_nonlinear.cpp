#include "fd/eigenmode_nonlinear.hpp"

#include <fmt/format.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "core/constants.hpp"
#include "fd/eigenmode_physics.hpp"
#include "fd/simulation.hpp"

namespace quellon::fd::eigenmode {
namespace {

using C = std::complex<double>;
using Mat = Eigen::MatrixXcd;
using Vec = Eigen::VectorXcd;

constexpr double kTolerance = 1e-8;
constexpr int kMaxRootSteps = 60;  // linear problems per projected root

double wavenumber_of(double f_hz, double l0) { return constants::TWO_PI * f_hz / constants::C0 * l0; }
double frequency_of_wavenumber(double k, double l0) { return k / l0 * constants::C0 / constants::TWO_PI; }

Error refine_stopped() { return Error::runtime("eigenmode: stopped on request"); }

// Triplets gathered by row (repeats summed): y[rows[i]] += sum of vals x[cols] over
// the row's run.
struct SparseRows {
  std::vector<std::size_t> rows;
  std::vector<std::size_t> ptr;
  std::vector<std::size_t> cols;
  std::vector<C> vals;

  static SparseRows create(std::vector<Triplet> t) {
    std::sort(t.begin(), t.end(),
              [](const Triplet& a, const Triplet& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
    SparseRows s;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (s.rows.empty() || s.rows.back() != t[i].row) {
        s.rows.push_back(t[i].row);
        s.ptr.push_back(s.cols.size());
      }
      if (s.cols.size() > s.ptr.back() && s.cols.back() == t[i].col) {
        s.vals.back() += t[i].value;
        continue;
      }
      s.cols.push_back(t[i].col);
      s.vals.push_back(t[i].value);
    }
    s.ptr.push_back(s.cols.size());
    return s;
  }

  void multiply_add(std::span<const C> x, std::span<C> y, C scale) const {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      C s{};
      for (std::size_t k = ptr[i]; k < ptr[i + 1]; ++k) s += vals[k] * x[cols[k]];
      y[rows[i]] += scale * s;
    }
  }
};

// One kept surface model: its term at the target and at the real frequency f_ref it
// was last assembled at (the target's until then).
struct SurfaceModel {
  const Port* port = nullptr;
  const std::vector<Index>* faces = nullptr;
  bool stiffness = false;
  bool separable = true;
  SparseRows at_target;
  SparseRows at_ref;
  double f_ref = 0.0;
};

// The coefficients of the nonlinear problem's matrices at one k.
struct Coefficients {
  C k2;
  std::vector<C> parts;   // of B_p
  std::vector<C> ref;     // of T_j(f_ref)
  std::vector<C> target;  // of T_j(k_t)
};

// T(k) over the free DOFs.
struct NonlinearProblem {
  const Products& products;
  std::vector<eigenmode_physics::VolumePart> parts;
  std::vector<C> part_at_target;
  std::vector<SurfaceModel> surfaces;
  double kt = 0.0;
  double l0 = 1.0;

  Coefficients at(C k) const {
    Coefficients c{k * k, {}, {}, {}};
    for (std::size_t p = 0; p < parts.size(); ++p)
      c.parts.push_back(-c.k2 * (eigenmode_physics::part_coefficient(parts[p], k, l0) - part_at_target[p]));
    for (const SurfaceModel& s : surfaces) {
      const C k_ref(wavenumber_of(s.f_ref, l0), 0.0);
      c.ref.push_back(eigenmode_physics::model_gamma(*s.port, k, l0, s.f_ref) /
                      eigenmode_physics::model_gamma(*s.port, k_ref, l0, s.f_ref));
      c.target.push_back(s.stiffness ? C(-1.0, 0.0) : -c.k2 / (kt * kt));
    }
    return c;
  }

  // y = T(k) x; returns |k^2 M x|, the residual's scale.
  double apply(C k, std::span<const C> x, std::span<C> y, std::vector<C>& scratch) const {
    const Coefficients c = at(k);
    const std::size_t n = x.size();
    scratch.resize(n);
    products.pattern.multiply(products.k, x, y);
    products.pattern.multiply(products.m, x, scratch);
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const C kmx = c.k2 * scratch[i];
      y[i] -= kmx;
      scale += std::norm(kmx);
    }
    for (std::size_t p = 0; p < parts.size(); ++p) {
      products.pattern.multiply(products.parts[p], x, scratch);
      for (std::size_t i = 0; i < n; ++i) y[i] += c.parts[p] * scratch[i];
    }
    for (std::size_t j = 0; j < surfaces.size(); ++j) {
      surfaces[j].at_ref.multiply_add(x, y, c.ref[j]);
      surfaces[j].at_target.multiply_add(x, y, c.target[j]);
    }
    return std::sqrt(scale);
  }
};

// The projection basis W (orthonormal columns, n x d column-major) and T's matrices
// projected on it, W^T X W.
struct Projection {
  std::size_t n = 0;
  std::size_t d = 0;
  std::vector<C> w;
  Mat k, m;
  std::vector<Mat> parts, ref, target;

  Eigen::Map<const Mat> basis() const {
    return Eigen::Map<const Mat>(w.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
  }

  Mat at(const Coefficients& c) const {
    Mat a = k - c.k2 * m;
    for (std::size_t p = 0; p < parts.size(); ++p) a += c.parts[p] * parts[p];
    for (std::size_t j = 0; j < ref.size(); ++j) a += c.ref[j] * ref[j] + c.target[j] * target[j];
    return a;
  }
};

// W^T T W for triplets gathered by row.
Mat project_rows(const SparseRows& t, const Projection& pr) {
  const auto w = pr.basis();
  Mat out = Mat::Zero(static_cast<Eigen::Index>(pr.d), static_cast<Eigen::Index>(pr.d));
  Eigen::RowVectorXcd z(static_cast<Eigen::Index>(pr.d));
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    z.setZero();
    for (std::size_t k = t.ptr[i]; k < t.ptr[i + 1]; ++k) z += t.vals[k] * w.row(static_cast<Eigen::Index>(t.cols[k]));
    out += w.row(static_cast<Eigen::Index>(t.rows[i])).transpose() * z;
  }
  return out;
}

// Grows a symmetric projected matrix by the column v: W^T (X v) above, v^T X v last.
void grow(Mat& a, const Projection& pr, std::span<const C> xv) {
  const auto d = static_cast<Eigen::Index>(pr.d);  // v is column d - 1 already
  const Eigen::Map<const Vec> x(xv.data(), static_cast<Eigen::Index>(xv.size()));
  const Vec col = pr.basis().transpose() * x;
  a.conservativeResize(d, d);
  a.col(d - 1) = col;
  a.row(d - 1) = col.transpose();
}

// Appends v, made orthonormal to W, and grows every projected matrix. False when
// nothing of v is left.
bool append(const NonlinearProblem& nl, Projection& pr, std::vector<C> v) {
  const std::size_t n = pr.n;
  Eigen::Map<Vec> x(v.data(), static_cast<Eigen::Index>(n));
  const double before = x.norm();
  if (!(before > 0.0) || !std::isfinite(before)) return false;
  for (int round = 0; round < 2 && pr.d > 0; ++round) {
    const auto w = pr.basis();
    const Vec c = w.adjoint() * x;
    x -= w * c;
  }
  const double after = x.norm();
  if (!(after > 1e-10 * before)) return false;
  x /= after;
  pr.w.insert(pr.w.end(), v.begin(), v.end());
  ++pr.d;
  std::vector<C> xv(n);
  const auto product = [&](const std::vector<C>& values) {
    nl.products.pattern.multiply(values, v, xv);
    return std::span<const C>(xv);
  };
  grow(pr.k, pr, product(nl.products.k));
  grow(pr.m, pr, product(nl.products.m));
  pr.parts.resize(nl.parts.size());
  for (std::size_t p = 0; p < nl.parts.size(); ++p) grow(pr.parts[p], pr, product(nl.products.parts[p]));
  pr.ref.resize(nl.surfaces.size());
  pr.target.resize(nl.surfaces.size());
  for (std::size_t j = 0; j < nl.surfaces.size(); ++j) {
    std::fill(xv.begin(), xv.end(), C{});
    nl.surfaces[j].at_ref.multiply_add(v, xv, 1.0);
    grow(pr.ref[j], pr, xv);
    std::fill(xv.begin(), xv.end(), C{});
    nl.surfaces[j].at_target.multiply_add(v, xv, 1.0);
    grow(pr.target[j], pr, xv);
  }
  return true;
}

struct Root {
  C k;
  Vec y;
  bool finite = true;
};

// The eigenpair of the projected problem P(k) y = 0 nearest (k, y0), by successive
// linear problems: P(k_i) y = mu P'(k_i) y, k_{i+1} = k_i - mu with the mu whose vector
// is nearest y among the smallest (members of a degenerate set stay apart).
Root projected_root(const NonlinearProblem& nl, const Projection& pr, C k, Vec y) {
  for (int step = 0; step < kMaxRootSteps; ++step) {
    const C h = k * 1e-6;
    const Mat a = pr.at(nl.at(k));
    const Mat da = (pr.at(nl.at(k + h)) - pr.at(nl.at(k - h))) / (2.0 * h);
    const Eigen::PartialPivLU<Mat> lu(da);
    const Eigen::ComplexEigenSolver<Mat> es(lu.solve(a), true);
    if (es.info() != Eigen::Success) return {k, y, false};
    const Vec& mu = es.eigenvalues();
    double smallest = std::numeric_limits<double>::infinity();
    for (Eigen::Index i = 0; i < mu.size(); ++i) smallest = std::min(smallest, std::abs(mu[i]));
    Eigen::Index best = -1;
    double overlap = -1.0;
    for (Eigen::Index i = 0; i < mu.size(); ++i) {
      if (!(std::abs(mu[i]) <= 4.0 * smallest + 1e-10 * std::abs(k))) continue;
      const Vec v = es.eigenvectors().col(i);
      const double o = std::abs(y.dot(v)) / std::max(v.norm(), 1e-300);
      if (o > overlap) {
        overlap = o;
        best = i;
      }
    }
    if (best < 0) return {k, y, false};
    k -= mu[best];
    y = es.eigenvectors().col(best);
    y /= y.norm();
    if (!std::isfinite(k.real()) || !std::isfinite(k.imag())) return {k, y, false};
    if (std::abs(mu[best]) <= 1e-13 * std::abs(k)) break;
  }
  return {k, y, true};
}

void set_frequency(Eigenmode& mode, C k, double l0) {
  mode.eigenvalue = k * k;
  const C f = k / l0 * (constants::C0 / constants::TWO_PI);
  mode.frequency_hz = f.real();
  mode.frequency_imag_hz = f.imag();
  mode.q_factor =
      std::abs(f.imag()) <= 1e-30 ? std::numeric_limits<double>::infinity() : f.real() / (2.0 * std::abs(f.imag()));
}

}  // namespace

Result<std::vector<std::string>> refine_nonlinear(const NonlinearInputs& in, std::vector<Eigenmode>& modes,
                                                  const std::stop_token& stop) {
  std::vector<std::string> warnings;
  if (modes.empty()) return warnings;
  const ProblemFD& problem = in.problem;
  const double l0 = problem.l0();
  const std::size_t n = in.sys.n;
  NonlinearProblem nl{in.products, eigenmode_physics::volume_parts(problem), {}, {}, wavenumber_of(in.f_target, l0), l0};
  QUELLON_ASSERT(nl.parts.size() == in.products.parts.size(), "one compressed mass per volume part");
  for (const auto& part : nl.parts)
    nl.part_at_target.push_back(eigenmode_physics::part_coefficient(part, C(nl.kt, 0.0), l0));
  std::vector<std::int64_t> free_map(in.sys.n_dofs, -1);
  for (std::size_t i = 0; i < n; ++i) free_map[in.sys.free_to_global[i]] = static_cast<std::int64_t>(i);
  const auto assemble_at = [&](const SurfaceModel& s, double f_hz) {
    return SparseRows::create(assembly::model_surface(problem.mesh, problem.dofs, free_map, *s.port, *s.faces,
                                                      FreqContext::at(f_hz, l0), false));
  };
  for (const std::size_t j : eigenmode_physics::kept_models(problem)) {
    SurfaceModel s;
    s.port = &problem.ports[j];
    s.faces = &problem.port_triangles.at(j);
    s.stiffness = eigenmode_physics::on_stiffness_side(*s.port, in.f_target, l0);
    s.separable = s.port->separable();
    s.at_target = assemble_at(s, in.f_target);
    s.at_ref = s.at_target;
    s.f_ref = in.f_target;
    nl.surfaces.push_back(std::move(s));
  }

  // The basis starts with every mode of the linear pencil; once full it starts again
  // from every mode's latest vector.
  const std::size_t cap = std::max(in.max_basis, modes.size() + 2);
  std::vector<std::vector<C>> latest(modes.size(), std::vector<C>(n));
  for (std::size_t i = 0; i < modes.size(); ++i)
    for (std::size_t r = 0; r < n; ++r) latest[i][r] = modes[i].field[in.sys.free_to_global[r]];
  Projection pr;
  const auto restart = [&]() {
    pr = Projection{};
    pr.n = n;
    pr.w.reserve(n * cap);
    for (const std::vector<C>& v : latest) append(nl, pr, v);
  };
  restart();

  std::vector<C> r(n), scratch;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    Eigenmode& mode = modes[i];
    std::vector<C>& x = latest[i];
    C k = std::sqrt(mode.eigenvalue);
    Vec y = pr.basis().adjoint() * Eigen::Map<const Vec>(x.data(), static_cast<Eigen::Index>(n));
    double residual = std::numeric_limits<double>::infinity();
    std::size_t steps = 0;
    for (;; ++steps) {
      if (stop.stop_requested()) return fail(refine_stopped());
      // A term with edge corrections follows the skin depth: assembled again at the
      // mode's frequency.
      const double f_re = frequency_of_wavenumber(std::abs(k.real()), l0);
      for (std::size_t j = 0; j < nl.surfaces.size(); ++j) {
        SurfaceModel& s = nl.surfaces[j];
        if (s.separable || !(std::abs(f_re - s.f_ref) > 1e-9 * f_re)) continue;
        s.f_ref = f_re;
        s.at_ref = assemble_at(s, f_re);
        pr.ref[j] = project_rows(s.at_ref, pr);
      }
      const Root root = projected_root(nl, pr, k, y);
      if (!root.finite) break;
      k = root.k;
      y = root.y;
      Eigen::Map<Vec>(x.data(), static_cast<Eigen::Index>(n)) = pr.basis() * y;
      const double scale = nl.apply(k, x, r, scratch);
      double norm = 0.0;
      for (const C& v : r) norm += std::norm(v);
      residual = std::sqrt(norm) / std::max(scale, 1e-300);
      const bool terms_settled = std::all_of(nl.surfaces.begin(), nl.surfaces.end(), [&](const SurfaceModel& s) {
        return s.separable || std::abs(frequency_of_wavenumber(std::abs(k.real()), l0) - s.f_ref) <= 1e-6 * s.f_ref;
      });
      if (residual <= kTolerance && terms_settled) break;
      if (steps >= in.max_steps) break;
      auto t = in.shifted.solve(r);
      if (!t) return fail(Error::runtime(t.error()));
      if (pr.d >= cap) restart();
      if (!append(nl, pr, std::move(t).value())) break;
      y = pr.basis().adjoint() * Eigen::Map<const Vec>(x.data(), static_cast<Eigen::Index>(n));
    }
    std::fill(mode.field.begin(), mode.field.end(), C{});
    for (std::size_t j = 0; j < n; ++j) mode.field[in.sys.free_to_global[j]] = x[j];
    set_frequency(mode, k, l0);
    mode.residual = residual;
    if (!(residual <= kTolerance))
      warnings.push_back(fmt::format(
          "run_eigenmode: the mode at {} GHz (Q {}) did not settle at its own complex frequency: its residual is {} "
          "after {} steps (1e-8 wanted); its frequency and Q are those of the last step",
          text::significant(mode.frequency_hz / 1e9, 6), text::significant(mode.q_factor, 4),
          text::exponent(residual, 1), steps));
  }
  return warnings;
}

}  // namespace quellon::fd::eigenmode
