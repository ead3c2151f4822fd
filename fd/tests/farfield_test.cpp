// Far field: the radiation integral and pattern measures fed with one z-directed
// current element (a Hertzian dipole: D = 1.5), its images in PEC and PMC planes,
// and the cases in which a solution gives no pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>

#include "core/constants.hpp"
#include "fd/farfield.hpp"
#include "fd/tests/support/meshes.hpp"
#include "fd/tests/support/problem.hpp"
#include "fd/tests/support/projection.hpp"

using namespace quellon;
using namespace quellon::fd;
using namespace quellon::fd::test_problems;

namespace {

using C = std::complex<double>;

const double kK0 = 2.0 * std::numbers::pi * 10e9 / 299792458.0;

SurfaceSource element(const CVec3& j, const Vec3& r = {}) {
  SurfaceSource s;
  s.j = j;
  s.r = r;
  s.w = 1.0;
  return s;
}

double at(const std::vector<double>& m, const RadiationPattern& p, std::size_t phi, std::size_t theta) {
  return m.at(phi * p.n_theta + theta);
}

TEST(FarField, CurrentElementHasTheDipolePattern) {
  const std::vector<SurfaceSource> sources{element({0.0, 0.0, 1.0})};
  const RadiationPattern p = farfield::radiate(sources, std::nullopt, kK0, PortPower{}, 91, 72);
  ASSERT_EQ(p.theta_rad.size(), 91u);
  ASSERT_EQ(p.phi_rad.size(), 72u);
  ASSERT_EQ(p.directivity_dbi.size(), 91u * 72u);
  EXPECT_EQ(p.theta_rad.front(), 0.0);
  EXPECT_DOUBLE_EQ(p.theta_rad.back(), std::numbers::pi);
  EXPECT_DOUBLE_EQ(p.phi_rad[1], 5.0 * std::numbers::pi / 180.0);
  EXPECT_NEAR(p.peak_directivity_dbi, 10.0 * std::log10(1.5), 0.01);
  EXPECT_NEAR(p.peak_directivity_dbi, 1.761, 0.01);
  EXPECT_EQ(p.peak_gain_dbi, p.peak_directivity_dbi);
  // Power of a unit current moment: eta0 k0^2 / (12 pi).
  EXPECT_NEAR(p.radiated_power / (376.73031366857 * kK0 * kK0 / (12.0 * std::numbers::pi)), 1.0, 1e-3);
  for (std::size_t j = 0; j < p.n_phi; ++j) {
    // The equator holds the peak; linear polarisation everywhere, and half the power in
    // each circular sense.
    EXPECT_NEAR(at(p.directivity_dbi, p, j, 45), p.peak_directivity_dbi, 1e-9);
    EXPECT_NEAR(at(p.lcp_dbi, p, j, 45), p.peak_directivity_dbi - 3.0103, 1e-3);
    EXPECT_NEAR(at(p.rcp_dbi, p, j, 45), p.peak_directivity_dbi - 3.0103, 1e-3);
    for (std::size_t i = 0; i < p.n_theta; ++i) EXPECT_EQ(at(p.axial_ratio_db, p, j, i), 99.0);
    // No radiation along the axis.
    EXPECT_EQ(at(p.directivity_dbi, p, j, 0), -100.0);
  }
  const double e_phi_max = std::abs(*std::max_element(p.e_phi.begin(), p.e_phi.end(), [](C a, C b) {
    return std::abs(a) < std::abs(b);
  }));
  EXPECT_LT(e_phi_max, 1e-12 * std::abs(p.e_theta[45]));
}

TEST(FarField, AcceptedPowerLowersTheGain) {
  // Without a known incident power only the mismatch counts.
  const std::vector<SurfaceSource> sources{element({0.0, 0.0, 1.0})};
  const RadiationPattern half = farfield::radiate(sources, std::nullopt, kK0, PortPower{0.0, 0.5}, 91, 8);
  EXPECT_NEAR(half.peak_gain_dbi, half.peak_directivity_dbi - 3.0103, 1e-4);
  EXPECT_EQ(half.radiation_efficiency, 1.0);
  const RadiationPattern none = farfield::radiate(sources, std::nullopt, kK0, PortPower{0.0, 0.0}, 91, 8);
  EXPECT_NEAR(none.peak_gain_dbi, none.peak_directivity_dbi - 100.0, 1e-12);
}

struct BudgetCase {
  const char* name;
  double incident;  // in units of the element's radiated power
  double accepted;
  double efficiency;
};

TEST(FarField, RealisedGainCountsWhatTheModelDissipates) {
  // A unit current element radiates eta0 k0^2 / (12 pi); whatever the port accepted
  // beyond that was dissipated, and the realised gain is 4 pi U / P_incident.
  const std::vector<SurfaceSource> sources{element({0.0, 0.0, 1.0})};
  const double p_rad = 376.73031366857 * kK0 * kK0 / (12.0 * std::numbers::pi);
  const BudgetCase cases[] = {
      {"lossless, matched", 1.0, 1.0, 1.0},
      {"half dissipated", 2.0, 1.0, 0.5},
      {"half reflected, half of the rest dissipated", 4.0, 0.5, 0.5},
      // Not from a solved mesh (its power never exceeds what it accepts): no clamp hides it.
      {"more radiated than accepted", 0.5, 1.0, 2.0},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RadiationPattern p =
        farfield::radiate(sources, std::nullopt, kK0, PortPower{c.incident * p_rad, c.accepted}, 91, 8);
    EXPECT_NEAR(p.radiation_efficiency, c.efficiency, 2e-3);
    EXPECT_NEAR(p.peak_gain_dbi - p.peak_directivity_dbi, 10.0 * std::log10(c.accepted * c.efficiency), 1e-2);
    for (const std::size_t i : {std::size_t{20}, std::size_t{45}}) {
      const double u = (std::norm(p.e_theta.at(i)) + std::norm(p.e_phi.at(i))) / (2.0 * 376.73031366857);
      EXPECT_NEAR(at(p.gain_dbi, p, 0, i), 10.0 * std::log10(4.0 * std::numbers::pi * u / (c.incident * p_rad)), 1e-6);
    }
  }
}

TEST(FarField, MeasuredPowerSetsTheGainBesideTheSourcesOwnField) {
  // The power measured on the mesh replaces the sources' own as the radiated power and
  // in the realised gain; the field stays the sources' own (linear in the drive, so that
  // the patterns of several drives add), and the directivity and the polarisation keep
  // its shape.
  const std::vector<SurfaceSource> sources{element({0.0, 0.0, 1.0}), element({C(0.0, 0.3), 0.0, 0.0}, {0.01, 0.0, 0.0})};
  const RadiationPattern own = farfield::radiate(sources, std::nullopt, kK0, PortPower{}, 91, 24);
  const double incident = 2.0 * own.radiated_power;
  for (const double fraction : {0.9, 0.5, 0.0}) {
    SCOPED_TRACE(fraction);
    const double measured = fraction * own.radiated_power;
    const RadiationPattern p =
        farfield::radiate(sources, std::nullopt, kK0, PortPower{incident, 0.8}, 91, 24, measured);
    EXPECT_EQ(p.radiated_power, measured);
    EXPECT_NEAR(p.radiation_efficiency, measured / (0.8 * incident), 1e-12);
    double sphere = 0.0;
    const double cell = (std::numbers::pi / 90.0) * (2.0 * std::numbers::pi / 24.0);
    for (std::size_t c = 0; c < p.e_theta.size(); ++c) {
      const double u = (std::norm(p.e_theta[c]) + std::norm(p.e_phi[c])) / (2.0 * 376.73031366857);
      sphere += u * std::sin(p.theta_rad[c % p.n_theta]) * cell;
      EXPECT_NEAR(p.directivity_dbi[c], own.directivity_dbi[c], 1e-9);
      EXPECT_NEAR(p.axial_ratio_db[c], own.axial_ratio_db[c], 1e-9);
      EXPECT_NEAR(p.lcp_dbi[c], own.lcp_dbi[c], 1e-9);
      EXPECT_EQ(p.e_theta[c], own.e_theta[c]);
      EXPECT_EQ(p.e_phi[c], own.e_phi[c]);
      if (p.directivity_dbi[c] == -100.0) continue;
      if (fraction > 0.0)
        EXPECT_NEAR(p.gain_dbi[c],
                    10.0 * std::log10(4.0 * std::numbers::pi * u * (measured / own.radiated_power) / incident), 1e-6);
      else
        EXPECT_NEAR(p.gain_dbi[c], p.directivity_dbi[c] - 100.0, 1e-9);
    }
    // The sources' power comes from its own rule, not the grid's: the two agree to 1e-5.
    EXPECT_NEAR(sphere, own.radiated_power, 1e-4 * own.radiated_power);
    EXPECT_EQ(p.peak_directivity_dbi, own.peak_directivity_dbi);
    if (fraction > 0.0)
      EXPECT_NEAR(p.peak_gain_dbi, p.peak_directivity_dbi + 10.0 * std::log10(measured / incident), 1e-9);
    else
      EXPECT_NEAR(p.peak_gain_dbi, p.peak_directivity_dbi - 100.0, 1e-9);
  }
}

struct ImageCase {
  const char* name;
  CVec3 j;
  PlaneKind kind;
  double peak_dbi;  // -100: the image cancels the source
};

TEST(FarField, ImagesInGroundPlanes) {
  const ImageCase cases[] = {
      {"vertical over PEC", {0.0, 0.0, 1.0}, PlaneKind::Pec, 10.0 * std::log10(3.0)},
      {"horizontal over PMC", {1.0, 0.0, 0.0}, PlaneKind::Pmc, 10.0 * std::log10(3.0)},
      {"horizontal over PEC", {1.0, 0.0, 0.0}, PlaneKind::Pec, -100.0},
      {"vertical over PMC", {0.0, 0.0, 1.0}, PlaneKind::Pmc, -100.0},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SurfaceSource> sources{element(c.j)};
    const GroundPlane plane{{0.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, c.kind};
    farfield::append_images(sources, plane, 1e-3);
    ASSERT_EQ(sources.size(), 2u);
    // The default 2 degree grid: its equator row, where the field drops to zero, would
    // count a whole cell (0.11 dB on the vertical element); the power is the half sphere's.
    const RadiationPattern p = farfield::radiate(sources, plane, kK0, PortPower{}, 91, 8);
    EXPECT_NEAR(p.peak_directivity_dbi, c.peak_dbi, 0.002);
    for (std::size_t j = 0; j < p.n_phi; ++j)
      for (std::size_t i = 46; i < p.n_theta; ++i) {  // below the plane
        ASSERT_EQ(at(p.directivity_dbi, p, j, i), -100.0);
        ASSERT_EQ(at(p.gain_dbi, p, j, i), -100.0);
        ASSERT_EQ(at(p.axial_ratio_db, p, j, i), 99.0);
        ASSERT_EQ(p.e_theta.at(j * p.n_theta + i), C{});
      }
  }
  EXPECT_NEAR(10.0 * std::log10(3.0), 4.771, 1e-3);
  // A plane across x: the element normal to it has the same pattern about x.
  std::vector<SurfaceSource> sources{element({1.0, 0.0, 0.0})};
  const GroundPlane across_x{{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, PlaneKind::Pec};
  farfield::append_images(sources, across_x, 1e-3);
  const RadiationPattern p = farfield::radiate(sources, across_x, kK0, PortPower{}, 91, 8);
  EXPECT_NEAR(p.peak_directivity_dbi, 10.0 * std::log10(3.0), 0.002);
}

TEST(FarField, ImagePositionsMirrorInThePlane) {
  std::vector<SurfaceSource> sources{element({1.0, 2.0, 3.0}, {0.004, 0.0, 0.003})};
  sources[0].m = {C(0.0, 1.0), 0.0, 2.0};
  farfield::append_images(sources, GroundPlane{{0.0, 0.0, 1.0}, {0.0, 0.0, 1.0}, PlaneKind::Pec}, 1e-3);
  const SurfaceSource& img = sources[1];
  EXPECT_NEAR(img.r[0], 0.004, 1e-15);
  EXPECT_NEAR(img.r[2], -0.001, 1e-15);  // mirrored in z = 1 mm
  EXPECT_EQ(img.j[0], C(-1.0));          // PEC: tangential J flips, normal J stays
  EXPECT_EQ(img.j[2], C(3.0));
  EXPECT_EQ(img.m[0], C(0.0, 1.0));      // tangential M stays, normal M flips
  EXPECT_EQ(img.m[2], C(-2.0));
}

// A problem on a small cube and a result with one random solution.
struct Solved {
  ProblemFD problem;
  SweepResult result;
};

// A 1 cm cube with a made-up solution; tag 7 holds its outer faces, or those of them
// that `in_tag` takes.
Solved solved_cube(Model model, const std::function<bool(const TetMesh&, Index)>& in_tag = {}) {
  TetMesh mesh = test_meshes::kuhn_cube(2, 0.1, 5, 0.01);
  auto& group = mesh.face_tags[7];
  for (Index f = 0; f < mesh.tris.size(); ++f)
    if (mesh.tri_tets[f][1] == NONE && (!in_tag || in_tag(mesh, f))) group.push_back(f);
  auto built = build_problem(std::move(mesh), std::move(model), settings_at({10e9}));
  EXPECT_TRUE(built.problem.ok());
  SweepResult r;
  r.frequencies = {10e9};
  r.n_driven = 1;
  std::vector<C> u(built.problem->dofs.n_dofs);
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = C(std::sin(1.0 + i), std::cos(3.0 * i));
  r.solutions = {{u}};
  return {std::move(*built.problem), std::move(r)};
}

TEST(FarField, SolutionsWithoutAPattern) {
  Solved plain = solved_cube(Model{});
  // Neither a far-field tag nor an absorbing face.
  auto none = farfield::compute(plain.problem, plain.result, 0, 0, 91, 72);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->pattern.has_value());
  EXPECT_EQ(none->why_none,
            "compute_farfield: the model has neither a far-field surface (Geometry.add_far_field) nor absorbing faces "
            "(Geometry.add_abc) to integrate over");

  Model abc;
  abc.faces.push_back(FaceSpec{FaceSpec::Abc{7}});
  Solved open = solved_cube(abc);
  for (const auto& [f, p] : {std::pair<std::size_t, std::size_t>{1, 0}, {0, 1}}) {
    auto out = farfield::compute(open.problem, open.result, f, p, 91, 72);
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out->pattern.has_value());
    EXPECT_EQ(out->why_none, fmt::format("compute_farfield: the result holds no solution at freq_idx {} and port_idx "
                                         "{}: it has 1 frequency and 1 driven port",
                                         f, p));
  }
  auto pattern = farfield::compute(open.problem, open.result, 0, 0, 19, 8);
  ASSERT_TRUE(pattern.ok());
  ASSERT_TRUE(pattern->pattern.has_value());
  EXPECT_EQ(pattern->pattern->directivity_dbi.size(), 19u * 8u);

  Model tagged;
  tagged.far_field_tag = 99;  // no faces under it
  Solved empty = solved_cube(tagged);
  auto out = farfield::compute(empty.problem, empty.result, 0, 0, 91, 72);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->pattern.has_value());
  EXPECT_EQ(out->why_none, "compute_farfield: the far-field surface on tag 99 (Geometry.add_far_field) has no faces "
                           "in the mesh to integrate over");
}

