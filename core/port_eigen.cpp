#include "core/port_eigen.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <Eigen/Eigenvalues>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "core/port_polarisation.hpp"
#include "core/port_vector_modes.hpp"
#include "core/quadrature.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::port_eigen {
namespace {

namespace v3 = tessark::vec3;
using Vec3 = std::array<double, 3>;
using Sparse = Eigen::SparseMatrix<double>;

struct Triplets {
  std::vector<std::size_t> rows, cols;
  std::vector<double> vals;
  void add(std::size_t r, std::size_t c, double v) {
    rows.push_back(r);
    cols.push_back(c);
    vals.push_back(v);
  }
};

const std::vector<QuadPoint>& rule5() {
  static const std::vector<QuadPoint> rule = quadrature::rule(5);
  return rule;
}

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Per triangle: area and in-plane gradients of the barycentric coordinates.
struct ScalarTri {
  double area;
  std::array<std::array<double, 2>, 3> grad;
};

ScalarTri scalar_tri(const PortFaceMesh& f, std::size_t t) {
  const auto& tri = f.triangles[t];
  const auto& a = f.nodes[tri[0]];
  const auto& b = f.nodes[tri[1]];
  const auto& c = f.nodes[tri[2]];
  const double det = (b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]);
  return {std::abs(det) / 2.0,
          {{{(b[1] - c[1]) / det, (c[0] - b[0]) / det},
            {(c[1] - a[1]) / det, (a[0] - c[0]) / det},
            {(a[1] - b[1]) / det, (b[0] - a[0]) / det}}}};
}

// The inner product of the eigen-solve: plain, or through a mass matrix. The basis
// keeps the mass image of every vector, so a product costs one dot.
struct MassProduct {
  const Sparse* mass = nullptr;  // none: the identity
  std::vector<double> apply(std::span<const double> x) const {
    if (!mass) return {x.begin(), x.end()};
    const Eigen::Map<const Eigen::VectorXd> xv(x.data(), static_cast<Eigen::Index>(x.size()));
    const Eigen::VectorXd y = *mass * xv;
    return {y.data(), y.data() + y.size()};
  }
};

// A mass-orthonormal basis with the mass image of each vector.
struct Basis {
  std::vector<std::vector<double>> v, mv;

  // Two Gram-Schmidt sweeps against the basis; appends x normalised unless it (nearly)
  // lies in its span.
  bool offer(const MassProduct& m, std::vector<double> x) {
    const double before = std::sqrt(std::max(dot(x, m.apply(x)), 0.0));
    for (int sweep = 0; sweep < 2; ++sweep)
      for (std::size_t k = 0; k < v.size(); ++k) {
        const double c = dot(mv[k], x);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] -= c * v[k][i];
      }
    std::vector<double> mx = m.apply(x);
    const double after = std::sqrt(std::max(dot(x, mx), 0.0));
    if (!(after > 0.0) || !(after > 1e-10 * before)) return false;
    for (double& e : x) e /= after;
    for (double& e : mx) e /= after;
    v.push_back(std::move(x));
    mv.push_back(std::move(mx));
    return true;
  }
};

// The Ritz pairs (theta, vector) of the subspace iteration on (K - sigma M)^-1 M, largest
// theta first, the vectors mass-orthonormal; none when a solve or the dense
// eigen-decomposition fails at full size.
std::optional<std::vector<std::pair<double, std::vector<double>>>> subspace_iteration(SparseFactor& solver,
                                                                                     const MassProduct& m,
                                                                                     std::size_t n,
                                                                                     std::size_t mode_index) {
  const std::size_t initial = std::min(4 * mode_index + 48, n);
  // The subspace may double twice, never to the whole problem: with a few hundred
  // shift-inverted vectors the low modes are as good as they get.
  const std::size_t cap = std::min(n, 4 * initial);
  std::size_t p = initial;
  const std::size_t r_want = mode_index + 2;
  for (;;) {
    Basis v;
    std::vector<std::vector<double>> w;
    for (std::size_t k = 0; k < std::min<std::size_t>(n, 4); ++k) {
      std::vector<double> x(n);
      for (std::size_t i = 0; i < n; ++i)
        x[i] = -0.5 + static_cast<double>((5 + 13 * k + (7 + 6 * k) * (i + 1)) % 97) / 97.0;
      v.offer(m, std::move(x));
    }
    bool failed = false;
    std::size_t done = 0;
    for (;;) {
      const std::size_t block = done;
      for (; done < v.v.size(); ++done) {
        std::vector<double> img = v.mv[done];
        if (!solver.solve(img)) {
          failed = true;
          break;
        }
        w.push_back(std::move(img));
      }
      if (failed || v.v.size() >= p) break;
      const std::size_t before = v.v.size();
      for (std::size_t i = block; i < done && v.v.size() < p; ++i) v.offer(m, w[i]);
      if (v.v.size() == before) break;
    }
    bool converged = false;
    std::vector<std::pair<double, std::vector<double>>> pairs;
    if (!failed) {
      const std::size_t q = v.v.size();
      Eigen::MatrixXd h(q, q);
      for (std::size_t i = 0; i < q; ++i)
        for (std::size_t j = 0; j < q; ++j) h(i, j) = 0.5 * (dot(v.mv[i], w[j]) + dot(v.mv[j], w[i]));
      Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(h);
      if (eig.info() == Eigen::Success) {
        converged = true;
        const std::size_t r = std::min(q, r_want);
        for (std::size_t k = 0; k < r; ++k) {
          const auto col = static_cast<Eigen::Index>(q - 1 - k);
          const double theta = eig.eigenvalues()(col);
          std::vector<double> x(n, 0.0), y(n, 0.0);
          for (std::size_t j = 0; j < q; ++j) {
            const double u = eig.eigenvectors()(static_cast<Eigen::Index>(j), col);
            for (std::size_t i = 0; i < n; ++i) {
              x[i] += u * v.v[j][i];
              y[i] += u * w[j][i];
            }
          }
          std::vector<double> res(n);
          for (std::size_t i = 0; i < n; ++i) res[i] = y[i] - theta * x[i];
          if (std::sqrt(std::max(dot(res, m.apply(res)), 0.0)) > 1e-10 * std::abs(theta)) converged = false;
          pairs.push_back({theta, std::move(x)});
        }
      }
    }
    if (!converged && p < cap) {
      p = std::min(2 * p, cap);
      continue;
    }
    if (failed || pairs.empty()) return std::nullopt;
    return pairs;
  }
}

// A scalar eigenpair: the cut-off wavenumber squared and the potential over the face's
// scalar unknowns (held ones 0).
struct ScalarPair {
  double lambda;
  std::vector<double> phi;
  bool sign_fixed = false;  // oriented in a degenerate set, its sign with it
  std::size_t set_size = 1;
  std::optional<SolvedPortMode::Ambiguous> ambiguous;
};

