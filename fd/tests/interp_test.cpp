#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "core/constants.hpp"
#include "fd/interp.hpp"
#include "fd/simulation.hpp"
#include "fd/sparam.hpp"
#include "fd/tests/support/meshes.hpp"
#include "fd/tests/support/nedelec_reference.hpp"
#include "fd/tests/support/problem.hpp"
#include "fd/tests/support/projection.hpp"

using namespace quellon;
using namespace quellon::fd;
using C = std::complex<double>;
using V3 = std::array<double, 3>;
using Field = std::function<CVec3(const V3&)>;
using test_projection::project;

namespace {

std::array<V3, 4> vertices(const TetMesh& m, std::size_t t) {
  return {m.nodes[m.tets[t][0]], m.nodes[m.tets[t][1]], m.nodes[m.tets[t][2]], m.nodes[m.tets[t][3]]};
}

// A random point inside tetrahedron t.
V3 random_point_in(const TetMesh& m, std::size_t t, std::mt19937_64& rng) {
  std::exponential_distribution<double> e(1.0);
  std::array<double, 4> l;
  double s = 0.0;
  for (double& x : l) s += x = e(rng);
  V3 p{};
  const auto v = vertices(m, t);
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t c = 0; c < 3; ++c) p[c] += l[k] / s * v[k][c];
  return p;
}

double max_abs_diff(const CVec3& a, const CVec3& b) {
  double d = 0.0;
  for (std::size_t k = 0; k < 3; ++k) d = std::max(d, std::abs(a[k] - b[k]));
  return d;
}

// A random complex linear field A x + b with its curl.
struct LinearField {
  std::array<std::array<C, 3>, 3> a{};
  CVec3 b{};

  static LinearField random(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    LinearField f;
    for (auto& row : f.a)
      for (C& x : row) x = {u(rng), u(rng)};
    for (C& x : f.b) x = {u(rng), u(rng)};
    return f;
  }
  CVec3 operator()(const V3& x) const {
    CVec3 out = b;
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t c = 0; c < 3; ++c) out[r] += a[r][c] * x[c];
    return out;
  }
  CVec3 curl() const { return {a[2][1] - a[1][2], a[0][2] - a[2][0], a[1][0] - a[0][1]}; }
};

}  // namespace

// Each local function as evaluated here matches its definition (barycentrics solved
// per point, curls by differences) on jittered elements of mixed order.
TEST(Interp, LocalFunctionsMatchTheirDefinitions) {
  const TetMesh mesh = test_meshes::kuhn_cube(2, 0.25, 7);
  std::mt19937_64 rng(3);
  std::vector<std::uint8_t> per_tet(mesh.tets.size());
  for (auto& o : per_tet) o = static_cast<std::uint8_t>(1 + rng() % 2);
  const Basis basis = Basis::create(mesh, order::from_per_tet(mesh, per_tet));
  std::vector<C> unit(basis.n_dofs);
  double worst_value = 0.0, worst_curl = 0.0;
  for (std::size_t t = 0; t < mesh.tets.size(); t += 5) {
    const ElementBasis eb = interp::element_basis(mesh, basis, t);
    const DofLayout layout = basis.tet_layout(mesh, t);
    ASSERT_EQ(eb.fns.count, layout.size());
    const nedelec_reference::Element ref{vertices(mesh, t), mesh.tets[t]};
    for (int k = 0; k < 3; ++k) {
      const V3 p = random_point_in(mesh, t, rng);
      for (std::size_t i = 0; i < layout.size(); ++i) {
        unit[eb.dofs[i]] = C(-1.0, 0.0);  // E = -sum u N: this reads N_i
        const CVec3 e = interp::eval_field(mesh, basis, unit, t, p);
        const CVec3 c = interp::eval_curl(mesh, basis, unit, t, p);
        unit[eb.dofs[i]] = 0.0;
        const V3 want = nedelec_reference::evaluate(ref, layout[i], p);
        const V3 want_curl = nedelec_reference::curl_by_differences(ref, layout[i], p);
        for (std::size_t d = 0; d < 3; ++d) {
          worst_value = std::max(worst_value, std::abs(e[d] - want[d]));
          worst_curl = std::max(worst_curl, std::abs(c[d] - want_curl[d]));
        }
      }
    }
  }
  EXPECT_LT(worst_value, 1e-12);
  EXPECT_LT(worst_curl, 1e-6);  // central differences
}

