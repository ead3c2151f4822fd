/*
 * Finds the guided modes of a port face at a fixed k0 by a finite-element eigenproblem in the
 * transverse field and a longitudinal unknown ez. discretise assembles A x = λ B x with λ = -β²;
 * solve_vector_modes then runs a shift-and-invert Arnoldi process at a falling series of shifts
 * and turns accepted Ritz vectors into findings. Findings of one mode or degenerate set gather in
 * a group, whose independent members are picked by members_of and oriented by the axis. Field
 * samples, weights and the given line fields share one point order, triangle by triangle, so inner
 * products are plain sums over equal indices.
 */
#include "core/port_vector_modes.hpp"

#include "core/port_polarisation.hpp"

#include <fmt/format.h>

#include <Eigen/Eigenvalues>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "common/diagnostics.hpp"
#include "common/index.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"
#include "core/port_polarisation.hpp"
#include "core/quadrature.hpp"

namespace quellon::port_eigen {
namespace {

using Grad = std::array<std::array<double, 2>, 3>;
// Shifts as shares of er_max, tried from the top down. The stop test in solve_vector_modes relies
// on the falling order, since it accepts the leading modes once they lie at or above the current
// shift.
constexpr std::array<double, 7> kShiftFactors{0.9, 0.8, 0.68, 0.56, 0.45, 0.35, 0.27};
constexpr std::array<std::array<int, 2>, 3> kEdgeVerts{{{1, 2}, {2, 0}, {0, 1}}};
// Bounds the Arnoldi basis for each shift. All basis vectors of length n are kept and every new
// one is orthogonalised against those before it, so a larger value costs memory linearly and time
// quadratically.
constexpr std::size_t kArnoldiMax = 80;

// The rule is built once, and its point order is the sample order used throughout: with seven
// points per triangle, point 3 of triangle 2 is sample 2 * 7 + 3 = 17. Any samples passed in must
// follow the same order.
const std::vector<QuadPoint>& triangle_rule5() {
  static const std::vector<QuadPoint> rule = quadrature::rule(5);
  return rule;
}

// The variable's content is not interpreted beyond its encoding, so setting it to 0 also turns the
// output on.
bool debug_enabled() {
  const char* v = std::getenv("PORT_EIGEN_DEBUG");
  return v != nullptr && utf8::valid(std::string_view(v));
}

double dot_product(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// The absolute value makes the result independent of the direction in which the corners are
// listed.
double area_of(const Grad&, const PortFaceMesh& f, std::size_t t) {
  const auto& tri = f.triangles[t];
  const auto& a = f.nodes[tri[0]];
  const auto& b = f.nodes[tri[1]];
  const auto& c = f.nodes[tri[2]];
  return std::abs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1])) / 2.0;
}

using Sparse = Eigen::SparseMatrix<double>;

Sparse to_sparse(std::size_t n, const std::vector<Eigen::Triplet<double>>& t) {
  Sparse m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  m.setFromTriplets(t.begin(), t.end());
  return m;
}

// The discretised problem: unknown numbers, matrices and what the mode records need.
struct System {
  std::size_t ne = 0, nt = 0, nn = 0, n = 0, n_t = 0;  // free edges, triangles, free nodes, all, transverse
  std::vector<std::size_t> edge_free;                   // face edge -> free edge number or NONE
  std::vector<std::size_t> node_free;                   // face node -> free node number or NONE
  // Slots 0 to 5 hold two transverse functions for each edge, 6 and 7 the triangle's interior
  // pair, 8 to 10 ez at the corners and 11 to 13 ez on the edges. edge_basis and nodal_basis
  // values are matched to these slots by index.
  std::vector<std::array<std::size_t, 14>> local;       // per triangle: unknown of each local function or NONE
  std::vector<TriEdges> tri_edges;
  std::vector<Grad> grads;
  std::vector<double> areas;
  std::vector<std::size_t> rows, cols;  // A's triplets, then B's
  std::vector<double> a_vals, b_vals;
  Sparse b;
};