// Modes 0 .. last of the first-order potential with a lumped mass: a standard
// eigenproblem after scaling by the mass.
std::vector<ScalarPair> lumped_scalar_modes(const PortFaceMesh& f, bool tm, std::size_t last,
                                            const SparseFactorMaker& make) {
  const std::size_t nn = f.nodes.size();
  Triplets stiff;
  std::vector<double> mass(nn, 0.0);
  for (std::size_t t = 0; t < f.triangles.size(); ++t) {
    const ScalarTri st = scalar_tri(f, t);
    const auto& tri = f.triangles[t];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        stiff.add(tri[i], tri[j], st.area * (st.grad[i][0] * st.grad[j][0] + st.grad[i][1] * st.grad[j][1]));
    for (int i = 0; i < 3; ++i) mass[tri[i]] += st.area / 3.0;
  }
  // TM holds E_z at zero on the outline and on conductors; TE holds H_z at zero on
  // magnetic walls only (its conductor condition is the natural one).
  std::vector<std::size_t> free_of(nn, NONE);
  std::vector<double> s;
  std::vector<std::size_t> free_nodes;
  for (std::size_t k = 0; k < nn; ++k) {
    const bool held = tm ? (f.boundary[k] || f.pec[k]) : f.pmc[k] != 0;
    if (held) continue;
    free_of[k] = free_nodes.size();
    free_nodes.push_back(k);
    s.push_back(1.0 / std::sqrt(mass[k]));
  }
  const std::size_t n = free_nodes.size();
  if (n == 0 || last == std::numeric_limits<std::size_t>::max()) return {};
  Triplets a;
  double d_max = 0.0;
  for (std::size_t k = 0; k < stiff.vals.size(); ++k) {
    const std::size_t r = free_of[stiff.rows[k]], c = free_of[stiff.cols[k]];
    if (r == NONE || c == NONE) continue;
    const double v = s[r] * stiff.vals[k] * s[c];
    if (r == c) d_max = std::max(d_max, std::abs(v));
    a.add(r, c, v);
  }
  const double sigma = -1e-6 * d_max;
  for (std::size_t k = 0; k < n; ++k) a.add(k, k, -sigma);
  const std::unique_ptr<SparseFactor> solver = make();
  if (!solver || !solver->factorize(n, a.rows, a.cols, a.vals)) return {};
  const auto pairs = subspace_iteration(*solver, MassProduct{}, n, last);
  if (!pairs) return {};
  std::vector<ScalarPair> out;
  for (const auto& [theta, x] : *pairs) {
    const double lambda = sigma + 1.0 / theta;
    if (lambda <= 1e-9 * d_max) continue;
    std::vector<double> phi(nn, 0.0);
    for (std::size_t k = 0; k < n; ++k) phi[free_nodes[k]] = x[k] * s[k];
    out.push_back({lambda, std::move(phi), false, 1, std::nullopt});
  }
  std::stable_sort(out.begin(), out.end(), [](const ScalarPair& l, const ScalarPair& r) { return l.lambda < r.lambda; });
  return out;
}

// The scalar finite-element space of a face at order 1 (node values) or 2 (and edge
// values): unknown numbers of every triangle's functions, nodes first.
struct ScalarSpace {
  std::uint8_t order = 1;
  FaceEdges edges;
  std::size_t n = 0;

  ScalarSpace(const PortFaceMesh& f, std::uint8_t p) : order(p), edges(number_face_edges(f)) {
    n = f.nodes.size() + (order >= 2 ? edges.count : 0);
  }
  std::size_t functions() const { return order >= 2 ? 6 : 3; }
  std::size_t unknown(const PortFaceMesh& f, std::size_t t, std::size_t k) const {
    return k < 3 ? f.triangles[t][k] : f.nodes.size() + edges.tris[t].edges[k - 3];
  }
  // Values and gradients of the triangle's functions at barycentric point l.
  NodalBasisValues at(const std::array<std::array<double, 2>, 3>& g, const std::array<double, 3>& l) const {
    if (order >= 2) return nodal_basis(g, l);
    NodalBasisValues out;
    for (int i = 0; i < 3; ++i) {
      out.value[i] = l[i];
      out.grad[i] = g[i];
    }
    return out;
  }
};

// Stiffness (grad . grad, times the triangle's entry of `weight` when given) and mass
// triplets of a scalar space, over every unknown.
void scalar_matrices(const PortFaceMesh& f, const ScalarSpace& sp, Triplets& k, Triplets& m,
                     std::span<const double> weight = {}) {
  const std::size_t nf = sp.functions();
  for (std::size_t t = 0; t < f.triangles.size(); ++t) {
    const ScalarTri st = scalar_tri(f, t);
    const double wk = weight.empty() ? 1.0 : weight[t];
    std::array<std::array<double, 6>, 6> ke{}, me{};
    for (const QuadPoint& q : rule5()) {
      const NodalBasisValues b = sp.at(st.grad, {q.b1, q.b2, q.b3});
      const double w = st.area * q.weight;
      for (std::size_t i = 0; i < nf; ++i)
        for (std::size_t j = 0; j < nf; ++j) {
          ke[i][j] += wk * w * (b.grad[i][0] * b.grad[j][0] + b.grad[i][1] * b.grad[j][1]);
          me[i][j] += w * b.value[i] * b.value[j];
        }
    }
    for (std::size_t i = 0; i < nf; ++i)
      for (std::size_t j = 0; j < nf; ++j) {
        k.add(sp.unknown(f, t, i), sp.unknown(f, t, j), ke[i][j]);
        m.add(sp.unknown(f, t, i), sp.unknown(f, t, j), me[i][j]);
      }
  }
}

