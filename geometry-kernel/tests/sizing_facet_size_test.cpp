// The size of one triangle: own sizes (sheet, face key, regions) and caps make the
// base, the bend of the face's carrier at the centroid the chord size (cylinder,
// sphere, torus and a rational quarter circle of NURBS against their radii), discrete
// faces by their stored radii, the hard cap below the threshold, and carriers whose bend cannot
// be evaluated (a cone point at its apex, a NURBS patch without a normal) sized as flat
// and reported.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/tests/size_tree_support.hpp"
#include "geometry-kernel/tet/sizing/facet_size.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

// A small triangle round the point g (its centroid), in the plane through g normal to n.
std::array<Vec3, 3> triangle_at(const Vec3& g, const Vec3& n) {
  const Vec3 u = vec3::direction(vec3::cross(n, std::abs(n[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0}));
  const Vec3 v = vec3::cross(vec3::direction(n), u);
  const double e = 1e-3;
  return {vec3::add(g, vec3::scale(u, 2 * e)), vec3::sub(vec3::add(g, vec3::scale(v, e)), vec3::scale(u, e)),
          vec3::sub(vec3::sub(g, vec3::scale(v, e)), vec3::scale(u, e))};
}

std::shared_ptr<const NurbsSurface> quarter_cylinder() {
  const double w = std::sqrt(0.5);
  auto s = NurbsSurface::create({2, 1}, {std::vector<double>{0, 0, 0, 1, 1, 1}, std::vector<double>{0, 0, 1, 1}},
                                {3, 2}, {{1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}, {0, 1, 0}, {0, 1, 1}},
                                {1, 1, w, w, 1, 1});
  return std::make_shared<const NurbsSurface>(std::move(s).value());
}

std::shared_ptr<const NurbsSurface> collapsed_patch() {
  auto s = NurbsSurface::create({1, 1}, {std::vector<double>{0, 0, 1, 1}, std::vector<double>{0, 0, 1, 1}}, {2, 2},
                                {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {1, 1, 1, 1});
  return std::make_shared<const NurbsSurface>(std::move(s).value());
}

// A bent discrete surface whose stored radii are all `radius`.
std::shared_ptr<const DiscreteSurface> discrete_with_radius(double radius) {
  DiscreteSurface d({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 3, 1}});
  d.radii.assign(d.triangles.size(), radius);
  return std::make_shared<const DiscreteSurface>(std::move(d));
}

struct OneTriangle {
  Carrier carrier;
  std::array<Vec3, 3> triangle;
  RegionPair regions{1, 0};
  std::uint32_t sheet = 0;
};

struct Options {
  MeshSizing sizing;
  std::vector<double> caps;
  std::vector<CurvatureRule> rules;
  double default_size = 10.0;
  double threshold = 10.0;
};

tree::FacetSize size_of(const OneTriangle& s, const Options& o) {
  Plc plc = loose_triangles({s.triangle}, {s.carrier}, {s.regions});
  plc.triangle_sheets[0] = s.sheet;
  plc.face_solids[0] = 4;
  const FirstValues sheets(o.sizing.sheet_sizes), keyed(o.sizing.keyed_sizes), regions(o.sizing.solid_sizes);
  const tree::FacetSizeInput in{plc, o.sizing, sheets, keyed, regions, o.default_size, o.caps, o.rules, o.threshold};
  return tree::facet_size(in, 0);
}

CurvatureRule absolute(double tol, std::uint8_t order) { return {CurvatureRule::ABSOLUTE, order, tol}; }

}  // namespace

