#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "td/td.hpp"
#include "td/tests/fixtures.hpp"
#include "td/tests/model_fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
using quellon::td::testing::internal_message;
using quellon::td::testing::tagged_box;

namespace {

constexpr double PI = 3.141592653589793;

void expect_near3(const Vec3& got, const Vec3& want, double tol = 1e-14) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << "component " << k;
}

std::vector<Vec3> rectangle(unsigned axis, double level, double u0, double u1, double v0, double v1) {
  // Corners of an axis-aligned rectangle in the plane x[axis] = level, spanning the two
  // other axes in ascending order.
  const unsigned t0 = axis == 0 ? 1 : 0, t1 = axis == 2 ? 1 : 2;
  std::vector<Vec3> out;
  for (auto [u, v] : {std::pair{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}}) {
    Vec3 p{};
    p[axis] = level, p[t0] = u, p[t1] = v;
    out.push_back(p);
  }
  return out;
}

}  // namespace

TEST(PortFrame, AxesExtentsAndOrigin) {
  struct Case {
    const char* name;
    std::vector<Vec3> nodes;
    Vec3 normal;
    double a, b;
    Vec3 ex, ey, ez, origin;
  };
  const Case cases[] = {
      // Into -z: ex and ey stay on the positive axes (the frequency-domain ports' layout),
      // so the two ends of a guide share their pattern; only ez follows the normal.
      {"2x1 at z=5, normal -z", rectangle(2, 5.0, 0.0, 2.0, 0.0, 1.0), {0, 0, -1}, 2.0, 1.0,
       {1, 0, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 5}},
      {"2x1 at z=5, normal +z", rectangle(2, 5.0, 0.0, 2.0, 0.0, 1.0), {0, 0, 1}, 2.0, 1.0,
       {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 5}},
      // A square keeps the lower transverse axis (y before z) as ex.
      {"square at x=3", rectangle(0, 3.0, 1.0, 2.0, 4.0, 5.0), {1, 0, 0}, 1.0, 1.0,
       {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {3, 1, 4}},
      // The longer extent along y makes y the ex axis.
      {"1x3 at z=0, normal +z", rectangle(2, 0.0, -1.0, 0.0, 0.0, 3.0), {0, 0, 1}, 3.0, 1.0,
       {0, 1, 0}, {1, 0, 0}, {0, 0, 1}, {-1, 0, 0}},
      // A tilted normal with |x| = |y| takes y, the later axis.
      {"tie x/y", rectangle(1, 2.0, 0.0, 4.0, 0.0, 1.0), {0.6, 0.6, 0.5}, 4.0, 1.0,
       {1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PortFrame f = port_frame(c.nodes, c.normal);
    EXPECT_EQ(f.a, c.a);
    EXPECT_EQ(f.b, c.b);
    expect_near3(f.ex, c.ex, 0.0);
    expect_near3(f.ey, c.ey, 0.0);
    expect_near3(f.ez, c.ez, 0.0);
    expect_near3(f.origin, c.origin, 0.0);
  }
  EXPECT_EQ(internal_message([] { (void)port_frame(rectangle(2, 0, 0, 1, 0, 1), {0, NAN, 1}); }),
            "port normal has a NaN component");
}

TEST(PortModes, RectangularTe) {
  const PortFrame f = port_frame(rectangle(2, 5.0, 0.0, 2.0, 0.0, 1.0), {0, 0, 1});
  for (const auto& [u, v] : {std::pair{0.3, 0.2}, {1.0, 0.5}, {1.7, 0.9}}) {
    const Vec3 x{u, v, 5.0};
    // TE(1, 0): e = -sin(pi u / a) ey, h = ez x e.
    const ModeField te10 = *mode_field(RectangularTe{1, 0, f}, x);
    expect_near3(te10.e, {0.0, -std::sin(PI * u / 2.0), 0.0});
    expect_near3(te10.h, {std::sin(PI * u / 2.0), 0.0, 0.0});
    // TE(0, 1): e = sin(pi v / b) ex.
    const ModeField te01 = *mode_field(RectangularTe{0, 1, f}, x);
    expect_near3(te01.e, {std::sin(PI * v), 0.0, 0.0});
    expect_near3(te01.h, {0.0, std::sin(PI * v), 0.0});
    // TE(2, 1): m/a = n/b = 1, both terms at full weight.
    const ModeField te21 = *mode_field(RectangularTe{2, 1, f}, x);
    expect_near3(te21.e, {std::cos(PI * u) * std::sin(PI * v), -std::sin(PI * u) * std::cos(PI * v), 0.0});
  }
  // A face looking into -z carries the same pattern (v from ymin up); only the companion
  // follows the inward normal.
  const PortFrame down = port_frame(rectangle(2, 5.0, 0.0, 2.0, 0.0, 1.0), {0, 0, -1});
  for (const auto& [m, n] : {std::pair{1u, 0u}, {0u, 1u}, {2u, 1u}}) {
    const Vec3 x{0.5, 0.3, 5.0};
    const ModeField up_field = *mode_field(RectangularTe{m, n, f}, x);
    const ModeField down_field = *mode_field(RectangularTe{m, n, down}, x);
    expect_near3(down_field.e, up_field.e);
    expect_near3(down_field.h, {-up_field.h[0], -up_field.h[1], -up_field.h[2]});
  }
}

TEST(PortModes, WaveImpedance) {
  // TE10 of a guide 2 wide: kc = pi / 2; Z = k mu / beta above the cut-off, inductive
  // below it, capped at the cut-off; in a filling of eps = 4, beta at k / 2 is beta at k in
  // air, and Z = omega mu / beta halves.
  const PortFrame f = port_frame(rectangle(2, 0.0, 0.0, 2.0, 0.0, 1.0), {0, 0, 1});
  const ModeDispersion te = mode_dispersion(RectangularTe{1, 0, f}, 1.0, 1.0);
  EXPECT_EQ(te.kind, ModeDispersion::Kind::Te);
  EXPECT_NEAR(te.kc, PI / 2, 1e-15);
  const double k = 2.0;
  const double beta = std::sqrt(k * k - PI * PI / 4);
  EXPECT_NEAR(std::abs(wave_impedance(te, k) - std::complex<double>(k / beta, 0.0)), 0.0, 1e-14);
  const std::complex<double> below = wave_impedance(te, 1.0);
  EXPECT_NEAR(below.real(), 0.0, 1e-15);
  EXPECT_NEAR(below.imag(), 1.0 / std::sqrt(PI * PI / 4 - 1.0), 1e-14);
  EXPECT_EQ(wave_impedance(te, PI / 2), std::complex<double>(1e3, 0.0));
  EXPECT_NEAR(default_match_wavenumber(te), 0.75 * PI, 1e-15);
  EXPECT_NEAR(matched_admittance(te, k), beta / k, 1e-15);
  // Near or below the cut-off the default takes over: at 1.5 kc, Y = sqrt(1 - 1/2.25).
  EXPECT_NEAR(matched_admittance(te, 1.6), std::sqrt(1.0 - 1.0 / 2.25), 1e-15);
  EXPECT_NEAR(matched_admittance(te, 0.0), std::sqrt(1.0 - 1.0 / 2.25), 1e-15);
  const ModeDispersion filled = mode_dispersion(RectangularTe{1, 0, f}, 4.0, 1.0);
  EXPECT_NEAR(std::abs(wave_impedance(filled, k / 2.0) - 0.5 * wave_impedance(te, k)), 0.0, 1e-14);
  // TEM-like modes: the medium's admittance at every frequency.
  const ModeDispersion coax = mode_dispersion(CoaxTem{{0, 0, 0}, {0, 0, 1}, 0.5, 1.0}, 2.25, 1.0);
  EXPECT_EQ(coax.kind, ModeDispersion::Kind::Fixed);
  EXPECT_EQ(matched_admittance(coax, 0.1), 1.5);
  EXPECT_EQ(wave_impedance(coax, 7.0), std::complex<double>(1.0 / 1.5, 0.0));
  EXPECT_EQ(mode_dispersion(FloquetTm{f, 0.3, 0.2}, 1.0, 1.0).kind, ModeDispersion::Kind::Fixed);
}

TEST(PortModes, CoaxFloquetAndAbsorbing) {
  const CoaxTem coax{{1.0, 1.0, 0.0}, {0.0, 0.0, 1.0}, 0.5, 2.0};
  const ModeField at2 = *mode_field(coax, {3.0, 1.0, 7.0});
  expect_near3(at2.e, {0.25, 0.0, 0.0});  // r_inner / r, radial
  expect_near3(at2.h, {0.0, 0.25, 0.0});
  const ModeField inner = *mode_field(coax, {1.0, 1.5, -2.0});
  expect_near3(inner.e, {0.0, 1.0, 0.0});
  const ModeField axis = *mode_field(coax, {1.0, 1.0 + 1e-13, 4.0});
  expect_near3(axis.e, {0.0, 0.0, 0.0}, 0.0);
  expect_near3(axis.h, {0.0, 0.0, 0.0}, 0.0);

  const PortFrame f = port_frame(rectangle(2, 0.0, 0.0, 2.0, 0.0, 1.0), {0, 0, 1});
  const Vec3 anywhere{0.4, 0.1, 0.0};
  expect_near3(mode_field(FloquetTe{f, 0.0, 0.0}, anywhere)->e, {0, 1, 0});
  expect_near3(mode_field(FloquetTe{f, 0.0, PI / 2}, anywhere)->e, {-1, 0, 0});
  expect_near3(mode_field(FloquetTm{f, 0.0, 0.0}, anywhere)->e, {1, 0, 0});
  const ModeField tm = *mode_field(FloquetTm{f, PI / 6, PI / 2}, anywhere);
  expect_near3(tm.e, {0.0, std::cos(PI / 6), -0.5});
  expect_near3(tm.h, {-std::cos(PI / 6), 0.0, 0.0});
  EXPECT_FALSE(mode_field(Absorbing{}, anywhere));
  EXPECT_FALSE(has_mode_field(Absorbing{}));
  EXPECT_TRUE(has_mode_field(FloquetTe{f, 0.0, 0.0}));
}

TEST(PortFace, GatheredFromTheTagGroup) {
  const TetMesh mesh = tagged_box({1, 1, 1}, {2.0, 1.0, 3.0});
  const auto face = gather_port_face(mesh, td::testing::ZMAX);
  ASSERT_TRUE(face);
  EXPECT_EQ(face->triangles, mesh.face_tags.at(td::testing::ZMAX));
  expect_near3(face->normal, {0.0, 0.0, -1.0});  // into the box
  // Distinct vertices in first-seen order of the (ascending) triangle vertices.
  std::vector<Vec3> expected;
  std::vector<Index> seen;
  for (const Index t : face->triangles)
    for (const Index v : mesh.tris[t])
      if (std::find(seen.begin(), seen.end(), v) == seen.end()) {
        seen.push_back(v);
        expected.push_back(mesh.nodes[v]);
      }
  EXPECT_EQ(face->nodes, expected);
  EXPECT_EQ(face->nodes.size(), 4u);
  EXPECT_FALSE(gather_port_face(mesh, 99));
  TetMesh empty_group = mesh;
  empty_group.face_tags[7] = {};
  EXPECT_FALSE(gather_port_face(empty_group, 7));
}