// Modes 0 .. last of the potential at order 1 or 2 with the consistent mass:
// K phi = kc^2 M phi. TM holds the conductor and outline unknowns, TE the
// magnetic-wall ones.
std::vector<ScalarPair> scalar_modes(const PortFaceMesh& f, const ScalarSpace& sp, bool tm, std::size_t last,
                                     const SparseFactorMaker& make) {
  if (last == std::numeric_limits<std::size_t>::max()) return {};
  const FaceConductors fc = face_conductors(f, sp.edges);
  std::vector<std::size_t> free_of(sp.n, NONE), free_list;
  for (std::size_t k = 0; k < sp.n; ++k) {
    bool held;
    if (k < f.nodes.size()) {
      held = tm ? (f.boundary[k] || f.pec[k]) : f.pmc[k] != 0;
    } else {
      const auto& e = sp.edges.nodes[k - f.nodes.size()];
      held = tm ? fc.edge_held[k - f.nodes.size()] != 0 : (f.pmc[e[0]] && f.pmc[e[1]]);
    }
    if (held) continue;
    free_of[k] = free_list.size();
    free_list.push_back(k);
  }
  const std::size_t n = free_list.size();
  if (n == 0) return {};
  Triplets k_all, m_all;
  scalar_matrices(f, sp, k_all, m_all);
  std::vector<double> k_diag(n, 0.0), m_diag(n, 0.0);
  Triplets a;
  std::vector<Eigen::Triplet<double>> mt;
  for (std::size_t i = 0; i < k_all.vals.size(); ++i) {
    const std::size_t r = free_of[k_all.rows[i]], c = free_of[k_all.cols[i]];
    if (r == NONE || c == NONE) continue;
    a.add(r, c, k_all.vals[i]);
    mt.emplace_back(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c), m_all.vals[i]);
    if (r == c) {
      k_diag[r] += k_all.vals[i];
      m_diag[r] += m_all.vals[i];
    }
  }
  double scale = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    if (m_diag[i] > 0.0) scale = std::max(scale, k_diag[i] / m_diag[i]);
  Sparse mass(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  mass.setFromTriplets(mt.begin(), mt.end());
  // A small negative shift keeps K - sigma M definite where K has the constant (TE).
  const double sigma = -1e-6 * scale;
  for (std::size_t i = 0; i < m_all.vals.size(); ++i) {
    const std::size_t r = free_of[m_all.rows[i]], c = free_of[m_all.cols[i]];
    if (r != NONE && c != NONE) a.add(r, c, -sigma * m_all.vals[i]);
  }
  const std::unique_ptr<SparseFactor> solver = make();
  if (!solver || !solver->factorize(n, a.rows, a.cols, a.vals)) return {};
  const auto pairs = subspace_iteration(*solver, MassProduct{&mass}, n, last);
  if (!pairs) return {};
  std::vector<ScalarPair> out;
  for (const auto& [theta, x] : *pairs) {
    const double lambda = sigma + 1.0 / theta;
    if (lambda <= 1e-9 * scale) continue;
    std::vector<double> phi(sp.n, 0.0);
    for (std::size_t i = 0; i < n; ++i) phi[free_list[i]] = x[i];
    out.push_back({lambda, std::move(phi), false, 1, std::nullopt});
  }
  std::stable_sort(out.begin(), out.end(), [](const ScalarPair& l, const ScalarPair& r) { return l.lambda < r.lambda; });
  return out;
}

// The transverse field of potential phi at barycentric point l of triangle t: its
// gradient (TM) or the gradient turned by +90 degrees (TE).
std::array<double, 2> potential_gradient(const PortFaceMesh& f, const ScalarSpace& sp, std::span<const double> phi,
                                         bool tm, std::size_t t, const std::array<double, 3>& l) {
  const NodalBasisValues b = sp.at(scalar_tri(f, t).grad, l);
  std::array<double, 2> g{};
  for (std::size_t k = 0; k < sp.functions(); ++k) {
    const double c = phi[sp.unknown(f, t, k)];
    g[0] += c * b.grad[k][0];
    g[1] += c * b.grad[k][1];
  }
  return tm ? g : std::array<double, 2>{-g[1], g[0]};
}

// The potential of the space that takes the values of `phi` on the unknowns `held`
// marks and solves div(weight grad phi) = 0 on the rest (weight per triangle, 1 where
// empty), in place. False when no unknown is free or the solve fails.
bool solve_potential(const PortFaceMesh& f, const ScalarSpace& sp, std::span<const std::uint8_t> held,
                     std::span<const double> weight, std::span<double> phi, const SparseFactorMaker& make) {
  std::vector<std::size_t> free_of(sp.n, NONE), free_list;
  for (std::size_t k = 0; k < sp.n; ++k)
    if (!held[k]) {
      free_of[k] = free_list.size();
      free_list.push_back(k);
    }
  if (free_list.empty()) return false;
  Triplets k_all, m_all, a;
  scalar_matrices(f, sp, k_all, m_all, weight);
  std::vector<double> rhs(free_list.size(), 0.0);
  for (std::size_t i = 0; i < k_all.vals.size(); ++i) {
    const std::size_t r = free_of[k_all.rows[i]], c = free_of[k_all.cols[i]];
    if (r == NONE) continue;
    if (c == NONE)
      rhs[r] -= k_all.vals[i] * phi[k_all.cols[i]];
    else
      a.add(r, c, k_all.vals[i]);
  }
  const std::unique_ptr<SparseFactor> sf = make();
  if (!sf || !sf->factorize(free_list.size(), a.rows, a.cols, a.vals) || !sf->solve(rhs)) return false;
  for (std::size_t i = 0; i < free_list.size(); ++i) phi[free_list[i]] = rhs[i];
  return true;
}

// The conductor of every held unknown of a scalar space (nodes by their own, held
// edges by a node's), NONE for a free one.
std::vector<std::size_t> conductor_of_unknowns(const PortFaceMesh& f, const ScalarSpace& sp, const FaceConductors& fc) {
  const std::size_t nn = f.nodes.size();
  std::vector<std::size_t> conductor(sp.n, NONE);
  for (std::size_t k = 0; k < nn; ++k) conductor[k] = fc.of_node[k];
  for (std::size_t e = 0; e < sp.edges.count; ++e)
    if (fc.edge_held[e]) conductor[nn + e] = fc.of_node[sp.edges.nodes[e][0]];
  return conductor;
}

// For every conductor but the first, the second-order potential that is 1 on it and 0
// on the others, in the permittivity `weight` per triangle; empty without a second
// conductor or when a solve fails.
std::vector<std::vector<double>> conductor_potentials(const PortFaceMesh& f, const ScalarSpace& sp,
                                                      std::span<const double> weight, const SparseFactorMaker& make) {
  const FaceConductors fc = face_conductors(f, sp.edges);
  std::vector<std::vector<double>> out;
  if (fc.count < 2) return out;
  const std::vector<std::size_t> conductor = conductor_of_unknowns(f, sp, fc);
  std::vector<std::uint8_t> held(sp.n, 0);
  for (std::size_t k = 0; k < sp.n; ++k) held[k] = conductor[k] != NONE;
  for (std::size_t c = 1; c < fc.count; ++c) {
    std::vector<double> phi(sp.n, 0.0);
    for (std::size_t k = 0; k < sp.n; ++k) phi[k] = conductor[k] == c ? 1.0 : 0.0;
    if (!solve_potential(f, sp, held, weight, phi, make)) return {};
    out.push_back(std::move(phi));
  }
  return out;
}