TEST(SizingFacetSize, ChordSizeOfCurvedCarriers) {
  const Vec3 z{0, 0, 1};
  const OneTriangle flat{{Carrier::Plane{{0, 0, 0}, z}}, triangle_at({0.2, 0.3, 0}, z)};
  const OneTriangle cylinder{Carrier::cylinder({0, 0, 0}, z, 1.0), triangle_at({1, 0, 0.5}, {1, 0, 0})};
  const OneTriangle sphere{{Carrier::Sphere{{0, 0, 0}, z, {1, 0, 0}, 2.0}}, triangle_at({0, 2, 0}, {0, 1, 0})};
  // Outer equator of a torus: the tighter bend is the tube's, radius 0.25.
  const OneTriangle torus{{Carrier::Torus{{0, 0, 0}, z, {1, 0, 0}, 1.0, 0.25}}, triangle_at({1.25, 0, 0}, {1, 0, 0})};
  // A point on the quadratic rational quarter circle of radius 1.
  const Vec3 arc{std::sqrt(0.5), std::sqrt(0.5), 0.5};
  const OneTriangle nurbs{{Carrier::Nurbs{quarter_cylinder()}}, triangle_at(arc, {arc[0], arc[1], 0})};
  // A cone of half-angle 45 degrees at height 2 (radius 2): curvature cos(a) / 2.
  const OneTriangle cone{{Carrier::Cone{{0, 0, 0}, z, {1, 0, 0}, 1.0}}, triangle_at({2, 0, 2}, {1, 0, -1})};

  struct Case {
    const char* what;
    OneTriangle setup;
    std::vector<CurvatureRule> rules;
    double face_default;
    double size;
    double tolerance;
  };
  const double two_sqrt2 = 2 * std::sqrt(2.0);
  const Case cases[] = {
      {"flat face: the base", flat, {}, 0.01, 10.0, 0},
      {"cylinder r 1, relative 0.01 by default", cylinder, {}, 0.01, 0.282842712474619, 1e-15},
      {"cylinder r 1, own relative rule", cylinder, {{CurvatureRule::RELATIVE, 1, 0.02}}, 0.5, std::sqrt(0.16), 1e-15},
      {"sphere r 2, absolute 0.001, order 1", sphere, {absolute(0.001, 1)}, 0.01, 0.12649110640673517, 1e-15},
      {"sphere r 2, absolute 0.001, order 2", sphere, {absolute(0.001, 2)}, 0.01, 1.0984754208992882, 1e-15},
      {"torus: the minor radius", torus, {}, 0.01, 0.25 * std::sqrt(0.08), 1e-15},
      {"rational NURBS quarter circle: radius 1", nurbs, {}, 0.01, std::sqrt(0.08), 1e-9},
      {"cone: radius 2 sqrt 2", cone, {}, 0.01, two_sqrt2 * std::sqrt(0.08), 1e-12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.sizing.face_curvature_default = c.face_default;
    o.rules = c.rules;
    const tree::FacetSize got = size_of(c.setup, o);
    EXPECT_NEAR(got.size, c.size, c.tolerance);
    EXPECT_FALSE(got.curvature_undefined);
  }
}

TEST(SizingFacetSize, BaseFromOwnSizesAndCaps) {
  const Vec3 z{0, 0, 1};
  const OneTriangle plain{{Carrier::Plane{{0, 0, 0}, z}}, triangle_at({0, 0, 0}, z), {1, 2}, 7};
  struct Case {
    const char* what;
    SizeList sheet_sizes, keyed_sizes, region_sizes;
    double maxh, face_cap, cap;
    double base;
  };
  const Case cases[] = {
      {"nothing given: the default", {}, {}, {}, kInf, kInf, kInf, 10.0},
      {"the sheet's size beats the region sizes", {{7, 0.3}}, {}, {{1, 0.1}, {2, 0.1}}, kInf, kInf, kInf, 0.3},
      {"the face key's size beats the region sizes", {}, {{4, 0.4}}, {{1, 0.1}}, kInf, kInf, kInf, 0.4},
      {"the sheet's size comes first", {{7, 0.3}}, {{4, 0.2}}, {}, kInf, kInf, kInf, 0.3},
      {"own sizes are capped by the default", {{7, 30.0}}, {}, {}, kInf, kInf, kInf, 10.0},
      {"the smaller region size", {}, {}, {{2, 0.2}, {1, 0.6}}, kInf, kInf, kInf, 0.2},
      {"first entry of a region", {}, {}, {{1, 0.6}, {1, 0.1}}, kInf, kInf, kInf, 0.6},
      {"NaN region size is ignored", {}, {}, {{1, std::nan("")}}, kInf, kInf, kInf, 10.0},
      {"maxh caps", {{7, 0.3}}, {}, {}, 0.25, kInf, kInf, 0.25},
      {"face cap caps", {{7, 0.3}}, {}, {}, kInf, 0.15, kInf, 0.15},
      {"triangle cap caps", {{7, 0.3}}, {}, {}, kInf, kInf, 0.05, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.sizing.sheet_sizes = c.sheet_sizes;
    o.sizing.keyed_sizes = c.keyed_sizes;
    o.sizing.solid_sizes = c.region_sizes;
    o.sizing.maxh = c.maxh;
    o.sizing.limit_2 = c.face_cap;
    o.caps = {c.cap};
    const tree::FacetSize got = size_of(plain, o);
    EXPECT_EQ(got.size, c.base);
    EXPECT_EQ(got.hard_cap, c.base < 10.0 ? c.base : kInf);
  }
  // The hard cap only below the threshold.
  Options o;
  o.threshold = 0.5;
  o.sizing.sheet_sizes = {{7, 0.5}};
  EXPECT_EQ(size_of(plain, o).hard_cap, kInf);
  o.sizing.sheet_sizes = {{7, 0.49}};
  EXPECT_EQ(size_of(plain, o).hard_cap, 0.49);
}

TEST(SizingFacetSize, DiscreteFacesFollowTheirBendsLikeAnalyticOnes) {
  // A tight bend of the facets gives its chord, as on any curved carrier (the facets'
  // radii themselves are floored at their spacing where they are built).
  const OneTriangle tight{{Carrier::Discrete{discrete_with_radius(1e-3)}}, triangle_at({0.2, 0.2, 0}, {0, 0, 1})};
  Options o;
  o.sizing.solid_sizes = {{1, 0.8}};
  EXPECT_NEAR(size_of(tight, o).size, 1e-3 * std::sqrt(8 * 0.05), 1e-15);
  const OneTriangle gentle{{Carrier::Discrete{discrete_with_radius(1.0)}}, triangle_at({0.2, 0.2, 0}, {0, 0, 1})};
  o.sizing.face_curvature_default = 0.01;
  EXPECT_NEAR(size_of(gentle, o).size, std::sqrt(0.08), 1e-15);
  // No stored radii: flat.
  auto none = std::make_shared<DiscreteSurface>(*discrete_with_radius(1.0));
  none->radii.clear();
  const OneTriangle bare{{Carrier::Discrete{none}}, triangle_at({0.2, 0.2, 0}, {0, 0, 1})};
  EXPECT_EQ(size_of(bare, o).size, 0.8);
}

TEST(SizingFacetSize, UndefinedBendCountsAsFlat) {
  const Vec3 z{0, 0, 1};
  struct Case {
    const char* what;
    OneTriangle setup;
  };
  const Case cases[] = {
      // The centroid on the axis behind the apex projects to height 0: no radius.
      {"cone point behind its apex", {{Carrier::Cone{{0, 0, 0}, z, {1, 0, 0}, 1.0}}, triangle_at({0, 0, -1}, z)}},
      {"NURBS patch collapsed to a point", {{Carrier::Nurbs{collapsed_patch()}}, triangle_at({1, 1, 1}, z)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.sizing.solid_sizes = {{1, 0.7}};
    const tree::FacetSize got = size_of(c.setup, o);
    EXPECT_EQ(got.size, 0.7);
    EXPECT_TRUE(got.curvature_undefined);
  }
}