// A field in the span of the basis comes back from its L2 projection, with its curl:
// (-y, x, 0) at order 1, any linear field at order 2.
TEST(Interp, ProjectedFieldsComeBackAtRandomPoints) {
  std::mt19937_64 rng(11);
  const TetMesh mesh = test_meshes::kuhn_cube(2, 0.25, 5);
  const LinearField rotation{{{{0.0, -1.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}}, {}};
  const LinearField linear = LinearField::random(rng);
  struct Case {
    std::uint8_t order;
    const LinearField& f;
  };
  for (const Case& c : {Case{1, rotation}, Case{2, linear}}) {
    SCOPED_TRACE(int(c.order));
    const Basis basis = Basis::create(mesh, order::uniform(mesh, c.order));
    const std::vector<C> u = project(mesh, basis, c.f);
    double worst = 0.0, worst_curl = 0.0;
    for (int k = 0; k < 300; ++k) {
      const std::size_t t = rng() % mesh.tets.size();
      const V3 p = random_point_in(mesh, t, rng);
      worst = std::max(worst, max_abs_diff(interp::eval_field(mesh, basis, u, t, p), c.f(p)));
      worst_curl = std::max(worst_curl, max_abs_diff(interp::eval_curl(mesh, basis, u, t, p), c.f.curl()));
    }
    EXPECT_LT(worst, 1e-10);
    EXPECT_LT(worst_curl, 1e-10);
  }
  // A linear field is not in the order-1 space: the projection misses it.
  const Basis basis1 = Basis::create(mesh, order::uniform(mesh, 1));
  const std::vector<C> u1 = project(mesh, basis1, linear);
  const V3 p = random_point_in(mesh, 0, rng);
  EXPECT_GT(max_abs_diff(interp::eval_field(mesh, basis1, u1, 0, p), linear(p)), 1e-3);
}

// E, H and J at the nodes in physical units, whether or not the problem was
// normalised: a linear field on a 2 mm cube with mu_r = 2 and a lossy conductor.
TEST(Interp, NodeFieldsInPhysicalUnits) {
  std::mt19937_64 rng(19);
  const LinearField phys = LinearField::random(rng);
  const double f_hz = 3e9;
  const double side = 2e-3;
  for (const bool normalise : {false, true}) {
    SCOPED_TRACE(normalise);
    TetMesh mesh = test_meshes::kuhn_cube(2, 0.2, 9, side);
    std::vector<Index> all(mesh.tets.size());
    for (std::size_t t = 0; t < all.size(); ++t) all[t] = t;
    mesh.volume_tags[7] = all;
    Model model;
    MaterialSpec m{};
    m.volume_tag = 7;
    m.er = 3.0;
    m.ur = 2.0;
    m.tand = 0.02;
    m.conductivity = 5.0;
    model.materials.push_back(m);
    auto built = test_problems::build_problem(mesh, model, test_problems::settings_at({f_hz}), normalise);
    ASSERT_TRUE(built.problem.ok()) << built.problem.error().message;
    const ProblemFD& pb = *built.problem;
    const double l0 = pb.l0();
    EXPECT_EQ(l0 == 1.0, !normalise);
    // The field in normalised units: E'(x') = L0 E(L0 x').
    const std::vector<C> u = project(pb.mesh, pb.dofs, [&](const V3& x) {
      const CVec3 e = phys({x[0] * l0, x[1] * l0, x[2] * l0});
      return CVec3{e[0] * l0, e[1] * l0, e[2] * l0};
    });
    SweepResult result;
    result.frequencies = {f_hz};
    result.solutions = {{u}};
    const auto e = pb.field_at_nodes(u);
    const auto h = pb.h_field_at_nodes(result, 0, 0);
    const auto j = pb.current_density_at_nodes(result, 0, 0);
    ASSERT_TRUE(h && j);
    const double omega = constants::TWO_PI * f_hz;
    const C h_scale = C(0.0, 1.0) / (omega * constants::MU0 * 2.0);
    const double sigma = omega * constants::EPS0 * 3.0 * 0.02 + 5.0;
    const CVec3 curl = phys.curl();
    double worst_e = 0.0, worst_h = 0.0, worst_j = 0.0;
    for (std::size_t n = 0; n < mesh.nodes.size(); ++n) {
      const CVec3 want = phys(mesh.nodes[n]);  // the caller's coordinates, metres
      const CVec3 got{e[3 * n], e[3 * n + 1], e[3 * n + 2]};
      worst_e = std::max(worst_e, max_abs_diff(got, want));
      const CVec3 got_h{(*h)[3 * n], (*h)[3 * n + 1], (*h)[3 * n + 2]};
      worst_h = std::max(worst_h, max_abs_diff(got_h, {curl[0] * h_scale, curl[1] * h_scale, curl[2] * h_scale}));
      const CVec3 got_j{(*j)[3 * n], (*j)[3 * n + 1], (*j)[3 * n + 2]};
      worst_j = std::max(worst_j, max_abs_diff(got_j, {want[0] * sigma, want[1] * sigma, want[2] * sigma}));
    }
    // The field is of order 1 V/m over 2 mm: a curl taken over 1 mm cells carries
    // the field's rounding times 1e3.
    EXPECT_LT(worst_e, 1e-10);
    EXPECT_LT(worst_h, 1e-9 * std::abs(h_scale));
    EXPECT_LT(worst_j, 1e-10 * sigma);
    // Out-of-range indices give none, not an error.
    EXPECT_FALSE(pb.h_field_at_nodes(result, 1, 0));
    EXPECT_FALSE(pb.h_field_at_nodes(result, 0, 1));
    EXPECT_FALSE(pb.current_density_at_nodes(result, 1, 0));
  }
}

// A node that no tetrahedron uses reads zero; a tetrahedron in no material region
// has mu_r 1 and no loss current.
TEST(Interp, NodeFieldEdgeCases) {
  TetMesh cube = test_meshes::kuhn_cube(1, 0.0, 1);
  auto nodes = cube.nodes;
  nodes.push_back({5.0, 5.0, 5.0});
  TetMesh mesh = TetMesh::build(nodes, cube.tets);
  auto built = test_problems::build_problem(mesh, Model{}, test_problems::settings_at({1e9}), false);
  ASSERT_TRUE(built.problem.ok());
  const ProblemFD& pb = *built.problem;
  std::vector<C> u(pb.dofs.n_dofs);
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = C(1.0 + i, -0.5 * i);
  SweepResult result;
  result.frequencies = {1e9};
  result.solutions = {{u}};
  const auto e = pb.field_at_nodes(u);
  const auto j = pb.current_density_at_nodes(result, 0, 0);
  const auto h = pb.h_field_at_nodes(result, 0, 0);
  const std::size_t last = mesh.nodes.size() - 1;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(e[3 * last + k], C{});
    EXPECT_EQ((*h)[3 * last + k], C{});
  }
  for (const C& x : *j) EXPECT_EQ(x, C{});
  EXPECT_NE(e[0], C{});
  // mu_r 1: H = j curl E / (omega mu0).
  const std::size_t t0 = [&] {
    for (std::size_t t = 0; t < mesh.tets.size(); ++t)
      for (const Index v : mesh.tets[t])
        if (v == 0) return t;
    return std::size_t{0};
  }();
  const CVec3 c = interp::eval_curl(pb.mesh, pb.dofs, u, t0, pb.mesh.nodes[0]);
  const double omega = constants::TWO_PI * 1e9;
  EXPECT_NEAR(std::abs((*h)[0] - C(0.0, 1.0) * c[0] / (omega * constants::MU0)), 0.0, 1e-12 * std::abs((*h)[0]));
}