// Builds the pencil from the weak form: A holds curl-curl minus k0² er on the transverse
// functions, B the 1/ur mass, the coupling of Et with grad ez, and the ez block. Both depend on
// k0, so a new frequency needs a new System. tri_er and tri_ur need one entry per triangle, and ur
// must not be zero.
System discretise(const PortFaceMesh& f, std::span<const double> tri_er, std::span<const double> tri_ur,
                  double k0) {
  System s;
  const FaceEdges fe = number_face_edges(f);
  s.tri_edges = fe.tris;
  const std::size_t n_nodes = f.nodes.size();
  const FaceConductors fc = face_conductors(f, fe);
  const std::vector<std::uint8_t>& edge_pec = fc.edge_held;
  std::vector<std::uint8_t> node_pec(n_nodes);
  // A node is held if it lies on the outline or on a conductor; ez is zero there because the node
  // gets no unknown.
  for (std::size_t k = 0; k < n_nodes; ++k) node_pec[k] = f.boundary[k] || f.pec[k];

  s.edge_free.assign(fe.count, NONE);
  s.node_free.assign(n_nodes, NONE);
  for (std::size_t e = 0; e < fe.count; ++e)
    if (!edge_pec[e]) s.edge_free[e] = s.ne++;
  for (std::size_t k = 0; k < n_nodes; ++k)
    if (!node_pec[k]) s.node_free[k] = s.nn++;
  s.nt = f.triangles.size();
  // Unknowns lie in blocks: edge pairs, interior pairs, nodal ez, edge ez. With ne = 4, nt = 4 and
  // nn = 1 the transverse part takes 0 to 15, the node 16 and the edge ez 17 to 20, so n = 21. The
  // offsets here are repeated in the local table and when the records are filled, and must change
  // together.
  s.n_t = 2 * s.ne + 2 * s.nt;
  s.n = 3 * s.ne + 2 * s.nt + s.nn;

  const auto& rule = triangle_rule5();
  std::vector<Eigen::Triplet<double>> bt;
  std::vector<std::size_t> b_rows, b_cols;
  s.local.resize(s.nt);
  for (std::size_t t = 0; t < s.nt; ++t) {
    auto& g = s.local[t];
    g.fill(NONE);
    const TriEdges& te = s.tri_edges[t];
    for (int k = 0; k < 3; ++k) {
      const std::size_t fr = s.edge_free[te.edges[k]];
      if (fr != NONE) {
        g[2 * k] = 2 * fr;
        g[2 * k + 1] = 2 * fr + 1;
        // The edge part of ez reuses the free number of the transverse edge functions, so an edge
        // held for one is held for the other.
        g[11 + k] = 2 * s.ne + 2 * s.nt + s.nn + fr;
      }
      const std::size_t nf = s.node_free[f.triangles[t][k]];
      if (nf != NONE) g[8 + k] = 2 * s.ne + 2 * s.nt + nf;
    }
    g[6] = 2 * s.ne + 2 * t;
    g[7] = 2 * s.ne + 2 * t + 1;
    const Grad grad = tri_gradients(f, t);
    const double area = area_of(grad, f, t);
    s.grads.push_back(grad);
    s.areas.push_back(area);
    const double eps = tri_er[t];
    const double inv_mu = 1.0 / tri_ur[t];
    std::array<std::array<double, 14>, 14> a{}, b{};
    for (const QuadPoint& q : rule) {
      const std::array<double, 3> l{q.b1, q.b2, q.b3};
      const EdgeBasisValues eb = edge_basis(te, grad, l);
      const NodalBasisValues nv = nodal_basis(grad, l);
      const double w = q.weight * area;
      for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
          // The 1/ur weight appears in the transverse mass, the coupling and the gradient term
          // alike; that common weight is what lets a pure gradient field cancel in the power
          // integral later.
          const double nn = eb.n[i][0] * eb.n[j][0] + eb.n[i][1] * eb.n[j][1];
          a[i][j] += w * (inv_mu * eb.curl[i] * eb.curl[j] - k0 * k0 * eps * nn);
          b[i][j] += w * inv_mu * nn;
        }
        for (int j = 0; j < 6; ++j) {
          const double v = w * inv_mu * (eb.n[i][0] * nv.grad[j][0] + eb.n[i][1] * nv.grad[j][1]);
          b[i][8 + j] += v;
          b[8 + j][i] += v;
        }
      }
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
          b[8 + i][8 + j] += w * (inv_mu * (nv.grad[i][0] * nv.grad[j][0] + nv.grad[i][1] * nv.grad[j][1]) -
                                  k0 * k0 * eps * nv.value[i] * nv.value[j]);
    }
    for (int i = 0; i < 14; ++i)
      for (int j = 0; j < 14; ++j) {
        // Dropping the rows and columns of held functions imposes a zero value on them.
        if (g[i] == NONE || g[j] == NONE) continue;
        // A has entries in the transverse block only. A triangle with nothing held therefore adds
        // 64 triplets to A and 196 to B.
        if (i < 8 && j < 8) {
          s.rows.push_back(g[i]);
          s.cols.push_back(g[j]);
          s.a_vals.push_back(a[i][j]);
        }
        b_rows.push_back(g[i]);
        b_cols.push_back(g[j]);
        s.b_vals.push_back(b[i][j]);
        bt.emplace_back(static_cast<Eigen::Index>(g[i]), static_cast<Eigen::Index>(g[j]), b[i][j]);
      }
  }
  // B's positions follow A's, so value k of B belongs to position a_vals.size() + k. Triangles
  // sharing an edge or node repeat positions, as do A and B, and the factorisation has to add the
  // repeated entries.
  s.rows.insert(s.rows.end(), b_rows.begin(), b_rows.end());
  s.cols.insert(s.cols.end(), b_cols.begin(), b_cols.end());
  s.b = to_sparse(s.n, bt);
  return s;
}