TEST(FarField, RefusesBadGridsAndForeignSolutions) {
  Model abc;
  abc.faces.push_back(FaceSpec{FaceSpec::Abc{7}});
  Solved s = solved_cube(abc);
  for (const auto& [nt, np] : {std::pair<std::size_t, std::size_t>{1, 72}, {0, 72}, {91, 0}}) {
    auto out = farfield::compute(s.problem, s.result, 0, 0, nt, np);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, ErrorKind::Value);
    EXPECT_EQ(out.error().message, "compute_farfield: need n_theta >= 2 and n_phi >= 1, got n_theta=" +
                                       std::to_string(nt) + ", n_phi=" + std::to_string(np));
  }
  s.result.solutions[0][0].pop_back();
  auto foreign = farfield::compute(s.problem, s.result, 0, 0, 91, 72);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().kind, ErrorKind::Value);
}

// Without a named surface: which outer faces absorb decides the surface. Walls of the
// cube are named by the axis and the side they lie on; the absorbing ones get tag 7.
struct DefaultSurfaceCase {
  const char* name;
  std::vector<std::pair<int, int>> absorbing;  // (axis, side 0 or 1)
  bool refused;
  bool plane;  // a ground plane in z = 0: no field below it
};

TEST(FarField, AbsorbingFacesClosedByAFlatWall) {
  const DefaultSurfaceCase cases[] = {
      {"every wall absorbs", {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}, false, false},
      {"the floor closes the rest", {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 1}}, false, true},
      {"floor and one side wall do not", {{0, 1}, {1, 0}, {1, 1}, {2, 1}}, true, false},
      {"a lid alone is not closed by its side walls", {{2, 1}}, true, false},
  };
  for (const DefaultSurfaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double side = 0.01;
    Model model;
    model.faces.push_back(FaceSpec{FaceSpec::Abc{7}});
    Solved s = solved_cube(std::move(model), [&](const TetMesh& mesh, Index f) {
      for (const auto& [axis, end] : c.absorbing) {
        bool on = true;
        for (const Index v : mesh.tris[f]) on = on && std::abs(mesh.nodes[v][axis] - end * side) < 1e-12;
        if (on) return true;
      }
      return false;
    });
    auto out = farfield::compute(s.problem, s.result, 0, 0, 19, 8);
    if (c.refused) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().kind, ErrorKind::Value);
      EXPECT_NE(out.error().message.find("Geometry.add_far_field"), std::string::npos) << out.error().message;
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_TRUE(out->pattern.has_value());
    const RadiationPattern& p = *out->pattern;
    double below = 0.0;
    for (std::size_t j = 0; j < p.n_phi; ++j)
      for (std::size_t i = p.n_theta / 2 + 1; i < p.n_theta; ++i)
        below = std::max(below, std::abs(p.e_phi[j * p.n_theta + i]));
    if (c.plane)
      EXPECT_EQ(below, 0.0);
    else
      EXPECT_GT(below, 0.0);
  }
}

