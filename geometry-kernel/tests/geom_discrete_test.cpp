// Discrete (triangle-mesh) surfaces: normals, the curvature-radius estimate against the
// radii of faceted cylinders and spheres, its edge pairing and floor, and nearest
// points against brute force.
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

using namespace tessark;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
using Triangles = std::vector<std::array<std::uint32_t, 3>>;

// The side of a faceted cylinder of radius r about z, `sections` around and 0 to h
// high, each quad cut along one diagonal or the other (alternating), so that every
// facet is long along the axis and narrow around it.
DiscreteSurface cylinder_side(double r, double h, int sections) {
  std::vector<Vec3> v;
  for (int k = 0; k < sections; ++k) {
    const double a = 2 * std::numbers::pi * k / sections;
    v.push_back({r * std::cos(a), r * std::sin(a), 0});
    v.push_back({r * std::cos(a), r * std::sin(a), h});
  }
  Triangles t;
  for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(sections); ++k) {
    const std::uint32_t b0 = 2 * k, t0 = b0 + 1, b1 = (b0 + 2) % (2 * sections), t1 = b1 + 1;
    if (k % 2 == 0) {
      t.push_back({b0, b1, t1});
      t.push_back({b0, t1, t0});
    } else {
      t.push_back({b0, b1, t0});
      t.push_back({b1, t1, t0});
    }
  }
  return DiscreteSurface(std::move(v), std::move(t));
}

}  // namespace

TEST(DiscreteSurface, FacetsOfACylinderBendWithItsRadius) {
  // Facets up to 1e3 times longer than wide: the bend across their long edges is that
  // of the cylinder, whatever the diagonals (their centroids' distance is mostly along
  // them): the spacing of the chords' middles over the angle between them.
  for (const int sections : {16, 720}) {
    const DiscreteSurface side = cylinder_side(0.5, 0.2, sections);
    const double half = std::numbers::pi / sections;
    for (double r : side.radii) EXPECT_NEAR(r, 0.5 * std::sin(2 * half) / (2 * half), 1e-9) << sections;
  }
}

TEST(DiscreteSurface, FacetsOfASphereBendWithinAFewPercentOfItsRadius) {
  // Rings of quads cut in two (right triangles near the equator, thin ones at the
  // poles): no estimate much above the radius (chords that long would sag more than the
  // rule lets them) and none far below it (refinement for nothing).
  const auto sphere = tessark::testing::sphere_mesh({0.2, -0.1, 0.3}, 1.5, 48);
  Triangles t;
  for (const auto& f : sphere.faces)
    t.push_back({static_cast<std::uint32_t>(f[0]), static_cast<std::uint32_t>(f[1]), static_cast<std::uint32_t>(f[2])});
  const DiscreteSurface mesh(sphere.points, t);
  for (double r : mesh.radii) {
    EXPECT_LE(r, 1.5 * 1.02);
    EXPECT_GE(r, 1.5 * 0.8);
  }
}

TEST(DiscreteSurface, ABendSharperThanARadianIsFlooredAtTheFacetsSpacing) {
  // Two facets folded at 90 degrees about the edge (0, 0, 0)-(0.1, 0, 0), their apexes
  // 3 away from it: each facet's centre (its circumcentre, acute as they are) lies on
  // its axis of symmetry, c from the edge; the spacing across the fold is c √2.
  const double a = 3.0;
  const std::vector<Vec3> v{{0, 0, 0}, {0.1, 0, 0}, {0.05, a, 0}, {0.05, 0, a}};
  const DiscreteSurface fold(v, Triangles{{0, 1, 2}, {1, 0, 3}});
  const double c = (a * a - 0.05 * 0.05) / (2 * a);
  EXPECT_NEAR(fold.radii[0], c * std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(fold.radii[1], c * std::sqrt(2.0), 1e-12);
  EXPECT_EQ(fold.normals[0], (Vec3{0, 0, 1}));
  EXPECT_EQ(fold.normals[1], (Vec3{0, 1, 0}));
  // A gentle bend of 0.1 rad is not floored: the spacing of the centres over the angle.
  const Vec3 across{0.05, -a * std::cos(0.1), a * std::sin(0.1)};
  const DiscreteSurface gentle({v[0], v[1], v[2], across}, Triangles{{0, 1, 2}, {1, 0, 3}});
  EXPECT_NEAR(gentle.radii[0], 2 * c * std::cos(0.05) / 0.1, 1e-9);
  EXPECT_NEAR(gentle.radii[1], 2 * c * std::cos(0.05) / 0.1, 1e-9);
}

TEST(DiscreteSurface, FlatMeshesHaveNoCurvature) {
  // A 3 × 3 grid of squares in z = 1, each cut in two.
  std::vector<Vec3> v;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) v.push_back({0.3 * i, 0.7 * j, 1});
  Triangles t;
  for (std::uint32_t j = 0; j < 3; ++j)
    for (std::uint32_t i = 0; i < 3; ++i) {
      const std::uint32_t a = 4 * j + i;
      t.push_back({a, a + 1, a + 5});
      t.push_back({a, a + 5, a + 4});
    }
  const DiscreteSurface plane(v, t);
  for (double r : plane.radii) EXPECT_EQ(r, kInf);
  for (const Vec3& n : plane.normals) EXPECT_EQ(n, (Vec3{0, 0, 1}));
}

