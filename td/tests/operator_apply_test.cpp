/*
 * Checks the derivative A y that DgOperator::apply computes against results obtained in other
 * ways: energy identities, analytic curls, small hand-built meshes, and a plain evaluation of the
 * formulas that must agree bit for bit. The helpers index the state in one layout: for each
 * element and node three E values then three H values, and after all elements one block of three
 * polarisation values per node for each Debye element. Random states, materials and polynomials
 * come from fixed seeds, so a failure repeats. The kernel tests swap op.kernel on a built operator
 * and run it under several thread counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "core/core.hpp"
#include "td/operator.hpp"
#include "td/tests/fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
using namespace quellon::td::testing;

namespace {

using Nodes = std::vector<std::array<double, 3>>;

// Random diagonal eps and mu per element, no conductivity.
std::vector<MaterialValues> random_materials(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(1.0, 4.0);
  std::vector<MaterialValues> m(n);
  // Braces evaluate the draws left to right, so a seed always gives the same materials. Values
  // from 1 to 4 keep every inverse finite and make neighbouring elements differ.
  for (auto& v : m) v = {{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, 0.0, 0.0, {}};
  return m;
}

// The size of a dot product before its terms cancel. Tolerances are taken relative to it, because
// rounding error grows with the terms and not with the small sum they leave. The spans must be
// equally long; only the length of a is looked at.
double sum_abs_products(std::span<const double> a, std::span<const double> b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += std::fabs(a[i] * b[i]);
  return s;
}

// A polynomial of (x, y, z) as exponent triple -> coefficient.
struct Poly {
  std::map<std::array<int, 3>, double> terms;
  double eval(const Vec3& x) const {
    double s = 0;
    // std::pow(0, 0) is 1, so a constant term keeps its value at points on the coordinate planes.
    for (const auto& [e, c] : terms) s += c * std::pow(x[0], e[0]) * std::pow(x[1], e[1]) * std::pow(x[2], e[2]);
    return s;
  }
  Poly derivative(int axis) const {
    Poly d;
    for (const auto& [exps, coef] : terms) {
      // A term without this variable has derivative zero; skipping it also keeps exponents from
      // reaching -1.
      if (exps[axis] == 0) continue;
      std::array<int, 3> e = exps;
      e[axis] -= 1;
      // 3 x^2 y, stored as {2,1,0} -> 3, gives {1,1,0} -> 6 for axis 0.
      d.terms[e] += coef * exps[axis];
    }
    return d;
  }
};

// Bounds the total degree a + b + c, not each exponent: degree 2 gives 10 terms, from 1 to z^2,
// and no x^2 y. A larger product space would not be represented exactly by elements of that order.
Poly random_poly(int degree, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Poly p;
  for (int a = 0; a <= degree; ++a)
    for (int b = 0; a + b <= degree; ++b)
      for (int c = 0; a + b + c <= degree; ++c) p.terms[{a, b, c}] = u(rng);
  return p;
}

// curl of (f0, f1, f2) at x.
Vec3 curl_at(const std::array<Poly, 3>& f, const Vec3& x) {
  return {f[2].derivative(1).eval(x) - f[1].derivative(2).eval(x),
          f[0].derivative(2).eval(x) - f[2].derivative(0).eval(x),
          f[1].derivative(0).eval(x) - f[0].derivative(1).eval(x)};
}

// The boundary triangles of the box face x_axis = value.
std::vector<Index> box_side_triangles(const TetMesh& m, int axis, double value) {
  std::vector<Index> out;
  for (Index t = 0; t < m.tris.size(); ++t) {
    bool on = m.tri_tets[t][0] == NONE || m.tri_tets[t][1] == NONE;
    // All three vertices must lie on the plane, so a boundary triangle that only touches this side
    // along an edge is left out.
    for (auto v : m.tris[t]) on = on && std::fabs(m.nodes[v][axis] - value) < 1e-12;
    if (on) out.push_back(t);
  }
  return out;
}

// out = A y evaluated element by element, node by node, straight from the formulas:
// curls from the reference derivatives through jinv, face jumps and fluxes lifted face
// by face, materials, Debye coupling, polarisation rows.
// The one-element formulas; with `fused`, the multiply-adds that the FMA kernels fuse
// are rounded once.
std::vector<double> reference_apply(const DgOperator& op, std::span<const double> y, bool fused) {
  // The tables (geometry, faces, lift, materials) are the operator's own, so a comparison with
  // this function tests how apply uses them, not whether build filled them correctly.
  const ReferenceElement& re = op.reference;
  const std::size_t np = re.np, nfp = re.nfp, n6 = 6 * np, pol_base = n6 * op.n_elem;
  std::vector<double> out(op.n_dof(), 0.0);
  const std::vector<double>* dmat[3] = {&re.diff_r, &re.diff_s, &re.diff_t};
  // The order of operands and of additions below is part of the result. Regrouping a sum is
  // harmless in exact arithmetic but changes the last bits and breaks the memcmp comparisons.
  auto mad = [fused](double a, double b, double c) { return fused ? std::fma(a, b, c) : a * b + c; };
  auto cross = [&](const Vec3& a, const Vec3& b) -> Vec3 {
    // When fused, the second product is rounded on its own and only the first is fused with the
    // subtraction; swapping their roles gives other bits.
    return {mad(a[1], b[2], -(a[2] * b[1])), mad(a[2], b[0], -(a[0] * b[2])), mad(a[0], b[1], -(a[1] * b[0]))};
  };
  for (Index e = 0; e < op.n_elem; ++e) {
    const auto& ji = op.geometry[e].jinv;
    std::vector<Vec3> ev(np), hv(np), acc_e(np), acc_h(np);
    for (std::size_t k = 0; k < np; ++k)
      for (int c = 0; c < 3; ++c) ev[k][c] = y[n6 * e + 6 * k + c], hv[k][c] = y[n6 * e + 6 * k + 3 + c];
    // curl of a node field: g[p][c] = dF_c/dx_p
    auto curl = [&](const std::vector<Vec3>& fld, std::size_t i) -> Vec3 {
      double g[3][3];
      for (int c = 0; c < 3; ++c) {
        double ref[3];
        for (int d = 0; d < 3; ++d) {
          ref[d] = 0.0;
          // Zero matrix entries are summed too. With finite fields, adding a zero product to a sum
          // begun at 0.0 leaves its bits alone, so a kernel that skips the zeros can still match.
          for (std::size_t m = 0; m < np; ++m) ref[d] = mad((*dmat[d])[i * np + m], fld[m][c], ref[d]);
        }
        // Chain rule: ji[3 * d + p] is the derivative of reference coordinate d by x_p. The r term
        // is formed first, then s and t are added in that order.
        for (int p = 0; p < 3; ++p) g[p][c] = mad(ji[6 + p], ref[2], mad(ji[3 + p], ref[1], ji[p] * ref[0]));
      }
      return {g[1][2] - g[2][1], g[2][0] - g[0][2], g[0][1] - g[1][0]};
    };
    for (std::size_t i = 0; i < np; ++i) {
      acc_e[i] = curl(hv, i);
      const Vec3 ce = curl(ev, i);
      // E grows with curl H and H with minus curl E. Materials are applied only after the faces
      // have been added, since they scale both parts.
      for (int c = 0; c < 3; ++c) acc_h[i][c] = -ce[c];
    }
    for (unsigned f = 0; f < 4; ++f) {
      const ElementFace& rec = op.faces[4 * e + f];
      const Vec3 n = rec.face_normal;
      const double coef = rec.face_fscale * 0.5;
      for (std::size_t j = 0; j < nfp; ++j) {
        const std::size_t i = re.face_nodes[f][j];
        const Vec3 em = ev[i], hm = hv[i];
        Vec3 de, dh;
        double a = op.flux_alpha;
        // A port takes its own trace as the whole jump, as if the state outside were zero, with
        // the penalty fully on whatever flux_alpha says. This test must come first: a port face on
        // the boundary has no neighbour either and would otherwise be treated as a wall.
        if (rec.face_port != NONE) {
          de = em, dh = hm, a = 1.0;
        } else if (rec.face_neighbor == NONE) {
          // A conducting wall acts as a mirror state with tangential E and normal H reversed, so
          // the jump is twice those parts. With n = (0,0,1) and E = H = (1,2,3), de is (2,4,0) and
          // dh is (0,0,6). As dh is parallel to n, n x dh vanishes except for rounding.
          const double ne = n[0] * em[0] + n[1] * em[1] + n[2] * em[2];
          const double nh = n[0] * hm[0] + n[1] * hm[1] + n[2] * hm[2];
          for (int c = 0; c < 3; ++c) de[c] = 2.0 * (em[c] - ne * n[c]), dh[c] = 2.0 * nh * n[c];
        } else {
          // The two elements number their shared face differently; face_perm turns position j on
          // this face into the position of the same point on the neighbour's face. The jump is own
          // value minus neighbour's.
          const std::size_t ip = re.face_nodes[rec.face_nbr_local][op.face_perm(e, f)[j]];
          for (int c = 0; c < 3; ++c) {
            de[c] = em[c] - y[n6 * rec.face_neighbor + 6 * ip + c];
            dh[c] = hm[c] - y[n6 * rec.face_neighbor + 6 * ip + 3 + c];
          }
        }
        const Vec3 nde = cross(n, de), ndh = cross(n, dh), nnde = cross(n, nde), nndh = cross(n, ndh);
        for (std::size_t k = 0; k < np; ++k) {
          // lift has one row per element node and 4 * nfp columns, nfp for each face in turn, so
          // one face node contributes to all nodes of the element.
          const double w = coef * re.lift[k * 4 * nfp + f * nfp + j];
          for (int c = 0; c < 3; ++c) {
            // n x (n x de) is minus the tangential part of de, so the term with a pulls the two
            // traces together and takes out energy; a = 0 leaves the central flux.
            acc_e[k][c] = mad(w, mad(a, nnde[c], -ndh[c]), acc_e[k][c]);
            acc_h[k][c] = mad(w, mad(a, nndh[c], nde[c]), acc_h[k][c]);
          }
        }
      }
    }
    const Index d = op.dispersive_index[e];
    for (std::size_t k = 0; k < np; ++k)
      for (int c = 0; c < 3; ++c) {
        double& oe = out[n6 * e + 6 * k + c];
        oe = mad(op.inv_eps[e][c], acc_e[k][c], -(op.sigma_eps[e][c] * ev[k][c]));
        if (d != NONE) {
          const DebyeElement& rec = op.debye[d];
          // The bracket is the polarisation rate that the rows further down store, here taken from
          // the input state. E loses coupling times that rate.
          oe -= rec.coupling * (rec.decay * y[pol_base + 3 * np * d + 3 * k + c] + rec.drive * ev[k][c]);
        }
        out[n6 * e + 6 * k + 3 + c] = mad(op.inv_mu[e][c], acc_h[k][c], -(op.sigma_mu[e][c] * hv[k][c]));
      }
  }
  for (std::size_t d = 0; d < op.debye.size(); ++d) {
    const DebyeElement& rec = op.debye[d];
    // v runs over node and component together: v = 7 is node 2, component 1, which reads field
    // offset 6 * 2 + 1 = 13 of the element.
    for (std::size_t v = 0; v < 3 * np; ++v)
      out[pol_base + 3 * np * d + v] =
          rec.drive * y[n6 * rec.element + 6 * (v / 3) + v % 3] + rec.decay * y[pol_base + 3 * np * d + v];
  }
  return out;
}

// Stricter than comparing values: 0.0 and -0.0 count as different, and a NaN matches only the same
// NaN bits.
bool same_field_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

TEST(DgOperatorApply, ZeroStateAndShortOutput) {
  const TetMesh m = perturbed_box(2, 0.2, 3);
  DgBuildInput in;
  in.materials = random_materials(m.tets.size(), 1);
  in.debye = {{5, 2.0, 5.0, 0.3}};
  const DgOperator op = DgOperator::build(m, 2, in, 1.0);
  // Prefilled with 7 so that an entry apply fails to write shows up as nonzero.
  std::vector<double> out(op.n_dof(), 7.0);
  op.apply(std::vector<double>(op.n_dof(), 0.0), out);
  for (double v : out) ASSERT_EQ(v, 0.0);
  // One value short of the field part alone, before the polarisation rows are even counted.
  std::vector<double> shorter(6 * op.reference.np * op.n_elem - 1);
  EXPECT_THROW(op.apply(std::vector<double>(op.n_dof(), 0.0), shorter), InternalError);
}

// Central flux with conducting walls conserves the discrete energy: A is skew in the
// eps/mu-weighted mass product. The upwind flux and absorbing faces only dissipate.
TEST(DgOperatorApply, SkewInEnergyProductAndDissipative) {
  for (unsigned n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const TetMesh m = perturbed_box(2, 0.2, 10 + n);
    DgBuildInput in;
    in.materials = random_materials(m.tets.size(), n);
    // This operator is built only for its n_dof; the state size does not depend on the flux, so
    // the same x and y serve the three cases below.
    const auto x = random_state(DgOperator::build(m, n, in, 0.0).n_dof(), 100 + n);
    const auto y = random_state(x.size(), 200 + n);
    {
      const DgOperator op = DgOperator::build(m, n, in, 0.0);
      const auto max = energy_mass_times(op, op.apply(x));
      const auto may = energy_mass_times(op, op.apply(y));
      double xmay = 0, ymax = 0;
      // With M the energy mass, skewness means x·M A y = -y·M A x. Both sums are formed separately
      // and should cancel.
      for (std::size_t i = 0; i < x.size(); ++i) xmay += x[i] * may[i], ymax += y[i] * max[i];
      const double scale = sum_abs_products(x, may) + sum_abs_products(y, max);
      EXPECT_LE(std::fabs(xmay + ymax), 1e-12 * scale) << xmay << " " << ymax;
      // Without this, an apply that returned zeros would pass the check above.
      EXPECT_GT(std::fabs(xmay), 1e-6 * scale);  // not trivially zero
    }
    {
      const DgOperator op = DgOperator::build(m, n, in, 1.0);
      const auto may = energy_mass_times(op, op.apply(y));
      double ymay = 0;
      // For dy/dt = A y this product is half the rate of change of y·M y, so a negative value
      // means that energy is lost.
      for (std::size_t i = 0; i < y.size(); ++i) ymay += y[i] * may[i];
      EXPECT_LT(ymay, -1e-6 * sum_abs_products(y, may));
    }
    {
      // Central flux inside, one absorbing port side: still dissipative.
      DgBuildInput with_port = in;
      std::vector<Index> side;
      for (Index t = 0; t < m.tris.size(); ++t)
        if (m.tri_tets[t][1] == NONE && m.nodes[m.tris[t][0]][2] == 0 && m.nodes[m.tris[t][1]][2] == 0 &&
            m.nodes[m.tris[t][2]][2] == 0)
          side.push_back(t);
      // The z = 0 side has 2 x 2 squares of two triangles each; a different count means the
      // selection above no longer finds the whole side.
      ASSERT_EQ(side.size(), 8u);
      with_port.ports = {{side, Absorbing{}}};
      // flux_alpha = 0 makes the interior lossless, so any dissipation measured here comes from
      // the port.
      const DgOperator op = DgOperator::build(m, n, with_port, 0.0);
      const auto may = energy_mass_times(op, op.apply(y));
      double ymay = 0;
      for (std::size_t i = 0; i < y.size(); ++i) ymay += y[i] * may[i];
      EXPECT_LT(ymay, -1e-6 * sum_abs_products(y, may));
    }
  }
}

// A field that is a polynomial of degree N, continuous across faces, has no jumps:
// on elements with four neighbours A y is exactly its scaled analytic curls. A wrong
// face permutation, inverse Jacobian or lift breaks this.
TEST(DgOperatorApply, PolynomialFieldsGiveTheirCurls) {
  for (unsigned n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const TetMesh m = perturbed_box(3, 0.2, 20 + n);
    DgBuildInput in;
    in.materials = random_materials(m.tets.size(), 30 + n);
    for (double alpha : {0.0, 1.0}) {
      const DgOperator op = DgOperator::build(m, n, in, alpha);
      // Reseeded for each alpha, so both fluxes see the same polynomials. The flux must not
      // matter, as it acts only on jumps.
      std::mt19937 rng(n);
      std::array<Poly, 3> e, h;
      for (auto& p : e) p = random_poly(static_cast<int>(n), rng);
      for (auto& p : h) p = random_poly(static_cast<int>(n), rng);
      const std::size_t np = op.reference.np;
      std::vector<double> y(op.n_dof());
      for (std::size_t el = 0; el < op.n_elem; ++el)
        for (std::size_t j = 0; j < np; ++j) {
          const Vec3 x = node_position(op, el, j);
          for (int c = 0; c < 3; ++c) {
            y[6 * np * el + 6 * j + c] = e[c].eval(x);
            y[6 * np * el + 6 * j + 3 + c] = h[c].eval(x);
          }
        }
      const auto ay = op.apply(y);
      int inner = 0;
      for (std::size_t el = 0; el < op.n_elem; ++el) {
        // Elements at a wall are skipped: an arbitrary polynomial does not meet the wall
        // condition, so the mirror state gives a jump there and the result is not the plain curl.
        bool interior = true;
        for (unsigned f = 0; f < 4; ++f) interior = interior && op.faces[4 * el + f].face_neighbor != NONE;
        if (!interior) continue;
        ++inner;
        for (std::size_t j = 0; j < np; ++j) {
          const Vec3 x = node_position(op, el, j);
          const Vec3 ch = curl_at(h, x), ce = curl_at(e, x);
          for (int c = 0; c < 3; ++c) {
            ASSERT_NEAR(ay[6 * np * el + 6 * j + c], op.inv_eps[el][c] * ch[c], 1e-9) << "element " << el;
            ASSERT_NEAR(ay[6 * np * el + 6 * j + 3 + c], -op.inv_mu[el][c] * ce[c], 1e-9) << "element " << el;
          }
        }
      }
      // Guards against a mesh without interior elements, on which the loop would check nothing.
      EXPECT_GT(inner, 0);
    }
  }
}

TEST(DgOperatorApply, ConductingAndPortFaces) {
  // A single tetrahedron, so each of its four faces is a boundary face and no neighbour enters.
  const TetMesh m = TetMesh::build(Nodes{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2, 3}});
  for (unsigned n = 1; n <= 3; ++n) {
    const DgOperator closed = DgOperator::build(m, n, {}, 1.0);
    const std::size_t np = closed.reference.np;
    // A constant H with E = 0 is static inside conducting walls (no tangential E).
    std::vector<double> y(closed.n_dof(), 0.0);
    // A constant field has no curl, and the wall jump of H is purely normal, which n x dh removes;
    // nothing is left to drive either field.
    for (std::size_t j = 0; j < np; ++j) y[6 * j + 3] = 1.0, y[6 * j + 4] = -2.0, y[6 * j + 5] = 0.5;
    for (double v : closed.apply(y)) EXPECT_NEAR(v, 0.0, 1e-12);
    // A constant E is not: its tangential part drives H at the walls.
    std::vector<double> ey(closed.n_dof(), 0.0);
    for (std::size_t j = 0; j < np; ++j) ey[6 * j] = 1.0;
    double mag = 0;
    for (double v : closed.apply(ey)) mag += std::fabs(v);
    EXPECT_GT(mag, 1.0);

    // On port faces the penalty term stays whatever flux_alpha is.
    DgBuildInput ports;
    ports.ports = {{{0, 1, 2, 3}, Absorbing{}}};
    const auto r = random_state(closed.n_dof(), n);
    const auto central = DgOperator::build(m, n, ports, 0.0).apply(r);
    const auto upwind = DgOperator::build(m, n, ports, 1.0).apply(r);
    // Exact equality is intended: with all four faces being ports, flux_alpha is never used in the
    // arithmetic. The next check shows that it does matter on conducting walls.
    EXPECT_EQ(central, upwind);
    EXPECT_NE(DgOperator::build(m, n, {}, 0.0).apply(r), DgOperator::build(m, n, {}, 1.0).apply(r));
  }
}

// An interior triangle listed as a conductor is a sheet seen from both sides: each
// element's derivative ignores the other's state.
TEST(DgOperatorApply, InteriorConductorDecouples) {
  // Two tetrahedra on either side of the triangle 0, 1, 2, with apexes at z = 1 and z = -1.
  const TetMesh m = TetMesh::build(Nodes{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.2, 0.3, -1.0}},
                                   {{0, 1, 2, 3}, {4, 2, 1, 0}});
  DgBuildInput in;
  in.pec = {*m.tri_index.find(0, 1, 2)};
  const DgOperator coupled = DgOperator::build(m, 2, {}, 1.0);
  const DgOperator cut = DgOperator::build(m, 2, in, 1.0);
  // Element 0 owns the first half of the state, so entries from here on belong to element 1.
  const std::size_t half = 6 * cut.reference.np;
  auto y = random_state(cut.n_dof(), 3);
  auto z = y;
  for (std::size_t i = half; i < z.size(); ++i) z[i] = -3.0 * z[i];  // element 1 changed
  const auto ay = cut.apply(y), az = cut.apply(z);
  // Bitwise independence is expected, not just closeness, since no value of element 1 should be
  // read at all.
  for (std::size_t i = 0; i < half; ++i) ASSERT_EQ(ay[i], az[i]);
  const auto cy = coupled.apply(y), cz = coupled.apply(z);
  // The same change does reach element 0 without the sheet, which shows that the equality above is
  // due to the conductor.
  EXPECT_FALSE(std::equal(cy.begin(), cy.begin() + half, cz.begin()));
}

TEST(DgOperatorApply, DebyeCouplingAndPolarisationRows) {
  const TetMesh m = perturbed_box(1, 0.0, 1);
  DgBuildInput plain;
  DgBuildInput disp;
  // The elements are listed out of order on purpose of no assumption: the checks below read each
  // block's element from op1.debye.
  disp.debye = {{4, 2.0, 5.0, 0.25}, {1, 1.5, 3.0, 2.0}};
  const DgOperator op0 = DgOperator::build(m, 2, plain, 1.0);
  const DgOperator op1 = DgOperator::build(m, 2, disp, 1.0);
  const std::size_t np = op1.reference.np, fields = 6 * np * op1.n_elem;
  // Two Debye elements add 3 np polarisation values each.
  ASSERT_EQ(op1.n_dof(), fields + 6 * np);
  auto y = random_state(op1.n_dof(), 9);
  // The plain operator has no polarisation rows, so it takes only the field part of the same
  // state.
  const auto a0 = op0.apply(std::span<const double>(y).first(fields));
  const auto a1 = op1.apply(y);
  for (std::size_t k = 0; k < 2; ++k) {
    const DebyeElement& d = op1.debye[k];
    const std::size_t pol = fields + 3 * np * k, el = 6 * np * d.element;
    for (std::size_t j = 0; j < np; ++j)
      for (int c = 0; c < 3; ++c) {
        const double ej = y[el + 6 * j + c], pj = y[pol + 3 * j + c];
        // The E rows should differ from the plain operator by exactly the Debye term. It is
        // compared with a tolerance because the subtraction is regrouped here; the H rows have no
        // such term and must be equal.
        EXPECT_NEAR(a1[el + 6 * j + c], a0[el + 6 * j + c] - d.coupling * (d.decay * pj + d.drive * ej), 1e-12);
        EXPECT_EQ(a1[el + 6 * j + 3 + c], a0[el + 6 * j + 3 + c]);
        EXPECT_EQ(a1[pol + 3 * j + c], d.drive * ej + d.decay * pj);
      }
  }
  // Elements without Debye rows are untouched.
  for (std::size_t i = 0; i < 6 * np; ++i) EXPECT_EQ(a1[i], a0[i]);
}

// Every value is computed by one worker in a fixed order, so the bits never change
// with the thread count; the kernel variants of one rounding kind (fused or not) give
// the same bits, and the two kinds agree to rounding.
TEST(DgOperatorApply, SameBitsForAnyThreadCountAndKernel) {
  const TetMesh m = perturbed_box(4, 0.2, 5);
  DgBuildInput in;
  in.materials = random_materials(m.tets.size(), 2);
  for (auto& v : in.materials) v.sigma_e = 0.3, v.sigma_m = 0.1;
  for (Index e = 0; e < m.tets.size(); e += 7) in.debye.push_back({e, 2.0, 4.0, 0.5});
  for (unsigned order : {1u, 3u, 5u}) {
    SCOPED_TRACE(order);
    // Not const, because the kernel is replaced below while mesh tables and state stay the same.
    DgOperator op = DgOperator::build(m, order, in, 1.0);
    const auto y = random_state(op.n_dof(), 4);
    std::vector<std::vector<double>> results;
    for (std::size_t t : {1, 2, 8}) {
      std::vector<double> out(op.n_dof());
      pool::run_with_threads(t, [&] { op.apply(y, out); });
      results.push_back(std::move(out));
    }
    for (std::size_t i = 1; i < results.size(); ++i)
      EXPECT_EQ(std::memcmp(results[0].data(), results[i].data(), results[0].size() * sizeof(double)), 0) << i;
    std::vector<double> by_kind[2];
    for (KernelIsa isa : {KernelIsa::Baseline, KernelIsa::Avx2, KernelIsa::Avx512}) {
      if (!kernel_isa_supported(isa)) continue;
      SCOPED_TRACE(static_cast<int>(isa));
      op.kernel = element_kernel(isa, op.reference.np);
      std::vector<double> out = op.apply(y);
      // Indexed by whether the variant fuses. The first supported variant of each kind becomes the
      // reference for the later ones.
      std::vector<double>& first = by_kind[kernel_isa_fused(isa)];
      if (first.empty())
        first = std::move(out);
      else
        EXPECT_EQ(std::memcmp(first.data(), out.data(), out.size() * sizeof(double)), 0);
    }
    // Skipped on a machine whose supported variants all round the same way.
    if (!by_kind[0].empty() && !by_kind[1].empty()) {
      double scale = 0.0, diff = 0.0;
      for (std::size_t i = 0; i < by_kind[0].size(); ++i) {
        scale = std::max(scale, std::abs(by_kind[0][i]));
        diff = std::max(diff, std::abs(by_kind[0][i] - by_kind[1][i]));
      }
      EXPECT_LE(diff, 1e-12 * scale);
      EXPECT_GT(diff, 0.0) << "the fused kernel rounds like the plain one: is it fused at all?";
    }
    EXPECT_GE(op.scratch_pool->size(), 1u);
  }
}

// Applies on one operator from several threads at once (sharing its scratch pool, each
// with its own claims on the chunks) all give the serial bits.
TEST(DgOperatorApply, ConcurrentAppliesOnOneOperator) {
  const TetMesh m = perturbed_box(6, 0.2, 3);
  const DgOperator op = DgOperator::build(m, 2, DgBuildInput{}, 1.0);
  const auto y = random_state(op.n_dof(), 8);
  const auto want = op.apply(y);
  // One counter per thread, sized before any thread starts, so the callers never write to the same
  // element and need no lock. They are read only after the joins.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> callers;
  for (std::size_t t = 0; t < mismatches.size(); ++t)
    callers.emplace_back([&, t] {
      std::vector<double> out(op.n_dof());
      for (int rep = 0; rep < 25; ++rep) {
        op.apply(y, out);
        mismatches[t] += std::memcmp(out.data(), want.data(), out.size() * sizeof(double)) != 0;
      }
    });
  for (auto& c : callers) c.join();
  for (int bad : mismatches) EXPECT_EQ(bad, 0);
}

// Every kernel variant, on every thread count and for single elements, gives the bits
// of the one-element formulas, on a mesh with interior, periodic, conducting and port
// faces, conductivities and Debye elements, for both fluxes and orders with and without
// a fixed-size kernel.
TEST(DgOperatorApply, KernelsMatchTheElementFormulas) {
  const TetMesh m = perturbed_box(3, 0.2, 11);
  DgBuildInput in;
  in.materials = random_materials(m.tets.size(), 5);
  for (auto& v : in.materials) v.sigma_e = 0.25, v.sigma_m = 0.5;
  // Debye elements are 3, 8, 13 and so on, so the single-element checks below cover both kinds: 8
  // and 13 have polarisation, 0 and 5 do not.
  for (Index e = 3; e < m.tets.size(); e += 5) in.debye.push_back({e, 2.0, 3.0, 0.75});
  in.periodic = {{box_side_triangles(m, 0, 0.0), box_side_triangles(m, 0, 1.0)}};
  in.ports = {{box_side_triangles(m, 1, 0.0), Absorbing{}}};
  in.pec = {box_side_triangles(m, 2, 1.0)[0]};
  for (Index t = 0; t < m.tris.size(); t += 17)  // interior conducting sheets
    if (m.tri_tets[t][0] != NONE && m.tri_tets[t][1] != NONE) in.pec.push_back(t);
  for (unsigned order : {1u, 2u, 3u, 4u, 5u})
    for (double alpha : {1.0, 0.0}) {
      SCOPED_TRACE(::testing::Message() << "order " << order << " alpha " << alpha);
      DgOperator op = DgOperator::build(m, order, in, alpha);
      const auto y = random_state(op.n_dof(), order);
      // Computed once per rounding kind; each kernel is then held to the reference that rounds as
      // it does.
      const std::vector<double> want_of[2] = {reference_apply(op, y, false), reference_apply(op, y, true)};
      const std::size_t n6 = 6 * op.reference.np;
      for (KernelIsa isa : {KernelIsa::Baseline, KernelIsa::Avx2, KernelIsa::Avx512}) {
        if (!kernel_isa_supported(isa)) continue;
        SCOPED_TRACE(static_cast<int>(isa));
        const std::vector<double>& want = want_of[kernel_isa_fused(isa)];
        op.kernel = element_kernel(isa, op.reference.np);
        for (std::size_t t : {1, 3, 8}) {
          std::vector<double> out(op.n_dof(), 7.0);
          pool::run_with_threads(t, [&] { op.apply(y, out); });
          EXPECT_TRUE(same_field_bits(out, want)) << t << " threads";
        }
        // The scratch is reused from element to element, so values left by one element must not
        // affect the next.
        ApplyScratch scratch = ApplyScratch::for_element(op.reference.np, op.reference.nfp);
        std::vector<double> one(n6);
        for (Index e : {Index{0}, Index{5}, Index{8}, Index{13}, op.n_elem - 1}) {
          op.apply_element(e, y, one, scratch);
          // apply_element is compared on the 6 np field values of its element only; the
          // polarisation rows are covered by the full applies above.
          EXPECT_TRUE(same_field_bits(one, std::span<const double>(want).subspan(n6 * e, n6))) << "element " << e;
        }
      }
    }
}

// The kernel's derivative terms are the nonzero entries of Dr, Ds and Dt, row by row,
// columns ascending: nothing left out but exact zeros.
TEST(DgOperatorApply, DerivativeTermsAreTheNonzeros) {
  for (unsigned order : {1u, 2u, 3u, 4u, 5u}) {
    const ReferenceElement re = ReferenceElement::create(order);
    const DerivativeTerms t = DerivativeTerms::of(re);
    const std::size_t np = re.np;
    // The rows of the three matrices are stacked, np each, and one last entry closes the final
    // row.
    ASSERT_EQ(t.row_start.size(), 3 * np + 1);
    const std::vector<double>* mats[3] = {&re.diff_r, &re.diff_s, &re.diff_t};
    for (std::size_t d = 0; d < 3; ++d)
      for (std::size_t k = 0; k < np; ++k) {
        // The row is rebuilt densely from zeros, so an omitted entry matches only if the matrix
        // holds zero there.
        std::vector<double> row(np, 0.0);
        for (std::uint32_t e = t.row_start[d * np + k]; e < t.row_start[d * np + k + 1]; ++e) {
          // The first entry of a row has no predecessor in it. Strict ascent also rules out a
          // column stored twice, which the rebuilt row would hide.
          if (e > t.row_start[d * np + k]) {
            EXPECT_LT(t.column[e - 1], t.column[e]);
          }
          EXPECT_NE(t.value[e], 0.0);
          row[t.column[e]] = t.value[e];
        }
        for (std::size_t m = 0; m < np; ++m) EXPECT_EQ(row[m], (*mats[d])[k * np + m]) << order << " " << d;
      }
  }
}