struct SurfaceCase {
  const char* name;
  bool absorbing;       // the outer faces carry the absorbing condition
  bool plane;           // the faces in z = side / 2 (else the outer faces)
  double reference_z;   // the point the normals point away from: (side/2, side/2, z)
  double expected;      // W
};

TEST(FarField, SurfacePowerOfAKnownField) {
  // E = (a + j beta z) x in a medium of ur = 2 on an unjittered cube (metres, not
  // normalised): the order-2 space holds it exactly. Through the plane z = side/2 the
  // Poynting flux with H = curl E / (-j omega mu) is -a beta side^2 / (2 omega mu);
  // an absorbing wall takes |n x E|^2 / (2 eta0) out, zero on the walls x = const.
  const double side = 0.1, a = 2.0, beta = -30.0, f = 1e9;
  const double omega = 2.0 * std::numbers::pi * f, mu = 2.0 * constants::MU0, eta0 = 376.73031366857;
  const double flux = -a * beta * side * side / (2.0 * omega * mu);
  const double walls_y = 2.0 * side * (a * a * side + beta * beta * side * side * side / 3.0);
  const double walls_z = a * a * side * side + (a * a + beta * beta * side * side) * side * side;
  const double absorbed = (walls_y + walls_z) / (2.0 * eta0);
  const SurfaceCase cases[] = {
      {"absorbing outer faces", true, false, side / 2, absorbed},
      {"conducting outer faces", false, false, side / 2, 0.0},
      {"inner plane, normal up", true, true, 0.0, flux},
      {"inner plane, normal down", true, true, side, -flux},
  };
  for (const SurfaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TetMesh mesh = test_meshes::kuhn_cube(2, 0.0, 3, side);
    std::vector<Index> all(mesh.tets.size());
    for (std::size_t t = 0; t < all.size(); ++t) all[t] = t;
    mesh.volume_tags[5] = all;
    auto& outer = mesh.face_tags[7];
    for (Index face = 0; face < mesh.tris.size(); ++face)
      if (mesh.tri_tets[face][1] == NONE) outer.push_back(face);
    Model model;
    MaterialSpec material;
    material.volume_tag = 5;
    material.er = 1.0;
    material.ur = 2.0;
    model.materials.push_back(material);
    if (c.absorbing) model.faces.push_back(FaceSpec{FaceSpec::Abc{7}});
    auto built = build_problem(std::move(mesh), std::move(model), settings_at({f}), false);
    ASSERT_TRUE(built.problem.ok()) << built.problem.error().message;
    const ProblemFD& pb = *built.problem;
    ASSERT_EQ(pb.l0(), 1.0);
    const std::vector<C> u = test_projection::project(pb.mesh, pb.dofs, [&](const Vec3& x) {
      return CVec3{C(a, beta * x[2]), 0.0, 0.0};
    });
    std::vector<Index> surface;
    for (Index face = 0; face < pb.mesh.tris.size(); ++face) {
      bool mid = true;
      for (const Index v : pb.mesh.tris[face]) mid = mid && std::abs(pb.mesh.nodes[v][2] - side / 2) < 1e-12;
      if (c.plane ? mid : pb.mesh.tri_tets[face][1] == NONE) surface.push_back(face);
    }
    ASSERT_EQ(surface.size(), c.plane ? 8u : 48u);
    const double got = farfield::surface_power(pb, u, surface, {side / 2, side / 2, c.reference_z}, omega);
    EXPECT_NEAR(got, c.expected, 1e-9 * std::abs(absorbed));
  }
}

}  // namespace