TEST(Interp, PerTetrahedronMaterialValues) {
  std::vector<MaterialRegion> regions(2);
  regions[0].tets = {0, 1, 2};
  regions[0].ur = 3.0;
  regions[0].er = 4.0;
  regions[1].tets = {2, 3};
  regions[1].ur = 5.0;
  regions[1].ur_diag = Triple{1.0, 2.0, 6.0};
  regions[1].er = 7.0;
  EXPECT_EQ(simulation::mu_r_per_tet(regions, 5), (std::vector<double>{3.0, 3.0, 3.0, 3.0, 1.0}));
  EXPECT_EQ(simulation::eps_r_per_tet(regions, 5), (std::vector<double>{4.0, 4.0, 7.0, 7.0, 1.0}));
  regions[1].tets = {5};
  EXPECT_THROW(simulation::mu_r_per_tet(regions, 5), InternalError);
}

// The grid finds the tetrahedron a linear scan finds, inside and outside the mesh.
TEST(Interp, LocatorAgreesWithLinearScan) {
  const TetMesh mesh = test_meshes::gmsh_cube(0.15);
  const TetLocator loc = TetLocator::create(mesh);
  ASSERT_FALSE(loc.cells.empty());
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(-0.1, 1.1);
  int inside = 0;
  for (int k = 0; k < 10000; ++k) {
    const V3 p{u(rng), u(rng), u(rng)};
    const auto got = interp::locate_tet(loc, mesh, p);
    std::optional<std::size_t> scan;
    for (std::size_t t = 0; t < mesh.tets.size() && !scan; ++t)
      if (interp::point_in_tet(mesh, t, p)) scan = t;
    ASSERT_EQ(got.has_value(), scan.has_value()) << p[0] << " " << p[1] << " " << p[2];
    if (got) {
      ++inside;
      // Near a shared face both tetrahedra hold the point; the grid may meet either.
      EXPECT_TRUE(*got == *scan || interp::point_in_tet(mesh, *got, p));
    }
  }
  EXPECT_GT(inside, 5000);
  // Every node lies in the tetrahedron found for it.
  for (std::size_t n = 0; n < mesh.nodes.size(); n += 7) {
    const auto t = interp::locate_tet(loc, mesh, mesh.nodes[n]);
    ASSERT_TRUE(t);
    EXPECT_TRUE(interp::point_in_tet(mesh, *t, mesh.nodes[n]));
  }
}

