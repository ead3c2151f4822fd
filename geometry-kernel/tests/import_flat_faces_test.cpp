// Flat faces of imported soups whose coordinates carry a writer's round-off: the
// round-off estimate, planes fitted within it and corners moved onto them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "geometry-kernel/geom/import/flat_faces.hpp"
#include "geometry-kernel/geom/import/soup.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"
#include "geometry-kernel/model/mesh_solid.hpp"
#include "geometry-kernel/tests/import_test_support.hpp"

using namespace tessark;
using tessark::import::coordinates_roundoff;
using tessark::import::faceted_from_triangles;

namespace {

// How a writer rounds a coordinate.
struct Writer {
  const char* name;
  std::function<double(double)> round;
  double unit;  // its nominal round-off at the largest coordinate (about 1 here)
};

double through_text(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all{
      {"binary float32", [](double x) { return static_cast<double>(static_cast<float>(x)); }, 0x1p-24},
      {"float32 as shortest text",
       [](double x) { return through_text(fmt::format("{}", static_cast<float>(x))); }, 0x1p-24},
      {"%g", [](double x) { return through_text(fmt::format("{:g}", x)); }, 5e-6},
      // Below 1 fixed decimals are as many significant digits, and the estimate cannot
      // tell the two apart.
      {"%.6f", [](double x) { return through_text(fmt::format("{:.6f}", x)); }, 5e-6},
      {"%.8f", [](double x) { return through_text(fmt::format("{:.8f}", x)); }, 5e-8},
      {"%.17g", [](double x) { return through_text(fmt::format("{:.17g}", x)); }, 1e-16},
  };
  return all;
}

Vec3 turned(const Vec3& p) {
  // A turn by 0.4 rad about (1, 2, 3) and a shift, so that no coordinate is short.
  const double c = std::cos(0.4), s = std::sin(0.4);
  const double n = std::sqrt(14.0);
  const Vec3 a{1 / n, 2 / n, 3 / n};
  const Vec3 k = vec3::cross(a, p);
  const double d = vec3::dot(a, p);
  Vec3 out;
  for (int i = 0; i < 3; ++i) out[i] = p[i] * c + k[i] * s + a[i] * d * (1 - c) + 0.1 * (i + 1);
  return out;
}

// A box of sides 1, 0.8 and 0.6 turned off the axes, as 12 outward triangles, shifted
// so that its corner at the unit cube's origin has x = `x0`.
std::vector<Tri> turned_box(const std::function<double(double)>& round, std::optional<double> x0 = std::nullopt) {
  const Vec3 size{1.0, 0.8, 0.6};
  const auto place = [&](const Vec3& p) {
    Vec3 q;
    for (int k = 0; k < 3; ++k) q[k] = (p[k] - 0.5) * size[k];
    return turned(q);
  };
  const double shift = x0 ? *x0 - place({0, 0, 0})[0] : 0.0;
  std::vector<Tri> out = tessark::testing::unit_cube();
  for (Tri& t : out)
    for (Vec3& p : t.v) {
      Vec3 q = place(p);
      q[0] += shift;
      for (int k = 0; k < 3; ++k) p[k] = round(q[k]);
    }
  return out;
}

// The largest distance of a face's triangle corners from its Plane carrier.
double off_planes(const FacetedSolid& s) {
  double worst = 0.0;
  for (std::size_t t = 0; t < s.triangles.size(); ++t) {
    const auto plane = s.carriers[s.triangle_faces[t]].as_plane();
    if (!plane) continue;
    for (const Vec3& p : s.triangles[t].v)
      worst = std::max(worst, std::abs(vec3::dot(plane->normal, vec3::sub(p, plane->origin))));
  }
  return worst;
}

std::string model_closedness(const FacetedSolid& s) { return closedness_error(s.triangles).value_or(""); }

std::size_t planes_of(const FacetedSolid& s) {
  std::size_t n = 0;
  for (const Carrier& c : s.carriers) n += c.kind() == CarrierKind::Plane;
  return n;
}

TEST(ImportFlatFaces, RoundoffCoversEachWriterAndStaysNearItsUnit) {
  std::vector<Vec3> exact;
  for (const Tri& t : turned_box([](double x) { return x; }))
    for (const Vec3& p : t.v) exact.push_back(p);
  double largest = 0.0;
  for (const Vec3& p : exact)
    for (double x : p) largest = std::max(largest, std::abs(x));
  for (const Writer& w : writers()) {
    std::vector<Vec3> written = exact;
    double error = 0.0;
    for (Vec3& p : written)
      for (double& x : p) {
        const double y = w.round(x);
        error = std::max(error, std::abs(y - x));
        x = y;
      }
    const double r = coordinates_roundoff(written);
    EXPECT_GE(r, error) << w.name;                     // covers what the writer did
    EXPECT_LE(r, 10 * w.unit * largest) << w.name;  // and not much more
  }
  EXPECT_EQ(coordinates_roundoff(std::vector<Vec3>{{0, 0, 0}, {-0.0, 0, 0}}), 0.0);
}

TEST(ImportFlatFaces, TurnedBoxGivesSixExactPlanesInEveryPrecision) {
  const double exact_volume = 1.0 * 0.8 * 0.6;
  for (const Writer& w : writers()) {
    const std::vector<Tri> read = turned_box(w.round);
    const FacetedSolid s = faceted_from_triangles(read, 40.0);
    ASSERT_EQ(s.carriers.size(), 6u) << w.name;
    EXPECT_EQ(planes_of(s), 6u) << w.name;
    EXPECT_LE(off_planes(s), 1e-12) << w.name;
    for (std::size_t t = 0; t < s.triangles.size(); ++t) {  // planes face out, as the triangles do
      const Tri& out = s.triangles[t];
      const Vec3 n = vec3::cross(vec3::sub(out.v[1], out.v[0]), vec3::sub(out.v[2], out.v[0]));
      EXPECT_GT(vec3::dot(n, s.carriers[s.triangle_faces[t]].as_plane()->normal), 0.0) << w.name;
    }
    // Corners moved by no more than the round-off, together, and the solid stays closed.
    EXPECT_EQ(model_closedness(s), "") << w.name;
    ASSERT_EQ(s.triangles.size(), read.size());
    double moved = 0.0;
    for (std::size_t t = 0; t < read.size(); ++t)
      for (int i = 0; i < 3; ++i) moved = std::max(moved, vec3::norm(vec3::sub(s.triangles[t].v[i], read[t].v[i])));
    EXPECT_LE(moved, 100 * w.unit) << w.name;
    EXPECT_NEAR(prim::signed_volume(s.triangles), exact_volume, 100 * w.unit) << w.name;
    // Read again, turned inside out as the import does with such a file, the faces are
    // flat as they stand and nothing moves further.
    const FacetedSolid again = faceted_from_triangles(tessark::testing::reversed_triangles(s.triangles), 40.0);
    EXPECT_EQ(planes_of(again), 6u) << w.name;
    double further = 0.0;
    for (std::size_t t = 0; t < again.triangles.size(); ++t)
      for (int i = 0; i < 3; ++i)
        further = std::max(further, vec3::norm(vec3::sub(again.triangles[t].v[i], s.triangles[t].v[i == 0 ? 0 : 3 - i])));
    EXPECT_LE(further, 1e-15) << w.name;
  }
}

TEST(ImportFlatFaces, CurvedPatchesStayCurved) {
  // A faceted cylinder in float32: the caps are flat, the side (facets 15 degrees apart)
  // is not, at any round-off.
  const int m = 24;
  std::vector<Tri> tris;
  auto rim = [&](int i, double z) {
    const double t = 2 * std::numbers::pi * (i % m) / m;
    return turned({0.3 * std::cos(t), 0.3 * std::sin(t), z});
  };
  auto f32 = [](Vec3 p) {
    for (double& x : p) x = static_cast<float>(x);
    return p;
  };
  for (int i = 0; i < m; ++i) {
    tris.push_back(Tri{{f32(turned({0, 0, 0})), f32(rim(i + 1, 0)), f32(rim(i, 0))}});
    tris.push_back(Tri{{f32(turned({0, 0, 0.5})), f32(rim(i, 0.5)), f32(rim(i + 1, 0.5))}});
    tris.push_back(Tri{{f32(rim(i, 0)), f32(rim(i + 1, 0)), f32(rim(i + 1, 0.5))}});
    tris.push_back(Tri{{f32(rim(i, 0)), f32(rim(i + 1, 0.5)), f32(rim(i, 0.5))}});
  }
  const FacetedSolid s = faceted_from_triangles(tris, 40.0);
  ASSERT_EQ(s.carriers.size(), 3u);
  EXPECT_EQ(planes_of(s), 2u);
  EXPECT_EQ(s.carriers[2].kind(), CarrierKind::Discrete);
  EXPECT_LE(off_planes(s), 1e-12);
  EXPECT_EQ(model_closedness(s), "");

  // A square of full-precision corners bent by 1e-7 along its diagonal: more than its
  // digits explain, so it stays curved; within 1e-9 it is flat as it stands.
  for (const auto& [lift, kind] : {std::pair{1e-10, CarrierKind::Plane}, std::pair{1e-7, CarrierKind::Discrete}}) {
    const Vec3 a = turned({0, 0, 0}), b = turned({0.7, 0, 0}), c = turned({0.7, 0.7, 0}), d = turned({0, 0.7, 0});
    const Vec3 bent = vec3::add(c, vec3::scale(vec3::cross(vec3::sub(b, a), vec3::sub(d, a)), lift / 0.49));
    const FacetedSolid sheet = faceted_from_triangles({Tri{{a, b, d}}, Tri{{b, bent, d}}}, 40.0);
    ASSERT_EQ(sheet.carriers.size(), 1u) << lift;
    EXPECT_EQ(sheet.carriers[0].kind(), kind) << lift;
    EXPECT_EQ(sheet.triangles[1].v[1], bent) << lift;  // a plane within 1e-9 moves nothing
  }
}

TEST(ImportFlatFaces, CornersOfFourPlanesAndSignedZerosStayConsistent) {
  // A square pyramid in float32: four sides meet at the apex, and their four fitted planes
  // need not meet in one point. Whatever becomes flat lies on its plane, and the solid
  // stays closed with no triangle turned over.
  const Vec3 apex = turned({0, 0, 0.7});
  std::array<Vec3, 4> base;
  for (int i = 0; i < 4; ++i) base[i] = turned({(i == 1 || i == 2) ? 0.5 : -0.5, i >= 2 ? 0.5 : -0.5, 0});
  auto f32 = [](Vec3 p) {
    for (double& x : p) x = static_cast<float>(x);
    return p;
  };
  std::vector<Tri> pyramid{Tri{{f32(base[0]), f32(base[2]), f32(base[1])}}, Tri{{f32(base[0]), f32(base[3]), f32(base[2])}}};
  for (int i = 0; i < 4; ++i) pyramid.push_back(Tri{{f32(base[i]), f32(base[(i + 1) % 4]), f32(apex)}});
  const FacetedSolid s = faceted_from_triangles(pyramid, 40.0);
  EXPECT_EQ(s.carriers.size(), 5u);
  EXPECT_GE(planes_of(s), 1u);  // the base at least
  EXPECT_LE(off_planes(s), 1e-12);
  EXPECT_EQ(model_closedness(s), "");
  for (std::size_t t = 0; t < s.triangles.size(); ++t) {
    const Tri& out = s.triangles[t];
    const Vec3 n = vec3::cross(vec3::sub(out.v[1], out.v[0]), vec3::sub(out.v[2], out.v[0]));
    EXPECT_GT(vec3::norm(n), 0.1) << t;
  }
  EXPECT_NEAR(prim::signed_volume(s.triangles), prim::signed_volume(pyramid), 1e-6);

  // A box whose corner at x = 0 is written -0.0 in some triangles: both spellings move to
  // the same point, so the closedness check still welds them.
  std::vector<Tri> box = turned_box([](double x) { return static_cast<double>(static_cast<float>(x)); }, 0.0);
  const Vec3 corner = box[0].v[0];  // the unit cube's origin
  ASSERT_EQ(corner[0], 0.0);
  int spelled = 0;
  for (Tri& t : box)
    for (Vec3& p : t.v)
      if (p == corner && spelled++ % 2 == 0) p[0] = -0.0;
  ASSERT_GE(spelled, 2);
  const FacetedSolid zeros = faceted_from_triangles(box, 40.0);
  EXPECT_EQ(model_closedness(zeros), "");
  EXPECT_LE(off_planes(zeros), 1e-12);
}

}  // namespace