// The capacitance matrix (per eps0, per length) of conductors 1 .. k against the first
// in the permittivity `weight`: the energy products of their potentials. Empty without
// a second conductor or when a solve fails.
Eigen::MatrixXd line_capacitance(const PortFaceMesh& f, std::span<const double> weight, const SparseFactorMaker& make) {
  const ScalarSpace sp(f, 2);
  const auto phis = conductor_potentials(f, sp, weight, make);
  const auto k = static_cast<Eigen::Index>(phis.size());
  Eigen::MatrixXd c = Eigen::MatrixXd::Zero(k, k);
  if (k == 0) return c;
  Triplets stiff, mass;
  scalar_matrices(f, sp, stiff, mass, weight);
  for (Eigen::Index i = 0; i < k; ++i)
    for (Eigen::Index j = 0; j < k; ++j) {
      const auto& pi = phis[static_cast<std::size_t>(i)];
      const auto& pj = phis[static_cast<std::size_t>(j)];
      double sum = 0.0;
      for (std::size_t n = 0; n < stiff.vals.size(); ++n) sum += stiff.vals[n] * pi[stiff.rows[n]] * pj[stiff.cols[n]];
      c(i, j) = sum;
    }
  return c;
}

// The face with every triangle split in four at its edges' midpoints; each child keeps
// its parent's entry of `tri_values`. A midpoint lies on the outline when its edge does
// and on a conductor or magnetic wall when both ends do, so the conductors keep their
// numbers and shapes.
PortFaceMesh split_face(const PortFaceMesh& f, std::vector<double>& tri_values) {
  const FaceEdges edges = number_face_edges(f);
  const std::size_t nn = f.nodes.size();
  PortFaceMesh out = f;  // the frame and the nodes with their marks, new triangles
  out.triangles.clear();
  for (std::size_t e = 0; e < edges.count; ++e) {
    const auto [a, b] = edges.nodes[e];
    out.nodes.push_back({0.5 * (f.nodes[a][0] + f.nodes[b][0]), 0.5 * (f.nodes[a][1] + f.nodes[b][1])});
    out.boundary.push_back(edges.tri_count[e] == 1);
    out.pec.push_back(f.pec[a] && f.pec[b]);
    out.pmc.push_back(f.pmc[a] && f.pmc[b]);
  }
  std::vector<double> values;
  for (std::size_t t = 0; t < f.triangles.size(); ++t) {
    const auto [v0, v1, v2] = f.triangles[t];
    const auto& e = edges.tris[t].edges;
    const std::size_t m0 = nn + e[0], m1 = nn + e[1], m2 = nn + e[2];
    for (const std::array<std::size_t, 3>& child : {std::array<std::size_t, 3>{v0, m2, m1}, {m2, v1, m0}, {m1, m0, v2}, {m0, m1, m2}}) {
      out.triangles.push_back(child);
      values.push_back(t < tri_values.size() ? tri_values[t] : 1.0);
    }
  }
  tri_values = std::move(values);
  return out;
}

// The face's static line fields (line_field_samples) and the capacitances that correct
// a line mode's impedance for the face's mesh: the line impedance is a property of the
// line, so its quasi-static value is taken from a refined copy of the face, where the
// field's singularity at a conductor's edge is resolved, as the ratio to the face's own.
struct LineStatics {
  std::vector<std::vector<std::array<double, 2>>> fields;
  Eigen::MatrixXd face_c, face_c0, fine_c, fine_c0;  // in the face's permittivity and in vacuum
};

// Splitting levels of the refined face: up to three, as long as it keeps to about
// 10000 triangles (the statics are solved again with every mode solve).
int refinement_levels(std::size_t triangles) {
  int levels = 0;
  while (levels < 3 && triangles * 4 <= 10000) {
    triangles *= 4;
    ++levels;
  }
  return levels;
}

// The static fields of a face of two or more conductors, sampled at the points of
// sample_transverse: for every conductor but the first, the gradient of the
// second-order potential that is 1 on it and 0 on the others, in the permittivity of
// each triangle. At low frequency a line mode's transverse field is a combination of
// them; no fields without a second conductor.
LineStatics line_statics(const PortFaceMesh& f, std::span<const double> tri_er, const SparseFactorMaker& make) {
  LineStatics out;
  const ScalarSpace sp(f, 2);
  const auto phis = conductor_potentials(f, sp, tri_er, make);
  if (phis.empty()) return out;
  for (const auto& phi : phis)
    out.fields.push_back(sample_transverse(f, [&](std::size_t t, const std::array<double, 3>& l) {
      return potential_gradient(f, sp, phi, true, t, l);
    }));
  // In one material the capacitance in it is the vacuum's times its er.
  const auto [lo, hi] = std::minmax_element(tri_er.begin(), tri_er.end());
  const bool uniform = lo == tri_er.end() || *lo == *hi;
  const std::vector<double> vacuum(f.triangles.size(), 1.0);
  out.face_c0 = line_capacitance(f, vacuum, make);
  out.face_c = uniform ? out.face_c0 : line_capacitance(f, tri_er, make);
  std::vector<double> fine_er(tri_er.begin(), tri_er.end());
  PortFaceMesh fine = f;
  for (int level = refinement_levels(f.triangles.size()); level > 0; --level) fine = split_face(fine, fine_er);
  const std::vector<double> fine_vacuum(fine.triangles.size(), 1.0);
  out.fine_c0 = line_capacitance(fine, fine_vacuum, make);
  out.fine_c = uniform ? out.fine_c0 : line_capacitance(fine, fine_er, make);
  return out;
}

// The factor on a line mode's impedance that turns the face's quasi-static line
// impedance into the refined face's, for the conductor potentials v of the mode: the
// impedance goes as 1 / sqrt(v'Cv v'C0v). 1 when either is missing.
double line_impedance_correction(const LineStatics& statics, const Eigen::VectorXd& v) {
  const auto k = v.size();
  for (const Eigen::MatrixXd* m : {&statics.face_c, &statics.face_c0, &statics.fine_c, &statics.fine_c0})
    if (m->rows() != k || m->cols() != k) return 1.0;
  const double face = v.dot(statics.face_c * v) * v.dot(statics.face_c0 * v);
  const double fine = v.dot(statics.fine_c * v) * v.dot(statics.fine_c0 * v);
  const double r = std::sqrt(face / fine);
  return std::isfinite(r) && r > 0.0 ? r : 1.0;
}