TEST(Interp, LocatorRefusesWhatNoTetrahedronHolds) {
  const TetMesh mesh = test_meshes::kuhn_cube(3, 0.2, 4);
  const TetLocator loc = TetLocator::create(mesh);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const V3& p : {V3{nan, 0.5, 0.5}, V3{0.5, 0.5, inf}, V3{1e300, -1e300, 1e300}, V3{2.0, 0.5, 0.5},
                      V3{-1e-3, 0.5, 0.5}})
    EXPECT_FALSE(interp::locate_tet(loc, mesh, p)) << p[0] << " " << p[1] << " " << p[2];
  // The zero field outside the mesh.
  auto built = test_problems::build_problem(mesh, Model{}, test_problems::settings_at({1e9}), false);
  ASSERT_TRUE(built.problem.ok());
  std::vector<C> u(built.problem->dofs.n_dofs, C(1.0, 1.0));
  EXPECT_EQ(interp::field_at_point(loc, *built.problem, u, {2.0, 0.5, 0.5}), (CVec3{}));
  EXPECT_NE(interp::field_at_point(loc, *built.problem, u, {0.5, 0.5, 0.5}), (CVec3{}));
}

// One tetrahedron: a cell of half the box diagonal; a mesh whose nodes all coincide:
// no grid, so queries scan (and find nothing in a degenerate tetrahedron).
TEST(Interp, LocatorGridSizeAndDegenerateMeshes) {
  const TetMesh one = TetMesh::build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2, 3}});
  const TetLocator loc = TetLocator::create(one);
  EXPECT_DOUBLE_EQ(loc.cell_size, std::sqrt(3.0) / 2.0);
  EXPECT_EQ(interp::locate_tet(loc, one, {0.1, 0.1, 0.1}), std::optional<std::size_t>(0));
  EXPECT_EQ(interp::locate_tet(loc, one, {0.0, 0.0, 1.0}), std::optional<std::size_t>(0));  // a vertex

  const TetMesh flat = TetMesh::build({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {{0, 1, 2, 3}});
  const TetLocator none = TetLocator::create(flat);
  EXPECT_TRUE(none.cells.empty());
  EXPECT_FALSE(interp::locate_tet(none, flat, {1.0, 1.0, 1.0}));

  // A box whose diagonal overflows (two far nodes no tetrahedron uses): no grid either.
  const TetMesh far =
      TetMesh::build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1e308, 0, 0}, {-1e308, 0, 0}}, {{0, 1, 2, 3}});
  const TetLocator scan = TetLocator::create(far);
  EXPECT_TRUE(scan.cells.empty());
  EXPECT_EQ(interp::locate_tet(scan, far, {0.1, 0.1, 0.1}), std::optional<std::size_t>(0));

  const TetMesh empty = TetMesh::build({}, {});
  EXPECT_FALSE(interp::locate_tet(TetLocator::create(empty), empty, {0.0, 0.0, 0.0}));
}

