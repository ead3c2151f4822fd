#include "fd/eigenmode_nonlinear.hpp"

#include <fmt/format.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "core/constants.hpp"
#include "fd/eigenmode_physics.hpp"
#include "fd/reuse_policy.hpp"
#include "fd/simulation.hpp"

namespace quellon::fd::eigenmode {
namespace {

using C = std::complex<double>;
using Mat = Eigen::MatrixXcd;
using Vec = Eigen::VectorXcd;

constexpr double kTolerance = 1e-8;
constexpr int kMaxRootSteps = 60;  // linear problems per projected root of the root refined
constexpr int kMapRootSteps = 20;  // the same for a root the map follows from an estimate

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

  // T(k) as triplets over the free DOFs (repeated positions to be summed): the volume
  // terms on the products' pattern, then the surface terms.
  void triplets_at(C k, std::vector<std::size_t>& rows, std::vector<std::size_t>& cols, std::vector<C>& vals) const {
    const Coefficients c = at(k);
    const RowCompressed& pattern = products.pattern;
    rows.clear();
    cols.clear();
    vals.clear();
    for (std::size_t i = 0; i < pattern.n; ++i) {
      for (std::size_t slot = pattern.row_ptr[i]; slot < pattern.row_ptr[i + 1]; ++slot) {
        C v = products.k[slot] - c.k2 * products.m[slot];
        for (std::size_t p = 0; p < parts.size(); ++p) v += c.parts[p] * products.parts[p][slot];
        rows.push_back(i);
        cols.push_back(pattern.cols[slot]);
        vals.push_back(v);
      }
    }
    for (std::size_t j = 0; j < surfaces.size(); ++j) {
      for (const auto& [t, scale] : {std::pair{&surfaces[j].at_ref, c.ref[j]}, std::pair{&surfaces[j].at_target, c.target[j]}}) {
        for (std::size_t r = 0; r < t->rows.size(); ++r) {
          for (std::size_t e = t->ptr[r]; e < t->ptr[r + 1]; ++e) {
            rows.push_back(t->rows[r]);
            cols.push_back(t->cols[e]);
            vals.push_back(scale * t->vals[e]);
          }
        }
      }
    }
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
  Mat k_energy, m_energy;  // W^H K W, W^H M W: the energies y^H X y of x = W y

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

// Grows W^H X W (X symmetric) by the column v: W^H (X v) to the right, v^H X W =
// (W^T X conj(v))^T below.
void grow_energy(Mat& a, const Projection& pr, std::span<const C> xv, std::span<const C> xcv) {
  const auto d = static_cast<Eigen::Index>(pr.d);
  const Eigen::Map<const Vec> x(xv.data(), static_cast<Eigen::Index>(xv.size()));
  const Eigen::Map<const Vec> xc(xcv.data(), static_cast<Eigen::Index>(xcv.size()));
  const Vec col = pr.basis().adjoint() * x;
  const Vec row = pr.basis().transpose() * xc;
  a.conservativeResize(d, d);
  a.col(d - 1) = col;
  a.row(d - 1) = row.transpose();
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
  std::vector<C> conj_v(n), xcv(n);
  for (std::size_t i = 0; i < n; ++i) conj_v[i] = std::conj(v[i]);
  for (const auto& [values, bilinear, energy] : {std::tuple{&nl.products.k, &pr.k, &pr.k_energy},
                                                 std::tuple{&nl.products.m, &pr.m, &pr.m_energy}}) {
    grow(*bilinear, pr, product(*values));
    nl.products.pattern.multiply(*values, conj_v, xcv);
    grow_energy(*energy, pr, xv, xcv);
  }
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

// Whether k may be a resonance's: a positive frequency (every root has its mirror at
// -conj(k)), Q at least 0.5 (an overdamped root, such as the diffusion of a field into
// a conductor, does not resonate), away from 0.
bool oscillates(C k, double sigma) {
  return k.real() > 0.0 && k.real() >= std::abs(k.imag()) && std::norm(k) >= 1e-6 * sigma;
}

// The eigenpair of the projected problem P(k) y = 0 nearest (k, y0), by successive
// linear problems: P(k_i) y = mu P'(k_i) y, k_{i+1} = k_i - mu with the mu whose vector
// is nearest y among the smallest (members of a degenerate set stay apart). Not finite
// when it leaves the resonances' region (oscillates) or does not converge in
// `max_steps` (then, with `keep_last`, its last step is kept).
Root projected_root(const NonlinearProblem& nl, const Projection& pr, C k, Vec y, double sigma,
                    int max_steps = kMapRootSteps, bool keep_last = false) {
  for (int step = 0; step < max_steps; ++step) {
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
    if (std::abs(mu[best]) <= 1e-13 * std::abs(k)) return {k, y, oscillates(k, sigma)};
    // Away from the resonances after a few steps: it will not come back.
    if (step >= 2 && !oscillates(k, sigma)) return {k, y, false};
  }
  return {k, y, keep_last};
}

void set_frequency(Eigenmode& mode, C k, double l0) {
  mode.eigenvalue = k * k;
  const C f = k / l0 * (constants::C0 / constants::TWO_PI);
  mode.frequency_hz = f.real();
  mode.frequency_imag_hz = f.imag();
  mode.q_factor =
      std::abs(f.imag()) <= 1e-30 ? std::numeric_limits<double>::infinity() : f.real() / (2.0 * std::abs(f.imag()));
}

// A root of the projected problem: k and its coordinates in the basis.
struct Candidate {
  C k;
  Vec y;
};

// A root of the full problem, in the free numbering, and its coordinates in the basis
// (it lies in the basis's span).
struct Found {
  C k;
  std::vector<C> x;
  Vec y;
  double residual = 0.0;
  std::size_t steps = 0;
  bool settled = false;
  bool resonates = true;  // false: a nearly static field, kept only to be told apart
};

Vec padded(const Vec& y, std::size_t d) {
  Vec out = Vec::Zero(static_cast<Eigen::Index>(d));
  out.head(y.size()) = y;
  return out;
}

// Whether the field W y of a root at k is nearly static: its curl energy x^H K x below
// 5 % of |k|^2 |x^H M x| (about 1 for a cavity's resonance; 1e-3 for the surface
// plasmons of a Drude slab, where its permittivity passes -1 and countless
// near-gradient roots cluster).
bool quasi_static(const Projection& pr, C k, const Vec& y) {
  const Vec v = padded(y, pr.d);
  const double curl = v.dot(pr.k_energy * v).real();
  const double mass = std::abs(v.dot(pr.m_energy * v));
  return !(curl >= 0.05 * std::norm(k) * mass);
}

// Whether y lies within 10 % in the span of `others`: the same mode, or a combination
// of the members of a degenerate set found already.
bool spanned(const Vec& y, const std::vector<Vec>& others) {
  if (others.empty()) return false;
  Mat basis(y.size(), static_cast<Eigen::Index>(others.size()));
  for (std::size_t j = 0; j < others.size(); ++j) basis.col(static_cast<Eigen::Index>(j)) = padded(others[j], y.size());
  const Eigen::HouseholderQR<Mat> qr(basis);
  const Mat q = qr.householderQ() * Mat::Identity(basis.rows(), basis.cols());
  return (y - q * (q.adjoint() * y)).norm() <= 0.1 * y.norm();
}

// Whether (k, y) is one of the roots `k_of(i)`, `y_of(i)` (i < count): their k within
// k_tol relative and y in the span of theirs.
template <class K, class Y>
bool among(C k, const Vec& y, std::size_t count, K k_of, Y y_of, double k_tol) {
  std::vector<Vec> near;
  for (std::size_t i = 0; i < count; ++i)
    if (std::abs(k - k_of(i)) <= k_tol * std::abs(k)) near.push_back(y_of(i));
  return spanned(y, near);
}

double root_distance(C k, double sigma) { return std::abs(k * k - sigma); }

// The search for the roots nearest the target: one projection basis for all of them,
// grown by the residual-inverse direction of the root being refined, so that the roots
// found stay roots of every later projected problem and are told apart from new ones.
struct Search {
  const NonlinearInputs& in;
  NonlinearProblem nl;
  Projection pr;
  std::size_t cap = 0;
  double sigma = 0.0;
  std::vector<Found> found;
  std::vector<Candidate> map;  // roots of the projected problem not found yet, nearest first
  std::vector<std::int64_t> free_map;  // DOF -> free index or -1
  std::vector<C> r, scratch;
  C k_shift;                     // where the factor was made
  std::size_t refactor_worth = 0;  // the steps a refactorisation is worth
  std::size_t refactors = 0;
  std::stop_token stop;

  bool found_already(C k, const Vec& y, double k_tol) const {
    return among(
        k, y, found.size(), [&](std::size_t i) { return found[i].k; }, [&](std::size_t i) { return found[i].y; },
        k_tol);
  }

  // The n-th smallest distance of the roots found and mapped (infinite for fewer).
  double nth_distance() const {
    std::vector<double> d;
    for (const Found& f : found)
      if (f.resonates) d.push_back(root_distance(f.k, sigma));
    for (const Candidate& c : map) d.push_back(root_distance(c.k, sigma));
    const std::size_t n = std::max<std::size_t>(in.n_modes, 1);
    if (d.size() < n) return std::numeric_limits<double>::infinity();
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n - 1), d.end());
    return d[n - 1];
  }
};

std::vector<C> expand(const Projection& pr, const Vec& y) {
  std::vector<C> x(pr.n);
  Eigen::Map<Vec>(x.data(), static_cast<Eigen::Index>(pr.n)) = pr.basis() * padded(y, pr.d);
  return x;
}

Vec coords(const Projection& pr, std::span<const C> x) {
  return pr.basis().adjoint() * Eigen::Map<const Vec>(x.data(), static_cast<Eigen::Index>(x.size()));
}

// The basis again from the roots found, `current` and the nearest few mapped roots,
// once it is full; every coordinate follows.
void restart(Search& s, std::vector<C>& current, Vec& y) {
  constexpr std::size_t kMappedKept = 4;
  std::vector<std::vector<C>> mapped;
  for (std::size_t i = 0; i < std::min(kMappedKept, s.map.size()); ++i) mapped.push_back(expand(s.pr, s.map[i].y));
  std::vector<C> keep = current;
  s.pr = Projection{};
  s.pr.n = s.nl.products.pattern.n;
  s.pr.w.reserve(s.pr.n * s.cap);
  for (const Found& f : s.found) append(s.nl, s.pr, f.x);
  append(s.nl, s.pr, keep);
  for (const auto& v : mapped) append(s.nl, s.pr, v);
  for (Found& f : s.found) f.y = coords(s.pr, f.x);
  s.map.resize(std::min(kMappedKept, s.map.size()));
  for (std::size_t i = 0; i < s.map.size(); ++i) s.map[i].y = coords(s.pr, mapped[i]);
  y = coords(s.pr, current);
}

// The roots of the projected problem within `radius` of the target (distance in k^2):
// those mapped before, polished on the grown basis, and the `per_point` nearest of the
// first-order estimates about each point of `points`, each taken to its root. Roots
// found already, nearly static ones and those that do not oscillate are left out.
void remap(Search& s, std::span<const C> points, double radius, std::size_t per_point = 3) {
  constexpr std::size_t kMapped = 24;
  std::vector<Candidate> out;
  const auto consider = [&](const Root& root) {
    if (!root.finite || !(root_distance(root.k, s.sigma) <= radius) || !oscillates(root.k, s.sigma)) return;
    if (quasi_static(s.pr, root.k, root.y)) return;
    if (among(
            root.k, root.y, out.size(), [&](std::size_t i) { return out[i].k; },
            [&](std::size_t i) { return out[i].y; }, 1e-7))
      return;
    if (s.found_already(root.k, root.y, 1e-4)) return;
    out.push_back({root.k, root.y});
  };
  // A stop request leaves the map as it was: the caller looks at it next.
  if (s.stop.stop_requested()) return;
  for (const Candidate& c : s.map) consider(projected_root(s.nl, s.pr, c.k, padded(c.y, s.pr.d), s.sigma));
  for (const C ks : points) {
    if (s.stop.stop_requested()) return;
    const C h = ks * 1e-6;
    const Mat a = s.pr.at(s.nl.at(ks));
    const Mat da = (s.pr.at(s.nl.at(ks + h)) - s.pr.at(s.nl.at(ks - h))) / (2.0 * h);
    const Eigen::ComplexEigenSolver<Mat> es(Eigen::PartialPivLU<Mat>(da).solve(a), true);
    if (es.info() != Eigen::Success) continue;
    std::vector<Eigen::Index> order(static_cast<std::size_t>(es.eigenvalues().size()));
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<Eigen::Index>(i);
    std::sort(order.begin(), order.end(), [&](Eigen::Index i, Eigen::Index j) {
      return std::abs(es.eigenvalues()[i]) < std::abs(es.eigenvalues()[j]);
    });
    std::size_t tried = 0;
    for (const Eigen::Index i : order) {
      if (tried >= per_point) break;
      const C estimate = ks - es.eigenvalues()[i];
      if (!std::isfinite(estimate.real()) || !std::isfinite(estimate.imag()) ||
          !(root_distance(estimate, s.sigma) <= radius))
        continue;
      ++tried;
      const Vec v = es.eigenvectors().col(i).normalized();
      // Already mapped: a root close by with much the same vector.
      const bool mapped = std::any_of(out.begin(), out.end(), [&](const Candidate& c) {
        return std::abs(c.k - estimate) <= 1e-3 * std::abs(c.k) && std::abs(c.y.dot(v)) >= 0.9 * c.y.norm();
      });
      if (!mapped && !s.stop.stop_requested()) consider(projected_root(s.nl, s.pr, estimate, v, s.sigma));
    }
  }
  std::stable_sort(out.begin(), out.end(), [&](const Candidate& a, const Candidate& b) {
    return root_distance(a.k, s.sigma) < root_distance(b.k, s.sigma);
  });
  if (out.size() > kMapped) out.resize(kMapped);
  s.map = std::move(out);
}

// Whether the factor is better made again at the root's estimate k: the residuals of the
// last four steps, continued at their rate, need more steps than a refactorisation is
// worth. Far from the factor's shift the residual-inverse steps gain little each; at the
// root's own estimate they converge in a few.
bool refactor_due(const Search& s, C k, std::span<const double> history) {
  constexpr std::size_t kSpan = 4;
  if (history.size() <= kSpan || s.refactors >= s.in.n_modes + 2) return false;
  if (!(std::abs(k - s.k_shift) > 1e-3 * std::abs(k))) return false;
  const double now = history.back(), before = history[history.size() - 1 - kSpan];
  const double rate = std::pow(now / before, 1.0 / static_cast<double>(kSpan));
  if (!(rate < 1.0)) return true;
  const double left = std::log(kTolerance / now) / std::log(rate);
  return left > static_cast<double>(s.refactor_worth);
}

// s.r = T'(k) x, by central differences.
void derivative_times(Search& s, C k, std::span<const C> x) {
  const C h = k * 1e-6;
  std::vector<C> below(x.size());
  s.nl.apply(k + h, x, s.r, s.scratch);
  s.nl.apply(k - h, x, below, s.scratch);
  for (std::size_t i = 0; i < x.size(); ++i) s.r[i] = (s.r[i] - below[i]) / (2.0 * h);
}

// The factor made again, in its own storage, at k.
Status refactor_at(Search& s, C k) {
  std::vector<std::size_t> rows, cols;
  std::vector<C> vals;
  s.nl.triplets_at(k, rows, cols, vals);
  if (auto f = s.in.shifted.refactor(s.pr.n, rows, cols, vals); !f) return fail(solver_failure(f.error()));
  s.k_shift = k;
  ++s.refactors;
  return {};
}

enum class Outcome : std::uint8_t { Settled, Unsettled, FoundAlready, NoResonance };

// Refines the mapped root `c` to a root of the full problem: the projected root is
// followed while the basis grows by A^-1 T(k) x, until the residual is below 1e-8
// (Settled), the steps run out (Unsettled: its last figures kept), or it turns into a
// root found already (FoundAlready) or into no resonance (NoResonance).
Result<Outcome> refine(Search& s, Candidate c, Found& out, const std::stop_token& stop) {
  const double l0 = s.nl.l0;
  const ProblemFD& problem = s.in.problem;
  const std::size_t n = s.pr.n;
  C k = c.k;
  Vec y = padded(c.y, s.pr.d);
  std::vector<C> x = expand(s.pr, y);
  double residual = std::numeric_limits<double>::infinity();
  std::size_t steps = 0;
  std::vector<double> history;  // the residuals since the factor was made
  for (;; ++steps) {
    if (stop.stop_requested()) return fail(refine_stopped());
    // A term with edge corrections follows the skin depth: assembled again at the
    // root's frequency.
    const double f_re = frequency_of_wavenumber(std::abs(k.real()), l0);
    for (std::size_t j = 0; j < s.nl.surfaces.size(); ++j) {
      SurfaceModel& m = s.nl.surfaces[j];
      if (m.separable || !(std::abs(f_re - m.f_ref) > 1e-9 * f_re)) continue;
      m.f_ref = f_re;
      m.at_ref = SparseRows::create(assembly::model_surface(problem.mesh, problem.dofs, s.free_map, *m.port,
                                                            *m.faces, FreqContext::at(f_re, l0), false));
      s.pr.ref[j] = project_rows(m.at_ref, s.pr);
    }
    const Root root = projected_root(s.nl, s.pr, k, y, s.sigma, kMaxRootSteps, true);
    if (!root.finite) return Outcome::NoResonance;
    k = root.k;
    y = root.y;
    if (s.found_already(k, y, 1e-6)) return Outcome::FoundAlready;
    if (!oscillates(k, s.sigma) || (steps >= 2 && quasi_static(s.pr, k, y))) return Outcome::NoResonance;
    x = expand(s.pr, y);
    const double scale = s.nl.apply(k, x, s.r, s.scratch);
    double norm = 0.0;
    for (const C& v : s.r) norm += std::norm(v);
    residual = std::sqrt(norm) / std::max(scale, 1e-300);
    const bool terms_settled = std::all_of(s.nl.surfaces.begin(), s.nl.surfaces.end(), [&](const SurfaceModel& m) {
      return m.separable || std::abs(frequency_of_wavenumber(std::abs(k.real()), l0) - m.f_ref) <= 1e-6 * m.f_ref;
    });
    if (residual <= kTolerance && terms_settled) break;
    if (steps >= s.in.max_steps) break;
    history.push_back(residual);
    if (refactor_due(s, k, history)) {
      QUELLON_TRY_STATUS(refactor_at(s, k));
      history.clear();
    }
    // At the factor's own shift the residual-inverse direction is x itself: the
    // inverse-iteration direction A^-1 T'(k) x takes its place.
    if (!(std::abs(k - s.k_shift) > 1e-9 * std::abs(k))) derivative_times(s, k, x);
    auto t = s.in.shifted.solve(s.r);
    if (!t) return fail(Error::runtime(t.error()));
    if (s.pr.d >= s.cap) restart(s, x, y);
    if (!append(s.nl, s.pr, std::move(t).value())) break;
    y = padded(y, s.pr.d);
  }
  QUELLON_ASSERT(x.size() == n, "a root's vector over the free DOFs");
  out = Found{k, std::move(x), padded(y, s.pr.d), residual, steps, residual <= kTolerance, true};
  return out.settled ? Outcome::Settled : Outcome::Unsettled;
}

std::string unsettled_warning(const Eigenmode& mode, std::size_t steps) {
  return fmt::format(
      "run_eigenmode: the mode at {} GHz (Q {}) did not settle at its own complex frequency: its residual is {} "
      "after {} steps (1e-8 wanted); its frequency and Q are those of the last step. A call with the target at {} "
      "GHz settles it",
      text::significant(mode.frequency_hz / 1e9, 6), text::significant(mode.q_factor, 4),
      text::exponent(mode.residual, 1), steps, text::significant(mode.frequency_hz / 1e9, 4));
}

std::string unexplored_warning(std::span<const double> f_hz) {
  std::string list;
  for (const double f : f_hz) list += (list.empty() ? "" : ", ") + text::significant(f / 1e9, 4);
  return fmt::format("run_eigenmode: the search ended before it took roots near {} GHz to their own complex "
                     "frequency; a mode among them may lie nearer the target than one returned. A call with the target "
                     "at {} GHz settles them",
                     list, text::significant(f_hz.front() / 1e9, 4));
}

std::string too_few_roots_warning(std::span<const Found* const> kept, std::size_t asked, double f_target, double l0) {
  std::string text = fmt::format("run_eigenmode found {} of the {} modes asked for near {} GHz at their own complex "
                                 "frequencies: no further root resonates within reach of the target",
                                 kept.size(), asked, text::significant(f_target / 1e9, 4));
  if (kept.empty()) return text + "; put the target nearer the modes wanted";
  double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
  for (const Found* f : kept) {
    lo = std::min(lo, frequency_of_wavenumber(f->k.real(), l0));
    hi = std::max(hi, frequency_of_wavenumber(f->k.real(), l0));
  }
  if (text::significant(lo / 1e9, 4) == text::significant(hi / 1e9, 4))
    return text + fmt::format(". The one found lies at {0} GHz: aim further calls above and below it",
                              text::significant(lo / 1e9, 4));
  return text + fmt::format(". Those found lie between {0} and {1} GHz: aim further calls beyond them (at {1} GHz for "
                            "the modes above them, at {0} GHz for any below)",
                            text::significant(lo / 1e9, 4), text::significant(hi / 1e9, 4));
}

double nearest_to(const NonlinearInputs& in) { return in.f_nearest > 0.0 ? in.f_nearest : in.f_target; }
double square(double x) { return x * x; }

}  // namespace

Result<NonlinearRoots> nonlinear_roots(const NonlinearInputs& in, std::span<const Eigenmode> starts,
                                       const std::stop_token& stop) {
  NonlinearRoots result;
  if (starts.empty() || in.n_modes == 0) return result;
  const ProblemFD& problem = in.problem;
  const double l0 = problem.l0();
  const std::size_t n = in.sys.n;
  Search s{in, NonlinearProblem{in.products, eigenmode_physics::volume_parts(problem), {}, {},
                                wavenumber_of(in.f_target, l0), l0},
           {}, 0, square(wavenumber_of(nearest_to(in), l0)), {}, {}, std::vector<std::int64_t>(in.sys.n_dofs, -1), std::vector<C>(n), {},
           C(wavenumber_of(in.f_target, l0), 0.0), 0, 0, stop};
  NonlinearProblem& nl = s.nl;
  for (std::size_t i = 0; i < n; ++i) s.free_map[in.sys.free_to_global[i]] = static_cast<std::int64_t>(i);
  QUELLON_ASSERT(nl.parts.size() == in.products.parts.size(), "one compressed mass per volume part");
  for (const auto& part : nl.parts)
    nl.part_at_target.push_back(eigenmode_physics::part_coefficient(part, C(nl.kt, 0.0), l0));
  for (const std::size_t j : eigenmode_physics::kept_models(problem)) {
    SurfaceModel m;
    m.port = &problem.ports[j];
    m.faces = &problem.port_triangles.at(j);
    m.stiffness = eigenmode_physics::on_stiffness_side(*m.port, in.f_target, l0);
    m.separable = m.port->separable();
    m.at_target = SparseRows::create(assembly::model_surface(problem.mesh, problem.dofs, s.free_map, *m.port,
                                                             *m.faces, FreqContext::at(in.f_target, l0), false));
    m.at_ref = m.at_target;
    m.f_ref = in.f_target;
    nl.surfaces.push_back(std::move(m));
  }

  if (const auto& est = in.shifted.estimate()) {
    const reuse::FactorWork work{est->total_work, est->factor_entries, (in.products.pattern.nnz() + n) / 2, n};
    s.refactor_worth = reuse::break_even(reuse::work_costs(work, 1));
  }
  // Room for every root kept, the root refined and the nearest mapped ones at a restart.
  s.cap = std::min(n, std::max({in.max_basis, starts.size() + 2, roots_kept(in.n_modes) + 25}));
  // The basis starts with the linear pencil's modes; the map with the first-order
  // estimates about the target and about each of them.
  s.pr.n = n;
  s.pr.w.reserve(n * s.cap);
  std::vector<C> points{C(nl.kt, 0.0)};
  for (const Eigenmode& mode : starts) {
    std::vector<C> x(n);
    for (std::size_t r = 0; r < n; ++r) x[r] = mode.field[in.sys.free_to_global[r]];
    append(nl, s.pr, std::move(x));
    points.push_back(std::sqrt(mode.eigenvalue));
  }
  remap(s, points, std::numeric_limits<double>::infinity());
  if (stop.stop_requested()) return fail(refine_stopped());

  // Each round refines the nearest mapped root within the n nearest, until the n
  // nearest are found. A mapped root that turns into one found already, or into no
  // resonance, is no root of its own: its place is not tried again. A nearly static one
  // stays among the roots found, to be told apart, but is not returned.
  std::vector<C> dropped;
  const auto was_dropped = [&](C k) {
    return std::any_of(dropped.begin(), dropped.end(), [&](C d) { return std::abs(k - d) <= 1e-3 * std::abs(d); });
  };
  const std::size_t rounds = 4 * in.n_modes + 16;
  bool looked_closer = false;
  for (std::size_t round = 0; round < rounds && s.found.size() < roots_kept(in.n_modes); ++round) {
    const double bound = s.nth_distance();
    std::optional<Candidate> pick;
    for (auto it = s.map.begin(); it != s.map.end() && root_distance(it->k, s.sigma) <= bound;) {
      if (was_dropped(it->k)) {
        it = s.map.erase(it);
        continue;
      }
      pick = *it;
      s.map.erase(it);
      break;
    }
    if (!pick) {
      // Before it ends: a closer look about the target and every root found, for a
      // root the map has not shown yet.
      if (looked_closer) break;
      looked_closer = true;
      std::vector<C> points{C(nl.kt, 0.0)};
      for (const Found& f : s.found) points.push_back(f.k);
      remap(s, points, s.nth_distance(), 6);
      if (stop.stop_requested()) return fail(refine_stopped());
      continue;
    }
    const Candidate c = *pick;
    Found root;
    QUELLON_TRY(outcome, refine(s, c, root, stop));
    std::vector<C> new_points;
    if (outcome == Outcome::FoundAlready || outcome == Outcome::NoResonance) {
      dropped.push_back(c.k);
    } else {
      root.resonates = !quasi_static(s.pr, root.k, root.y);
      looked_closer = false;
      new_points.push_back(root.k);
      s.found.push_back(std::move(root));
    }
    // Too few roots mapped: estimates about the target and every root found again.
    if (s.found.size() + s.map.size() < in.n_modes + 2) {
      new_points.push_back(C(nl.kt, 0.0));
      for (const Found& f : s.found) new_points.push_back(f.k);
    }
    remap(s, new_points, 2.0 * s.nth_distance());
    if (stop.stop_requested()) return fail(refine_stopped());
  }

  std::vector<const Found*> kept;
  for (const Found& f : s.found)
    if (f.resonates) kept.push_back(&f);
  // Roots mapped within the n nearest that the rounds left: one of them may be nearer
  // than a mode returned.
  const double bound = s.nth_distance();
  std::vector<double> left;
  for (const Candidate& c : s.map)
    if (root_distance(c.k, s.sigma) <= bound && !was_dropped(c.k))
      left.push_back(frequency_of_wavenumber(c.k.real(), l0));
  if (!left.empty()) result.warnings.push_back(unexplored_warning(left));
  if (kept.size() < in.n_modes && starts.size() >= in.n_modes)
    result.warnings.push_back(too_few_roots_warning(kept, in.n_modes, nearest_to(in), l0));
  std::stable_sort(kept.begin(), kept.end(), [&](const Found* a, const Found* b) {
    return root_distance(a->k, s.sigma) < root_distance(b->k, s.sigma);
  });
  if (kept.size() > in.n_modes) kept.resize(in.n_modes);
  for (const Found* f : kept) {
    Eigenmode mode;
    mode.field.assign(in.sys.n_dofs, C{});
    for (std::size_t j = 0; j < n; ++j) mode.field[in.sys.free_to_global[j]] = f->x[j];
    set_frequency(mode, f->k, l0);
    mode.residual = f->residual;
    if (!f->settled) result.warnings.push_back(unsettled_warning(mode, f->steps));
    result.modes.push_back(std::move(mode));
  }
  return result;
}

}  // namespace quellon::fd::eigenmode