// The field of the unknowns x on triangle t at point l: the transverse field, its
// curl, and the longitudinal unknown with its gradient.
struct FieldPoint {
  std::array<double, 2> et{};
  double curl = 0.0;
  double ez = 0.0;
  std::array<double, 2> grad_ez{};
};

// Held functions are skipped, which counts them as zero. x must be numbered as in discretise.
FieldPoint field_point(const System& s, std::span<const double> x, std::size_t t, const std::array<double, 3>& l) {
  const EdgeBasisValues eb = edge_basis(s.tri_edges[t], s.grads[t], l);
  FieldPoint out;
  for (int i = 0; i < 8; ++i) {
    const std::size_t g = s.local[t][i];
    if (g == NONE) continue;
    out.et[0] += x[g] * eb.n[i][0];
    out.et[1] += x[g] * eb.n[i][1];
    out.curl += x[g] * eb.curl[i];
  }
  const NodalBasisValues nv = nodal_basis(s.grads[t], l);
  for (int i = 0; i < 6; ++i) {
    const std::size_t g = s.local[t][8 + i];
    if (g == NONE) continue;
    out.ez += x[g] * nv.value[i];
    out.grad_ez[0] += x[g] * nv.grad[i][0];
    out.grad_ez[1] += x[g] * nv.grad[i][1];
  }
  return out;
}

using Samples = std::vector<std::array<double, 2>>;

// One accepted Ritz pair.
struct Finding {
  double neff2 = 0.0;
  std::vector<double> x;
  Samples et;               // its transverse field at the sample points
  double residual = 0.0;    // of the Ritz pair, relative to its eigenvalue
  double k2 = 0.0;          // transverse wavenumber squared: k0^2 (er ur)_field - beta^2
  double curl_ratio = 0.0;  // k_t^2 / k0^2
  double line_share = 0.0;
};

// The findings of one mode or degenerate set: within the set's tolerance of its key (the
// first finding's n_eff^2), or the same field found again at another shift.
struct Group {
  // The key stays that of the first finding and does not move as others join, so a group cannot
  // drift along a chain of close values.
  double key = 0.0;
  double k2 = 0.0;  // of the first finding
  std::vector<Finding> findings;
};

// The static line fields made orthogonal in the integral of er a . b (sample weights:
// area times rule weight times er), with the squared norm of each.
struct LineBasis {
  std::vector<Samples> fields;
  std::vector<double> norm2;
};

double weighted_inner(std::span<const double> w, const Samples& a, const Samples& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) s += w[i] * (a[i][0] * b[i][0] + a[i][1] * b[i][1]);
  return s;
}