TEST(DiscreteSurface, TiltedFlatMeshHasNoCurvature) {
  // A fan in a plane of random tilt: the normals agree only up to rounding, which the
  // bend angle must not mistake for a bend (acos alone gives angles near 1e-8).
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> coord(-1, 1);
  for (int round = 0; round < 20; ++round) {
    const Vec3 o{coord(rng), coord(rng), coord(rng)}, e1{coord(rng), coord(rng), coord(rng)};
    const Vec3 e2 = vec3::cross(e1, {coord(rng), coord(rng), coord(rng)});
    std::vector<Vec3> v{o};
    Triangles t;
    for (std::uint32_t k = 0; k < 12; ++k) {
      const double a = 2 * std::numbers::pi * k / 12;
      v.push_back(vec3::add(o, vec3::add(vec3::scale(e1, std::cos(a)), vec3::scale(e2, std::sin(a)))));
      t.push_back({0, 1 + k, 1 + (k + 1) % 12});
    }
    const DiscreteSurface fan(v, t);
    for (double r : fan.radii) EXPECT_EQ(r, kInf) << round;
  }
}

TEST(DiscreteSurface, EdgeOfThreeTrianglesPairsTheFirstWithTheLast) {
  // Three fins on the edge (0,0,0)-(1,0,0): t0 in z = 0, t1 tilted, t2 in y = 0. Only
  // t0 and t2 are paired, so t1 keeps +∞ although it bends against both.
  const std::vector<Vec3> v{{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, 0.6, 0.8}, {0.5, 0, 1}};
  const DiscreteSurface fins(v, Triangles{{0, 1, 2}, {0, 1, 3}, {1, 0, 4}});
  // Their circumcentres lie 0.375 off the edge; the right angle is floored at their
  // spacing.
  EXPECT_NEAR(fins.radii[0], 0.375 * std::sqrt(2.0), 1e-15);
  EXPECT_EQ(fins.radii[1], kInf);
  EXPECT_NEAR(fins.radii[2], 0.375 * std::sqrt(2.0), 1e-15);
}

TEST(DiscreteSurface, EmptyMeshAnswersThePointItself) {
  const DiscreteSurface empty({{1, 2, 3}}, {});
  EXPECT_TRUE(empty.normals.empty());
  EXPECT_TRUE(empty.radii.empty());
  EXPECT_TRUE(empty.bvh().nodes.empty());
  const auto f = empty.closest_point({4, 5, 6});
  EXPECT_EQ(f.point, (Vec3{4, 5, 6}));
  EXPECT_EQ(f.normal, (Vec3{0, 0, 1}));
  EXPECT_EQ(f.triangle, 0u);
}

TEST(DiscreteSurface, DegenerateTriangleKeepsZeroNormalAndCanBeFound) {
  // Triangle 1 is a needle along x beyond the unit triangle: its end is nearest to q.
  const DiscreteSurface mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {3, 0, 0}}, Triangles{{0, 1, 2}, {3, 4, 4}});
  EXPECT_EQ(mesh.normals[1], (Vec3{0, 0, 0}));
  const auto f = mesh.closest_point({3.5, 0.1, 0.2});
  EXPECT_EQ(f.triangle, 1u);
  EXPECT_EQ(f.point, (Vec3{3, 0, 0}));
  EXPECT_EQ(f.normal, (Vec3{0, 0, 0}));
}

TEST(DiscreteSurface, VertexIndexOutOfRangeIsAnInternalError) {
  EXPECT_THROW(DiscreteSurface({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, Triangles{{0, 1, 3}}), quellon::InternalError);
}

TEST(DiscreteSurface, ClosestPointsMatchBruteForce) {
  const auto sphere = tessark::testing::sphere_mesh({0.2, -0.1, 0.3}, 1.5, 24);
  Triangles t;
  for (const auto& f : sphere.faces)
    t.push_back({static_cast<std::uint32_t>(f[0]), static_cast<std::uint32_t>(f[1]), static_cast<std::uint32_t>(f[2])});
  const DiscreteSurface mesh(sphere.points, t);
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> coord(-3, 3);
  for (int q = 0; q < 400; ++q) {
    const Vec3 p{coord(rng), coord(rng), coord(rng)};
    double best = kInf;
    for (const auto& tri : t) {
      const Vec3 r = vec3::sub(p, geom::closest_point_on_triangle(p, sphere.points[tri[0]], sphere.points[tri[1]],
                                                                  sphere.points[tri[2]]));
      best = std::min(best, vec3::dot(r, r));
    }
    const auto f = mesh.closest_point(p);
    const Vec3 r = vec3::sub(p, f.point);
    EXPECT_EQ(vec3::dot(r, r), best) << q;
    EXPECT_EQ(f.normal, mesh.normals[f.triangle]);
  }
}

// The tree is built by whichever query comes first: queries racing on a fresh surface
// (and on a copy made before any query) give the answers of one thread alone.
TEST(DiscreteSurface, FirstQueriesFromManyThreadsAgree) {
  const auto sphere = tessark::testing::sphere_mesh({0, 0, 0}, 1.0, 40);
  Triangles t;
  for (const auto& f : sphere.faces)
    t.push_back({static_cast<std::uint32_t>(f[0]), static_cast<std::uint32_t>(f[1]), static_cast<std::uint32_t>(f[2])});
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> coord(-2, 2);
  std::vector<Vec3> queries(2000);
  for (Vec3& q : queries) q = {coord(rng), coord(rng), coord(rng)};
  const DiscreteSurface alone(sphere.points, t);
  std::vector<std::uint32_t> expected;
  for (const Vec3& q : queries) expected.push_back(alone.closest_point(q).triangle);
  const DiscreteSurface fresh(sphere.points, t);
  const DiscreteSurface copy = fresh;
  std::vector<std::uint32_t> got(queries.size()), got_copy(queries.size());
  tbb::parallel_for(std::size_t{0}, queries.size(), [&](std::size_t i) {
    got[i] = fresh.closest_point(queries[i]).triangle;
    got_copy[i] = copy.closest_point(queries[i]).triangle;
  });
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got_copy, expected);
}