TEST(Interp, PointInTetTolerances) {
  const TetMesh m = TetMesh::build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2, 3}});
  struct Case {
    V3 p;
    bool inside;
  };
  for (const Case& c : {Case{{0.25, 0.25, 0.25}, true}, Case{{0.5, 0.5, -5e-9}, true}, Case{{0.5, 0.5, -1e-7}, false},
                        Case{{0.5, 0.5, 0.000000005}, true}, Case{{0.34, 0.34, 0.3200000099}, true},
                        Case{{0.34, 0.34, 0.3200001}, false}, Case{{1.0, 0.0, 0.0}, true}})
    EXPECT_EQ(interp::point_in_tet(m, 0, c.p), c.inside) << c.p[0] << " " << c.p[1] << " " << c.p[2];
  const TetMesh flat = TetMesh::build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2, 3}});
  EXPECT_FALSE(interp::point_in_tet(flat, 0, {0.25, 0.25, 0.0}));
}

TEST(Interp, AbcPhasorIdentities) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<C> f(7);  // two nodes and a leftover value
  for (C& x : f) x = {u(rng), u(rng)};
  const std::vector<float> abc = abc_phasor(f);
  ASSERT_EQ(abc.size(), 6u);
  for (std::size_t n = 0; n < 2; ++n) {
    for (const double phi : {0.0, 0.7, 2.1, -1.3}) {
      double want = 0.0;
      for (std::size_t k = 0; k < 3; ++k) {
        const double re = (f[3 * n + k] * std::exp(C(0.0, phi))).real();
        want += re * re;
      }
      const double c = std::cos(phi), s = std::sin(phi);
      const double got = abc[3 * n] * c * c - 2.0 * abc[3 * n + 2] * c * s + abc[3 * n + 1] * s * s;
      EXPECT_NEAR(got, want, 1e-5 * (1.0 + want));
    }
  }
  // Swapping real and imaginary parts swaps A and B and keeps C.
  std::vector<C> swapped(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) swapped[i] = {f[i].imag(), f[i].real()};
  const std::vector<float> s = abc_phasor(swapped);
  for (std::size_t n = 0; n < 2; ++n) {
    EXPECT_EQ(s[3 * n], abc[3 * n + 1]);
    EXPECT_EQ(s[3 * n + 1], abc[3 * n]);
    EXPECT_EQ(s[3 * n + 2], abc[3 * n + 2]);
  }
  EXPECT_TRUE(abc_phasor(std::vector<C>(2, C(1.0, 1.0))).empty());
  // Beyond float's range: infinite, not undefined.
  const std::vector<float> big = abc_phasor(std::vector<C>(3, C(1e30, -1e30)));
  EXPECT_TRUE(std::isinf(big[0]) && std::isinf(big[1]) && std::isinf(big[2]) && big[2] < 0);
}

// The degree-4 rule integrates polynomials up to degree 4 exactly over the face z = 0.
TEST(Sparam, IntegrateTrianglesIsExactToDegreeFour) {
  const TetMesh mesh = test_meshes::kuhn_cube(3, 0.0, 2, 2.0);
  std::vector<Index> bottom;
  for (std::size_t f = 0; f < mesh.tris.size(); ++f) {
    bool on = true;
    for (const Index v : mesh.tris[f]) on = on && mesh.nodes[v][2] == 0.0;
    if (on) bottom.push_back(f);
  }
  ASSERT_EQ(bottom.size(), 18u);
  // Over [0, 2]^2: x^2 y -> 8/3 * 2, x^4 -> 32/5 * 2, y^3 x -> 4 * 2.
  const C got = sparam::integrate_triangles(mesh, bottom, [](const Vec3& p) {
    return C(p[0] * p[0] * p[1] + p[0] * p[0] * p[0] * p[0], p[1] * p[1] * p[1] * p[0]);
  });
  EXPECT_NEAR(got.real(), 16.0 / 3.0 + 64.0 / 5.0, 1e-12);
  EXPECT_NEAR(got.imag(), 8.0, 1e-12);
  EXPECT_EQ(sparam::integrate_triangles(mesh, {}, [](const Vec3&) { return 1.0; }), C{});
}