// Every degenerate set among the modes (sorted by kc^2; a set is the modes within the
// tolerance of its first), oriented by the axis: its members' potentials recombined,
// each kc^2 the Rayleigh quotient of its combination (the solved potentials are
// mass-orthonormal), in the order of the orientation. Each mode learns the size of its
// set and the nearest distinct mode its face cannot tell from a split; with an axis the
// user gave, such a pair, and any pair of cut-offs close enough to be a polarised pair,
// is ordered by it instead (the member nearer the axis first).
void orient_scalar_sets(const PortFaceMesh& f, const ScalarSpace& sp, bool tm, const std::array<double, 3>& axis,
                        bool axis_given, std::vector<ScalarPair>& pairs) {
  const int order = sp.order;
  const auto samples_of = [&](std::size_t from, std::size_t to) {
    std::vector<std::vector<std::array<double, 2>>> out;
    for (std::size_t k = from; k < to; ++k)
      out.push_back(sample_transverse(f, [&](std::size_t t, const std::array<double, 3>& l) {
        return potential_gradient(f, sp, pairs[k].phi, tm, t, l);
      }));
    return out;
  };
  std::vector<std::pair<std::size_t, std::size_t>> sets;  // [first, end) of each set, in order
  for (std::size_t i = 0; i < pairs.size();) {
    const double tol = degenerate_tolerance(f, pairs[i].lambda, order);
    std::size_t j = i + 1;
    while (j < pairs.size() && pairs[j].lambda - pairs[i].lambda <= tol * pairs[i].lambda) ++j;
    sets.push_back({i, j});
    if (j - i >= 2) {
      const std::vector<OrientedMember> members = orient_degenerate(f, axis, samples_of(i, j));
      if (members.size() == j - i) {
        std::vector<ScalarPair> set;
        for (const OrientedMember& m : members) {
          ScalarPair p{0.0, std::vector<double>(pairs[i].phi.size(), 0.0), m.sign_fixed, 1, std::nullopt};
          double weight = 0.0;
          for (std::size_t k = i; k < j; ++k) {
            const double c = m.coefficients[k - i];
            p.lambda += c * c * pairs[k].lambda;
            weight += c * c;
            for (std::size_t n = 0; n < p.phi.size(); ++n) p.phi[n] += c * pairs[k].phi[n];
          }
          p.lambda /= weight;
          set.push_back(std::move(p));
        }
        std::move(set.begin(), set.end(), pairs.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    for (std::size_t k = i; k < j; ++k) pairs[k].set_size = j - i;
    i = j;
  }
  // Neighbouring sets of one member each whose spread the face cannot tell from a split.
  for (std::size_t n = 0; n + 1 < sets.size(); ++n) {
    const auto [i, j] = sets[n];
    const auto [k, l] = sets[n + 1];
    if (j - i != 1 || l - k != 1) continue;
    const double spread = (pairs[k].lambda - pairs[i].lambda) / pairs[i].lambda;
    const double tol = degenerate_tolerance(f, pairs[i].lambda, order);
    if (axis_given && ordered_by_axis(spread, tol)) {
      const std::vector<OrientedMember> members = orient_degenerate(f, axis, samples_of(i, l));
      if (!members.empty() && std::abs(members.front().coefficients[1]) > std::abs(members.front().coefficients[0]))
        std::swap(pairs[i], pairs[k]);
      continue;
    }
    if (!(spread <= kAmbiguousFactor * tol)) continue;
    if (!pairs[i].ambiguous) pairs[i].ambiguous = SolvedPortMode::Ambiguous{k, spread};
    if (!pairs[k].ambiguous) pairs[k].ambiguous = SolvedPortMode::Ambiguous{i, spread};
  }
}

// Nodal transverse field from the first-order potential: its gradient (TM) or the
// gradient turned by +90 degrees (TE), area-averaged at the nodes.
NodalField nodal_field(const PortFaceMesh& f, const std::vector<double>& phi, bool tm) {
  NodalField out;
  out.vectors.assign(f.nodes.size(), {0.0, 0.0});
  std::vector<double> area(f.nodes.size(), 0.0);
  for (std::size_t t = 0; t < f.triangles.size(); ++t) {
    const ScalarTri st = scalar_tri(f, t);
    const auto& tri = f.triangles[t];
    std::array<double, 2> g{};
    for (int i = 0; i < 3; ++i) {
      g[0] += phi[tri[i]] * st.grad[i][0];
      g[1] += phi[tri[i]] * st.grad[i][1];
    }
    const std::array<double, 2> tv = tm ? g : std::array<double, 2>{-g[1], g[0]};
    for (int i = 0; i < 3; ++i) {
      out.vectors[tri[i]][0] += st.area * tv[0];
      out.vectors[tri[i]][1] += st.area * tv[1];
      area[tri[i]] += st.area;
    }
  }
  for (std::size_t k = 0; k < area.size(); ++k) {
    if (area[k] > 0.0) {
      out.vectors[k][0] /= area[k];
      out.vectors[k][1] /= area[k];
    } else {
      out.vectors[k] = {0.0, 0.0};
    }
  }
  return out;
}

PotentialField potential_field(const PortFaceMesh& f, const ScalarSpace& sp, std::vector<double> phi, bool rotated) {
  PotentialField out;
  out.order = sp.order;
  out.rotated = rotated;
  out.edges.assign(phi.begin() + static_cast<std::ptrdiff_t>(f.nodes.size()), phi.end());
  phi.resize(f.nodes.size());
  out.nodes = std::move(phi);
  if (sp.order >= 2) out.tri_edges = sp.edges.tris;
  return out;
}

// 1 / the largest |transverse field| over the vertices of every triangle (0 for none).
double vertex_scale(const PortMode& mode) {
  double m = 0.0;
  for (std::size_t t = 0; t < mode.face.triangles.size(); ++t)
    for (int k = 0; k < 3; ++k) {
      std::array<double, 3> l{};
      l[k] = 1.0;
      const auto tv = transverse_at(mode, t, l);
      m = std::max(m, std::hypot(tv[0], tv[1]));
    }
  return m > 0.0 ? 1.0 / m : 0.0;
}

// The mesh position of face coordinates (u, v).
Vec3 position(const PortFaceMesh& f, double u, double v) {
  return v3::add(f.origin, v3::add(v3::scale(f.e1, u), v3::scale(f.e2, v)));
}

// The grid and the normal of a mode.
void build_lookup(PortMode& mode) {
  mode.grid = PortFaceGrid::build(mode.face.nodes, mode.face.triangles);
  mode.normal = v3::cross(mode.face.e1, mode.face.e2);
}

// The sign convention, on the centroid fields c of the triangles (global components,
// area weights). A field with a clear mean direction (|mean| above a tenth of the mean
// magnitude) makes the dominant Cartesian component of that mean non-negative. Any
// other field takes the most significant of: the mean's dominant component, the
// radial moment sum c . (x - x_c), and the entries of the moment tensor
// sum c_i (x - x_c)_j (x_c the face's centroid), each measured against the sums of the
// magnitudes, and makes it non-negative. All are global quantities of the face alone,
// so congruent faces of one line get the same sign; the radial moment fixes the sign
// of a line's static field (from inner to outer conductor positive), the tensor that of
// an odd mode.
void apply_sign_convention(PortMode& mode) {
  const std::size_t nt = mode.face.triangles.size();
  std::vector<Vec3> c3(nt), at(nt);
  std::vector<double> area(nt);
  Vec3 sum{}, centre{};
  double m_abs = 0.0, total_area = 0.0;
  for (std::size_t t = 0; t < nt; ++t) {
    area[t] = scalar_tri(mode.face, t).area;
    const auto c = transverse_at(mode, t, {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0});
    c3[t] = v3::add(v3::scale(mode.face.e1, c[0]), v3::scale(mode.face.e2, c[1]));
    const auto& tri = mode.face.triangles[t];
    double u = 0.0, v = 0.0;
    for (const std::size_t k : tri) {
      u += mode.face.nodes[k][0] / 3.0;
      v += mode.face.nodes[k][1] / 3.0;
    }
    at[t] = position(mode.face, u, v);
    sum = v3::add(sum, v3::scale(c3[t], area[t]));
    m_abs += area[t] * v3::norm(c3[t]);
    centre = v3::add(centre, v3::scale(at[t], area[t]));
    total_area += area[t];
  }
  if (total_area > 0.0) centre = v3::scale(centre, 1.0 / total_area);
  // The dominant Cartesian component of the mean (NaN counts as 0). A later axis takes
  // over only when clearly larger: a field at 45 degrees between two axes, as a turned guide's
  // is, keeps the earlier axis on every mesh, where rounding would pick either end's.
  auto dominant = [](const Vec3& r) {
    constexpr double kClearlyLarger = 1.01;
    double chosen = std::isnan(r[0]) ? 0.0 : r[0];
    if (std::abs(r[1]) > kClearlyLarger * std::abs(chosen)) chosen = r[1];
    if (std::abs(r[2]) > kClearlyLarger * std::abs(chosen)) chosen = r[2];
    return chosen;
  };
  double chosen = dominant(sum);
  if (!(v3::norm(sum) > 0.1 * m_abs)) {
    double radial = 0.0, r_abs = 0.0;
    std::array<double, 9> tensor{};
    for (std::size_t t = 0; t < nt; ++t) {
      const Vec3 d = v3::sub(at[t], centre);
      radial += area[t] * v3::dot(c3[t], d);
      r_abs += area[t] * v3::norm(c3[t]) * v3::norm(d);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) tensor[3 * i + j] += area[t] * c3[t][i] * d[j];
    }
    double best = m_abs > 0.0 ? std::abs(chosen) / m_abs : 0.0;
    auto consider = [&](double value, double norm) {
      if (norm > 0.0 && std::abs(value) / norm > best) {
        best = std::abs(value) / norm;
        chosen = value;
      }
    };
    consider(radial, r_abs);
    for (const double e : tensor) consider(e, r_abs);
  }
  if (chosen < 0.0) mode.scale = -mode.scale;
}

// Per face triangle: the er and ur of the tetrahedron behind it (1 where there is none
// or the list is short).
struct FaceMaterials {
  std::vector<double> er, ur;
};

FaceMaterials face_materials(const TetMesh& mesh, const PortModeInputs& in) {
  FaceMaterials out;
  out.er.assign(in.face_triangles.size(), 1.0);
  out.ur.assign(in.face_triangles.size(), 1.0);
  for (std::size_t t = 0; t < in.face_triangles.size(); ++t) {
    const auto& side = mesh.tri_tets[in.face_triangles[t]];
    const Index tet = side[0] != NONE ? side[0] : side[1];
    if (tet == NONE) continue;
    if (tet < in.tet_er.size()) out.er[t] = in.tet_er[tet];
    if (tet < in.tet_ur.size()) out.ur[t] = in.tet_ur[tet];
  }
  return out;
}

std::array<double, 2> range_of(const std::vector<double>& v) {
  if (v.empty()) return {1.0, 1.0};
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return {*lo, *hi};
}

// The voltage between the conductors of a line mode: its transverse field's part in
// the span of the static line fields (least squares in the integral of er |E|^2) is
// the field of conductor potentials; the voltage is the potential of the conductor
// that differs most from the reference conductor (the one of most nodes), measured
// from it. At low frequency the field is that part alone; above, the part is what the
// conductors' charges carry, however the rest of the field curls. `lines` are the
// gradients of the potentials that are 1 on conductor c + 1 and 0 on the others
// (line_statics), `field` the mode's transverse field at the same points. The voltage
// carries the square root of the mesh's correction to the line impedance, so that the
// impedance from it and the mode's power is the refined face's.
std::optional<double> line_voltage(const PortFaceMesh& face, std::span<const double> tri_er, const LineStatics& statics,
                                   std::span<const std::array<double, 2>> field) {
  const std::vector<std::vector<std::array<double, 2>>>& lines = statics.fields;
  const std::size_t k = lines.size();
  if (k == 0) return std::nullopt;
  std::vector<double> w;
  for (std::size_t t = 0; t < face.triangles.size(); ++t)
    for (const QuadPoint& q : rule5()) w.push_back(scalar_tri(face, t).area * q.weight * tri_er[t]);
  const auto inner = [&](std::span<const std::array<double, 2>> a, std::span<const std::array<double, 2>> b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i) sum += w[i] * (a[i][0] * b[i][0] + a[i][1] * b[i][1]);
    return sum;
  };
  Eigen::MatrixXd gram(k, k);
  Eigen::VectorXd rhs(k);
  for (std::size_t i = 0; i < k; ++i) {
    rhs(static_cast<Eigen::Index>(i)) = inner(field, lines[i]);
    for (std::size_t j = 0; j < k; ++j) gram(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = inner(lines[i], lines[j]);
  }
  // E = -grad(potential): the potentials of conductors 1 .. k are minus the coefficients.
  const Eigen::VectorXd a = gram.ldlt().solve(rhs);
  const FaceEdges edges = number_face_edges(face);
  const FaceConductors fc = face_conductors(face, edges);
  std::vector<std::size_t> size(fc.count, 0);
  for (const std::size_t c : fc.of_node)
    if (c != NONE) ++size[c];
  const std::size_t ground = static_cast<std::size_t>(std::max_element(size.begin(), size.end()) - size.begin());
  const auto potential = [&](std::size_t c) { return c == 0 ? 0.0 : -a(static_cast<Eigen::Index>(c - 1)); };
  double best = 0.0;
  for (std::size_t c = 0; c < fc.count; ++c) {
    const double v = potential(ground) - potential(c);
    if (std::abs(v) > std::abs(best)) best = v;
  }
  if (!std::isfinite(best)) return std::nullopt;
  return best * std::sqrt(line_impedance_correction(statics, -a));
}

// Grid, normal, sign and the face integrals of a mode whose field and scale are set.
// `ez_factor` turns the stored longitudinal values into the eigenvector's own scale.
SolvedPortMode finish(PortMode mode, double n_eff, const FaceMaterials& mat, double ez_factor, bool line_mode,
                      bool sign_fixed, const LineStatics* statics = nullptr) {
  build_lookup(mode);
  if (!sign_fixed) apply_sign_convention(mode);
  SolvedPortMode out;
  out.er_range = range_of(mat.er);
  out.ur_range = range_of(mat.ur);
  const auto* ef = std::get_if<EdgeField>(&mode.field);
  const std::vector<QuadPoint>& rule = rule5();
  for (std::size_t t = 0; t < mode.face.triangles.size(); ++t) {
    const ScalarTri st = scalar_tri(mode.face, t);
    for (const QuadPoint& q : rule) {
      const std::array<double, 3> l{q.b1, q.b2, q.b3};
      const auto tv = transverse_at(mode, t, l);
      const std::array<double, 2> e{mode.scale * tv[0], mode.scale * tv[1]};
      const double w = st.area * q.weight;
      const double e2 = e[0] * e[0] + e[1] * e[1];
      out.transverse_norm += w * e2;
      out.power_transverse += w * e2 / mat.ur[t];
      if (ef) {
        const auto h = power_partner_at(mode, t, l, ez_factor);
        const std::array<double, 2> gz{mode.scale * h[0] - e[0], mode.scale * h[1] - e[1]};
        out.power_longitudinal += w * (e[0] * gz[0] + e[1] * gz[1]) / mat.ur[t];
      }
    }
  }
  if (line_mode && statics) {
    const auto field = sample_transverse(mode.face, [&](std::size_t t, const std::array<double, 3>& l) {
      const auto tv = transverse_at(mode, t, l);
      return std::array<double, 2>{mode.scale * tv[0], mode.scale * tv[1]};
    });
    out.voltage = line_voltage(mode.face, mat.er, *statics, field);
  }
  out.tri_ur = mat.ur;
  out.ez_factor = ez_factor;
  out.mode = std::move(mode);
  out.n_eff = n_eff;
  return out;
}

// n_eff of a scalar mode on a face of (largest) er ur: sqrt(er ur k0^2 - kc^2) / k0.
double scalar_n_eff(double k0, double kc, double er_ur) {
  return k0 > 0.0 ? std::sqrt(std::max(er_ur * k0 * k0 - kc * kc, 0.0)) / k0 : 0.0;
}

}  // namespace

double integrate_face(const PortFaceMesh& face,
                      const std::function<double(std::size_t, const std::array<double, 3>&)>& f) {
  double total = 0.0;
  for (std::size_t t = 0; t < face.triangles.size(); ++t) {
    const double area = scalar_tri(face, t).area;
    double sum = 0.0;
    for (const QuadPoint& q : rule5()) sum += q.weight * f(t, {q.b1, q.b2, q.b3});
    total += area * sum;
  }
  return total;
}

std::optional<PortFaceMesh> face_mesh(const TetMesh& mesh, const PortModeInputs& in) {
  if (in.face_triangles.empty()) return std::nullopt;
  const Index first = in.face_triangles[0];
  const auto n = mesh.boundary_normal(first);
  if (!n) return std::nullopt;
  const Vec3 nh = v3::scale(*n, 1.0 / v3::norm(*n));
  const Vec3& p0 = mesh.nodes[mesh.tris[first][0]];
  const Vec3& p1 = mesh.nodes[mesh.tris[first][1]];
  const Vec3 d = v3::sub(p1, p0);
  Vec3 e1 = v3::sub(d, v3::scale(nh, v3::dot(nh, d)));
  e1 = v3::scale(e1, 1.0 / v3::norm(e1));
  PortFaceMesh f;
  f.e1 = e1;
  f.e2 = v3::cross(nh, e1);
  f.origin = p0;
  absl::flat_hash_map<Index, std::size_t> local;
  std::vector<Index> global;
  f.triangles.reserve(in.face_triangles.size());
  for (const Index t : in.face_triangles) {
    if (t >= mesh.tris.size()) internal_error(fmt::format("index out of range: triangle {} of {}", t, mesh.tris.size()));
    std::array<std::size_t, 3> tri{};
    for (int k = 0; k < 3; ++k) {
      const Index g = mesh.tris[t][k];
      const auto [it, fresh] = local.try_emplace(g, global.size());
      if (fresh) {
        const Vec3 q = v3::sub(mesh.nodes[g], f.origin);
        f.nodes.push_back({v3::dot(q, f.e1), v3::dot(q, f.e2)});
        global.push_back(g);
      }
      tri[k] = it->second;
    }
    f.triangles.push_back(tri);
  }
  auto mask_of = [&](const std::optional<std::span<const std::uint8_t>>& mask) {
    std::vector<std::uint8_t> out(global.size(), 0);
    if (!mask) return out;
    for (std::size_t k = 0; k < global.size(); ++k) {
      if (global[k] >= mask->size())
        internal_error(fmt::format("index out of range: node {} of a mask of {}", global[k], mask->size()));
      out[k] = (*mask)[global[k]] != 0;
    }
    return out;
  };
  f.pec = mask_of(in.pec_mask);
  f.pmc = mask_of(in.pmc_mask);
  f.boundary.assign(global.size(), 0);
  const FaceEdges edges = number_face_edges(f);
  static constexpr std::array<std::array<int, 2>, 3> kEdges{{{1, 2}, {2, 0}, {0, 1}}};
  for (std::size_t t = 0; t < f.triangles.size(); ++t)
    for (int k = 0; k < 3; ++k) {
      if (edges.tri_count[edges.tris[t].edges[k]] != 1) continue;
      const std::size_t a = f.triangles[t][kEdges[k][0]], b = f.triangles[t][kEdges[k][1]];
      if (f.pmc[a] && f.pmc[b]) continue;
      f.boundary[a] = f.boundary[b] = 1;
    }
  return f;
}

Status check_polarisation(const TetMesh& mesh, const PortModeInputs& in, std::string_view what) {
  if (!in.polarisation) return {};
  const auto face = face_mesh(mesh, in);
  if (!face || orients_face(*face, *in.polarisation)) return {};
  const auto& a = *in.polarisation;
  return fail(Error::value(fmt::format(
      "{}: its polarisation ({}, {}, {}) lies along the normal of its face, so it orients no mode there: give a "
      "direction with a part in the face",
      what, text::plain(a[0]), text::plain(a[1]), text::plain(a[2]))));
}

std::vector<SolvedPortMode> solve_port_mode_range(const TetMesh& mesh, const PortModeInputs& in,
                                                  const SparseFactorMaker& solver, std::size_t last) {
  auto face = face_mesh(mesh, in);
  if (!face) return {};
  const FaceMaterials mat = face_materials(mesh, in);
  std::vector<SolvedPortMode> out;
  const std::array<double, 3> axis = in.polarisation ? *in.polarisation : default_polarisation(*face);
  if (in.formulation != PortFormulation::Vector) {
    const bool tm = in.formulation == PortFormulation::Tm;
    double er_ur = 0.0;
    for (std::size_t t = 0; t < mat.er.size(); ++t) er_ur = std::max(er_ur, mat.er[t] * mat.ur[t]);
    if (last >= std::numeric_limits<std::size_t>::max() - 2) return {};
    // Two modes past the last, so that a degenerate set that the last one opens is
    // found whole and oriented.
    const ScalarSpace sp(*face, in.scalar_order == 0 ? 1 : std::min<std::uint8_t>(in.scalar_order, 2));
    std::vector<ScalarPair> pairs =
        in.scalar_order == 0 ? lumped_scalar_modes(*face, tm, last + 2, solver) : scalar_modes(*face, sp, tm, last + 2, solver);
    orient_scalar_sets(*face, sp, tm, axis, in.polarisation.has_value(), pairs);
    for (std::size_t i = 0; i < pairs.size() && i <= last; ++i) {
      PortMode mode;
      mode.face = *face;
      if (in.scalar_order == 0) {
        mode.field = nodal_field(*face, pairs[i].phi, tm);
        double m = 0.0;
        for (const auto& v : std::get<NodalField>(mode.field).vectors) m = std::max(m, std::hypot(v[0], v[1]));
        mode.scale = m > 0.0 ? 1.0 / m : 0.0;
      } else {
        mode.field = potential_field(*face, sp, pairs[i].phi, !tm);
        mode.scale = vertex_scale(mode);
      }
      mode.mode_class = tm ? PortModeClass::Tm : PortModeClass::Te;
      const double kc = std::sqrt(pairs[i].lambda);
      mode.kc = mode.impedance_value = kc;
      out.push_back(finish(std::move(mode), scalar_n_eff(in.k0, kc, er_ur), mat, 0.0, false, pairs[i].sign_fixed));
      out.back().set_size = pairs[i].set_size;
      out.back().ambiguous = pairs[i].ambiguous;
    }
    return out;
  }
  if (last == std::numeric_limits<std::size_t>::max()) return {};
  double area = 0.0;
  for (std::size_t t = 0; t < face->triangles.size(); ++t) area += scalar_tri(*face, t).area;
  const double s = std::sqrt(area);
  const bool scaled = std::isnormal(s) && s > 0.0;
  PortFaceMesh unit = *face;
  if (scaled)
    for (auto& p : unit.nodes) p = {p[0] / s, p[1] / s};
  const std::unique_ptr<SparseFactor> sf = solver();
  if (!sf) return {};
  const LineStatics statics = line_statics(*face, mat.er, solver);
  std::vector<VectorModeRecord> modes = solve_vector_modes(scaled ? unit : *face, mat.er, mat.ur, last + 1,
                                                           scaled ? in.k0 * s : in.k0, axis,
                                                           in.polarisation.has_value(), statics.fields, *sf);
  const std::vector<TriEdges> tri_edges = number_face_edges(*face).tris;
  for (VectorModeRecord& rec : modes) {
    if (scaled) {
      for (auto& e : rec.edge_dofs) e = {e[0] * s, e[1] * s};
      for (auto& e : rec.face_dofs) e = {e[0] * s, e[1] * s};
    }
    PortMode mode;
    mode.face = *face;
    mode.field = EdgeField{std::move(rec.edge_dofs), std::move(rec.face_dofs), tri_edges, std::move(rec.ez_nodes),
                           std::move(rec.ez_edges)};
    mode.scale = vertex_scale(mode);
    mode.mode_class = PortModeClass::Vector;
    mode.impedance_value = rec.n_eff > 0.0 ? 1.0 / rec.n_eff : 1.0;
    mode.kc = 0.0;
    const double n_eff = rec.n_eff;
    const bool line = rec.line_share > 0.5;
    const bool sign_fixed = rec.sign_fixed;
    // The longitudinal values were solved on the face scaled to unit area: in the
    // face's own lengths they are s times larger against the transverse field.
    out.push_back(finish(std::move(mode), n_eff, mat, scaled ? s : 1.0, line, sign_fixed, &statics));
    out.back().set_size = rec.set_size;
    out.back().ambiguous = rec.ambiguous;
  }
  return out;
}

std::optional<SolvedPortMode> solve_port_modes(const TetMesh& mesh, const PortModeInputs& in,
                                               const SparseFactorMaker& solver) {
  if (in.mode_index == std::numeric_limits<std::size_t>::max()) return std::nullopt;
  std::vector<SolvedPortMode> modes = solve_port_mode_range(mesh, in, solver, in.mode_index);
  if (in.mode_index >= modes.size()) return std::nullopt;
  return std::move(modes[in.mode_index]);
}

std::optional<PortMode> static_line_mode(const TetMesh& mesh, std::span<const Index> face_triangles,
                                         std::uint8_t order,
                                         const std::function<bool(const std::array<double, 3>&)>& high,
                                         const SparseFactorMaker& solver) {
  PortModeInputs in;
  in.face_triangles = face_triangles;
  auto face = face_mesh(mesh, in);
  if (!face) return std::nullopt;
  const ScalarSpace sp(*face, std::clamp<std::uint8_t>(order, 1, 2));
  const std::size_t nn = face->nodes.size();
  // Held unknowns: the outline nodes and, at order 2, the outline edges, at 1 or 0.
  std::vector<double> phi(sp.n, 0.0);
  std::vector<std::uint8_t> held(sp.n, 0);
  std::size_t n_high = 0, n_low = 0;
  auto hold = [&](std::size_t k, const Vec3& at) {
    held[k] = 1;
    const bool h = high(at);
    phi[k] = h ? 1.0 : 0.0;
    ++(h ? n_high : n_low);
  };
  for (std::size_t k = 0; k < nn; ++k)
    if (face->boundary[k]) hold(k, position(*face, face->nodes[k][0], face->nodes[k][1]));
  if (sp.order >= 2)
    for (std::size_t e = 0; e < sp.edges.count; ++e) {
      if (sp.edges.tri_count[e] != 1) continue;
      const auto& a = face->nodes[sp.edges.nodes[e][0]];
      const auto& b = face->nodes[sp.edges.nodes[e][1]];
      hold(nn + e, position(*face, 0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1])));
    }
  if (n_high == 0 || n_low == 0) return std::nullopt;
  if (!solve_potential(*face, sp, held, {}, phi, solver)) return std::nullopt;
  PortMode mode;
  mode.face = std::move(*face);
  mode.field = potential_field(mode.face, sp, std::move(phi), false);
  mode.scale = -vertex_scale(mode);
  mode.mode_class = PortModeClass::Tm;
  mode.impedance_value = 0.0;
  mode.kc = 0.0;
  build_lookup(mode);
  return mode;
}

}  // namespace quellon::port_eigen