// Gram-Schmidt on copies, so the caller's fields stay unchanged. The result may have fewer fields
// than were given.
LineBasis line_basis(std::span<const Samples> fields, std::span<const double> w) {
  LineBasis out;
  for (Samples f : fields) {
    const double before = weighted_inner(w, f, f);
    for (std::size_t k = 0; k < out.fields.size(); ++k) {
      const double c = weighted_inner(w, out.fields[k], f) / out.norm2[k];
      for (std::size_t i = 0; i < f.size(); ++i) {
        f[i][0] -= c * out.fields[k][i][0];
        f[i][1] -= c * out.fields[k][i][1];
      }
    }
    const double after = weighted_inner(w, f, f);
    // A field that is almost wholly a combination of the earlier ones is dropped, as is a zero
    // field; this also keeps norm2 positive for the divisions by it.
    if (!(after > 1e-12 * before)) continue;
    out.fields.push_back(std::move(f));
    out.norm2.push_back(after);
  }
  return out;
}


// The share of `f` (in the integral of |f|^2 with the sample weights w) outside the span
// of `fields`.
double share_outside(std::span<const double> w, std::span<const Samples> fields, Samples f) {
  // The fields are first made orthonormal, then their parts are taken out of f and the remaining
  // norm is compared with the first. A field with 95 % of its squared norm in the span gives 0.05;
  // a zero field gives 0 and so counts as inside.
  const double before = weighted_inner(w, f, f);
  std::vector<Samples> basis;
  for (Samples b : fields) {
    for (const Samples& e : basis) {
      const double c = weighted_inner(w, e, b);
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = {b[i][0] - c * e[i][0], b[i][1] - c * e[i][1]};
    }
    const double nb = weighted_inner(w, b, b);
    if (!(nb > 0.0)) continue;
    for (auto& v : b) v = {v[0] / std::sqrt(nb), v[1] / std::sqrt(nb)};
    basis.push_back(std::move(b));
  }
  for (const Samples& e : basis) {
    const double c = weighted_inner(w, e, f);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = {f[i][0] - c * e[i][0], f[i][1] - c * e[i][1]};
  }
  return before > 0.0 ? weighted_inner(w, f, f) / before : 0.0;
}

// The members of a group: its findings from the most accurate on, each kept when more
// than half of its field lies outside the span of those kept before (a field found again
// at another shift adds nothing).
std::vector<const Finding*> members_of(const Group& g, std::span<const double> w) {
  // The first finding in order is kept unconditionally, so a group with findings has at least one
  // member, which the callers' use of front() relies on. The pointers refer into g.findings and
  // last only while that vector is unchanged.
  std::vector<const Finding*> order;
  for (const Finding& f : g.findings) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](const Finding* a, const Finding* b) { return a->residual < b->residual; });
  std::vector<const Finding*> out;
  std::vector<Samples> kept;
  for (const Finding* f : order) {
    if (!kept.empty() && !(share_outside(w, kept, f->et) > 0.5)) continue;
    out.push_back(f);
    kept.push_back(f->et);
  }
  return out;
}

}  // namespace

// Returns at most n_modes records, one per mode or degenerate set, and fewer when the shifts yield
// fewer. k0 must be positive, since results are scaled by 1 / k0². A failed factorisation or solve
// loses only that shift's findings; the rest still count.
std::vector<VectorModeRecord> solve_vector_modes(const PortFaceMesh& face, std::span<const double> tri_er,
                                                 std::span<const double> tri_ur, std::size_t n_modes, double k0,
                                                 const std::array<double, 3>& axis, bool axis_given,
                                                 std::span<const std::vector<std::array<double, 2>>> line_fields,
                                                 SparseFactor& solver) {
  const bool debug = debug_enabled();
  const System s = discretise(face, tri_er, tri_ur, k0);
  const std::size_t n = s.n;
  if (n == 0 || n_modes == 0) return {};
  std::vector<double> er_weight;  // per sample point: area times rule weight times er
  for (std::size_t t = 0; t < s.nt; ++t)
    for (const QuadPoint& qp : triangle_rule5()) er_weight.push_back(s.areas[t] * qp.weight * tri_er[t]);
  const LineBasis lines = line_basis(line_fields, er_weight);
  std::vector<double> plain_weight;  // per sample point: area times rule weight
  for (std::size_t t = 0; t < s.nt; ++t)
    for (const QuadPoint& qp : triangle_rule5()) plain_weight.push_back(s.areas[t] * qp.weight);
  // er_max bounds n_eff^2: the largest er ur of the face (at least 1).
  double er_max = 1.0;
  for (std::size_t t = 0; t < tri_er.size(); ++t) er_max = std::max(er_max, tri_er[t] * tri_ur[t]);
  // The tolerance of a degenerate set in n_eff^2 about a mode of transverse wavenumber
  // squared k2, and the floor below which two values are one.
  const auto set_tolerance = [&](double k2, double key) {
    // The face's tolerance is relative to k2, so it is scaled by k2 / k0² to apply to n_eff²:
    // 0.001 at k2 = 0.25 k0² allows 0.00025. Where k2 is zero the floor alone decides.
    return std::max(1e-9 * std::max(key, 1.0), degenerate_tolerance(face, k2, 2) * k2 / (k0 * k0));
  };

  const std::size_t m = std::min(n, kArnoldiMax);
  std::vector<Group> groups;
  std::vector<double> vals(s.a_vals.size() + s.b_vals.size());
  bool factored = false;
  for (const double factor : kShiftFactors) {
    // The shift is set as a target n_eff²; with er_max = 2 the first is 1.8 and the last 0.54.
    const double sn2 = std::max(er_max * factor, 0.05);
    const double sigma = -k0 * k0 * sn2;
    std::copy(s.a_vals.begin(), s.a_vals.end(), vals.begin());
    // A - sigma B has sigma = -k0² sn2, hence the plus sign on B's share. Only values change
    // between shifts, and the positions stay the same, which is what allows refactor after one
    // factorisation has succeeded.
    for (std::size_t k = 0; k < s.b_vals.size(); ++k) vals[s.a_vals.size() + k] = s.b_vals[k] * (k0 * k0 * sn2);
    const bool ok = factored ? solver.refactor(n, s.rows, s.cols, vals) : solver.factorize(n, s.rows, s.cols, vals);
    if (ok) {
      factored = true;
      // Arnoldi on M^-1 B.
      std::vector<std::vector<double>> q;
      std::vector<double> q0(n);
      // A fixed start vector makes runs repeatable. The entries are r / 97 - 0.5 with r a whole
      // number, starting at 13 / 97 - 0.5 = -0.366; none can be zero, so the norm below is
      // positive.
      for (std::size_t i = 0; i < n; ++i) q0[i] = static_cast<double>((13 + 7 * i) % 97) / 97.0 - 0.5;
      const double q0n = std::sqrt(dot_product(q0, q0));
      for (double& e : q0) e /= q0n;
      q.push_back(std::move(q0));
      // One row more than columns, so that the last step's remainder norm also has a place.
      Eigen::MatrixXd h = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(m + 1), static_cast<Eigen::Index>(m));
      std::size_t steps = 0;
      bool solve_failed = false;
      for (std::size_t j = 0; j < m; ++j) {
        const Eigen::Map<const Eigen::VectorXd> qj(q[j].data(), static_cast<Eigen::Index>(n));
        Eigen::VectorXd y = s.b * qj;
        std::vector<double> w(y.data(), y.data() + n);
        // The solve overwrites w. On failure the steps already made at this shift are discarded
        // too.
        if (!solver.solve(w)) {
          solve_failed = true;
          break;
        }
        // Each coefficient is taken from the already reduced w (modified Gram-Schmidt), which
        // loses less orthogonality to rounding than using the original vector.
        for (std::size_t k = 0; k <= j; ++k) {
          const double hk = dot_product(q[k], w);
          h(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) = hk;
          for (std::size_t i = 0; i < n; ++i) w[i] -= hk * q[k][i];
        }
        const double hn = std::sqrt(dot_product(w, w));
        h(static_cast<Eigen::Index>(j + 1), static_cast<Eigen::Index>(j)) = hn;
        steps = j + 1;
        // A vanishing remainder means the basis spans an invariant subspace. The step is counted
        // first, and the loop ends before w would be divided by almost zero.
        if (hn < 1e-12) break;
        for (double& e : w) e /= hn;
        q.push_back(std::move(w));
      }
      if (!solve_failed && steps > 0) {
        const auto jp = static_cast<Eigen::Index>(steps);
        const double beta_res = h(jp, jp - 1);
        Eigen::EigenSolver<Eigen::MatrixXd> eig(h.topLeftCorner(jp, jp));
        if (eig.info() == Eigen::Success) {
          const Eigen::MatrixXcd vecs = eig.eigenvectors();  // computed on each call
          for (Eigen::Index k = 0; k < jp; ++k) {
            const std::complex<double> theta = eig.eigenvalues()(k);
            // A theta near zero maps to an unbounded eigenvalue, and one with a real imaginary
            // part has no place among the propagating modes sought here.
            if (std::abs(theta.real()) < 1e-30 || std::abs(theta.imag()) > 1e-6 * (std::abs(theta.real()) + 1e-30))
              continue;
            // Undoes the shift and inversion: with k0 = 1, sigma = -0.9 and theta = 10, lambda is
            // -0.8 and n_eff² is 0.8. The largest theta thus belong to the eigenvalues nearest the
            // shift.
            const double lambda = sigma + 1.0 / theta.real();
            const auto yv = vecs.col(k);
            // For a unit eigenvector y of h, the residual norm of the Ritz pair is the last
            // remainder norm times the last entry of y, so no product with the full matrices is
            // needed.
            const double rho = beta_res * std::abs(yv(jp - 1));
            if (rho > 1e-4 * std::abs(theta.real())) {
              if (debug)
                diagnostics::write(fmt::format("    σ={}: Ritz λ={} rejected, residual {}\n",
                                               text::exponent(sigma, 4), text::exponent(lambda, 4),
                                               text::exponent(rho / std::abs(theta.real()), 2)));
              continue;
            }
            // Maps y back to the unknowns through the basis. The real part suffices because theta
            // has passed as real.
            std::vector<double> x(n, 0.0);
            for (Eigen::Index r = 0; r < jp; ++r) {
              const double c = yv(r).real();
              for (std::size_t i = 0; i < n; ++i) x[i] += c * q[static_cast<std::size_t>(r)][i];
            }
            const double beta2 = -lambda;
            const double neff2 = beta2 / (k0 * k0);
            // Keeps propagating modes within the material bound. The lower limit keeps n_eff²
            // positive for the square root at the end, and the negated comparisons also reject
            // NaN.
            if (!(beta2 > 0.001 * k0 * k0) || !(neff2 <= er_max + 0.001)) continue;
            double c_sum = 0.0, d_sum = 0.0, q_sum = 0.0, e_num = 0.0, e_den = 0.0;
            Samples et_samples;
            et_samples.reserve(er_weight.size());
            for (std::size_t t = 0; t < s.nt; ++t)
              for (const QuadPoint& qp : triangle_rule5()) {
                const FieldPoint fp = field_point(s, x, t, {qp.b1, qp.b2, qp.b3});
                const double w = s.areas[t] * qp.weight;
                const double et2 = fp.et[0] * fp.et[0] + fp.et[1] * fp.et[1];
                c_sum += w * et2;
                d_sum += w * fp.curl * fp.curl;
                q_sum += w * (fp.et[0] * (fp.et[0] + fp.grad_ez[0]) + fp.et[1] * (fp.et[1] + fp.grad_ez[1])) / tri_ur[t];
                // |E|^2 with Ez = j beta ez.
                const double e2 = et2 + beta2 * fp.ez * fp.ez;
                e_num += w * tri_er[t] * tri_ur[t] * e2;
                e_den += w * e2;
                et_samples.push_back(fp.et);
              }
            // This ratio is zero for a transverse field without curl.
            const double kt2 = c_sum > 0.0 ? d_sum / c_sum : 0.0;
            const double power_ratio = c_sum > 0.0 ? q_sum / c_sum : 0.0;
            double line_share = 0.0;
            if (!lines.fields.empty()) {
              const double ee = weighted_inner(er_weight, et_samples, et_samples);
              for (std::size_t k = 0; k < lines.fields.size(); ++k) {
                const double c = weighted_inner(er_weight, et_samples, lines.fields[k]);
                // Because the line fields are orthogonal, their separate shares add up to the
                // share of the field within their whole span.
                line_share += ee > 0.0 ? c * c / (ee * lines.norm2[k]) : 0.0;
              }
            }
            if (debug)
              diagnostics::write(fmt::format("  σ_neff²={}  β²={}  n_eff²={}  k_t²={}  power={}  line={}\n",
                                             text::fixed(sn2, 3), text::fixed(beta2, 4), text::fixed(neff2, 4),
                                             text::exponent(kt2, 4), text::fixed(power_ratio, 4),
                                             text::fixed(line_share, 4)));
            // A static gradient solution (Et = -grad ez) carries no power: its transverse
            // magnetic field Et + grad ez vanishes. Every guided mode carries some, a TM
            // mode of no transverse curl included.
            if (!(power_ratio > 1e-3)) continue;
            Finding f;
            f.neff2 = neff2;
            f.x = std::move(x);
            f.et = std::move(et_samples);
            f.residual = rho / std::abs(theta.real());
            // Averages er ur over the field's own energy density, then subtracts β². With er ur =
            // 1 throughout and n_eff² = 0.75 this gives 0.25 k0²; rounding below zero is cut off.
            f.k2 = e_den > 0.0 ? std::max(k0 * k0 * e_num / e_den - beta2, 0.0) : 0.0;
            f.curl_ratio = kt2 / (k0 * k0);
            f.line_share = line_share;
            // One set: within the set's tolerance of its key, or the same field again.
            auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& gr) {
              // The first group in order of discovery that is close enough takes the finding, not
              // the nearest one.
              return std::abs(gr.key - neff2) <= set_tolerance(gr.k2, gr.key);
            });
            if (g == groups.end())
              g = std::find_if(groups.begin(), groups.end(), [&](const Group& gr) {
                std::vector<Samples> fields;
                for (const Finding& e : gr.findings) fields.push_back(e.et);
                // Catches a mode whose n_eff² came out beyond the tolerance at another shift,
                // provided over 90 % of its squared field lies in the group's span. Without this
                // the mode would be listed twice.
                return share_outside(plain_weight, fields, f.et) < 0.1;
              });
            if (g == groups.end()) {
              groups.push_back({neff2, f.k2, {}});
              g = std::prev(groups.end());
            }
            g->findings.push_back(std::move(f));
          }
        }
      }
    }
    std::vector<double> keys;
    for (const auto& g : groups) keys.push_back(g.key);
    std::stable_sort(keys.begin(), keys.end(), std::greater<>());
    // Stops once the n_modes highest groups all lie at or above this shift. For two modes at 0.85
    // and 0.72 with er_max = 1, the shifts 0.9 and 0.8 are not enough and 0.68 ends the search.
    // Groups are counted, not their members.
    if (keys.size() >= n_modes &&
        std::all_of(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n_modes), [&](double k) { return k >= sn2; }))
      break;
  }

  // Sorting must come before members_of, as it moves the groups whose findings the members point
  // to.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.key > b.key; });
  // Each group's members, its n_eff^2 their mean.
  struct Mode {
    std::vector<const Finding*> members;
    double neff2 = 0.0;
    std::optional<SolvedPortMode::Ambiguous> ambiguous;
  };
  std::vector<Mode> modes;
  for (const Group& g : groups) {
    Mode m{members_of(g, plain_weight), 0.0, std::nullopt};
    for (const Finding* f : m.members) m.neff2 += f->neff2 / static_cast<double>(m.members.size());
    modes.push_back(std::move(m));
  }
  // Neighbouring single modes whose spread the face cannot tell from a split of one, or
  // close enough to be a polarised pair: with an axis the user gave, the one nearer it
  // first; else those the face cannot tell apart learn of each other.
  for (std::size_t i = 0; i + 1 < modes.size(); ++i) {
    Mode& a = modes[i];
    Mode& b = modes[i + 1];
    if (a.members.size() != 1 || b.members.size() != 1) continue;
    const double k2 = a.members.front()->k2;
    // Turns the gap in n_eff² back into a relative one in kc²: 0.75 and 0.74 at k2 = 0.25 k0² give
    // 0.04. That is under kPolarisedPairSpread, so a given axis orders the pair; without one it is
    // marked only if the tolerance is at least 0.0133.
    const double spread = k2 > 0.0 ? (a.neff2 - b.neff2) * k0 * k0 / k2 : 0.0;
    const double tol = degenerate_tolerance(face, k2, 2);
    if (!(spread > 0.0)) continue;
    if (axis_given && ordered_by_axis(spread, tol)) {
      const std::vector<Samples> pair{a.members.front()->et, b.members.front()->et};
      const std::vector<OrientedMember> oriented = orient_degenerate(face, axis, pair);
      // The first oriented member is closest to the axis's field, so its larger coefficient tells
      // which of the two modes that is. The modes themselves stay as solved; only their order
      // changes, and the lower n_eff² may then come first.
      if (!oriented.empty() && std::abs(oriented.front().coefficients[1]) > std::abs(oriented.front().coefficients[0]))
        std::swap(a, b);
      continue;
    }
    if (!(spread <= kAmbiguousFactor * tol)) continue;
    // The partner is named by its place in modes, which is also its place in the output because
    // each mode gives one record. A mode between two close neighbours keeps the first one noted.
    if (!a.ambiguous) a.ambiguous = SolvedPortMode::Ambiguous{i + 1, spread};
    if (!b.ambiguous) b.ambiguous = SolvedPortMode::Ambiguous{i, spread};
  }
  std::vector<VectorModeRecord> out;
  for (std::size_t gi = 0; gi < modes.size() && out.size() < n_modes; ++gi) {
    const Mode& g = modes[gi];
    const Finding& first = *g.members.front();
    std::vector<double> x = first.x;
    bool sign_fixed = false;
    if (g.members.size() >= 2) {
      // The member of the set that the axis picks.
      std::vector<Samples> samples;
      for (const Finding* f : g.members) samples.push_back(f->et);
      // Coefficients come back in the order of the samples, which is that of g.members, so they
      // can combine the unknowns directly. If no member results, x stays that of the most accurate
      // finding and its sign is left open.
      const std::vector<OrientedMember> oriented = orient_degenerate(face, axis, samples);
      if (!oriented.empty()) {
        std::fill(x.begin(), x.end(), 0.0);
        for (std::size_t k = 0; k < g.members.size(); ++k)
          for (std::size_t i = 0; i < n; ++i) x[i] += oriented.front().coefficients[k] * g.members[k]->x[i];
        sign_fixed = oriented.front().sign_fixed;
      }
    }
    VectorModeRecord rec;
    // Held edges and nodes keep their initial zeros, so the records are indexed by face edge and
    // face node rather than by unknown.
    rec.edge_dofs.assign(s.edge_free.size(), {0.0, 0.0});
    rec.ez_edges.assign(s.edge_free.size(), 0.0);
    for (std::size_t e = 0; e < s.edge_free.size(); ++e) {
      const std::size_t fr = s.edge_free[e];
      if (fr == NONE) continue;
      rec.edge_dofs[e] = {x[2 * fr], x[2 * fr + 1]};
      rec.ez_edges[e] = x[2 * s.ne + 2 * s.nt + s.nn + fr];
    }
    rec.face_dofs.resize(s.nt);
    for (std::size_t t = 0; t < s.nt; ++t) rec.face_dofs[t] = {x[2 * s.ne + 2 * t], x[2 * s.ne + 2 * t + 1]};
    rec.ez_nodes.assign(s.node_free.size(), 0.0);
    for (std::size_t k = 0; k < s.node_free.size(); ++k)
      if (s.node_free[k] != NONE) rec.ez_nodes[k] = x[2 * s.ne + 2 * s.nt + s.node_free[k]];
    rec.n_eff = std::sqrt(g.neff2);
    // These two values are those of the most accurate member, not of the oriented combination.
    rec.curl_ratio = first.curl_ratio;
    rec.line_share = first.line_share;
    rec.sign_fixed = sign_fixed;
    // Only the first oriented member of a set is returned, so two polarisations of one mode use up
    // one of the n_modes records, and this count tells the caller of the other.
    rec.set_size = g.members.size();
    rec.ambiguous = g.ambiguous;
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace quellon::port_eigen
