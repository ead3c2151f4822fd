// Carrier surfaces: frames made by Carrier::to_surface, round trips of point_at and
// project, closest points against closed forms of every analytic kind, the profile and
// NURBS kinds against the circles they are built to describe, and the fallbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <random>

#include "geometry-kernel/geom/carrier.hpp"
#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/geom/tube.hpp"

using namespace tessark;
using namespace tessark::vec3;

namespace {

constexpr double kPi = std::numbers::pi;
const double kHalfRoot2 = std::sqrt(0.5);

double uniform(std::mt19937_64& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

Vec3 random_vec(std::mt19937_64& rng, double r) { return {uniform(rng, -r, r), uniform(rng, -r, r), uniform(rng, -r, r)}; }

void expect_near(const Vec3& a, const Vec3& b, double tol, const std::string& what = "") {
  EXPECT_LE(norm(sub(a, b)), tol) << what << ": (" << a[0] << ", " << a[1] << ", " << a[2] << ") vs (" << b[0] << ", "
                                  << b[1] << ", " << b[2] << ")";
}

// The rational quarter circle of radius r about (cx, cy) from angle 0 to π/2.
std::shared_ptr<const NurbsCurve2> quarter_circle(double cx, double cy, double r) {
  return std::make_shared<const NurbsCurve2>(NurbsCurve2::create(
      {0, 0, 0, 1, 1, 1}, {{cx + r, cy}, {cx + r, cy + r}, {cx, cy + r}}, {1, kHalfRoot2, 1}, 2));
}

// An analytic carrier of each axis kind in a random frame (axis not unit, reference not
// perpendicular), with the closed-form distance of a point to its surface.
struct AnalyticCase {
  std::string name;
  Carrier carrier;
  double v_lo, v_hi;
  // The distance of p to the surface, from the point's height t and radial offset ρ
  // about the axis (or its offset d from the centre).
  std::function<double(double t, double rho)> distance;
};

std::vector<AnalyticCase> analytic_cases(std::mt19937_64& rng) {
  const Vec3 o = random_vec(rng, 2), axis = scale(random_vec(rng, 1), 3.0), ref = random_vec(rng, 1);
  const double r = 0.7, slope = 0.6, big = 2.0, small = 0.5;
  const double alpha = std::atan(slope);
  return {
      {"cylinder", {Carrier::Cylinder{o, axis, ref, r}}, -3, 3, [=](double, double rho) { return std::abs(rho - r); }},
      {"sphere",
       {Carrier::Sphere{o, axis, ref, r}},
       -1.5,
       1.5,
       [=](double t, double rho) { return std::abs(std::hypot(t, rho) - r); }},
      {"cone",
       {Carrier::Cone{o, axis, ref, slope}},
       0.05,
       3,
       [=](double t, double rho) {
         // The distance in the (ρ, t) half-plane to the ray from the apex along
         // (sin α, cos α).
         const double along = t * std::cos(alpha) + rho * std::sin(alpha);
         return along <= 0 ? std::hypot(t, rho) : std::abs(rho * std::cos(alpha) - t * std::sin(alpha));
       }},
      {"torus",
       {Carrier::Torus{o, axis, ref, big, small}},
       -3.1,
       3.1,
       [=](double t, double rho) { return std::abs(std::hypot(rho - big, t) - small); }},
  };
}

}  // namespace

TEST(Surface, AnalyticKindsRoundTripAndMeetTheirClosedForms) {
  std::mt19937_64 rng(4242);
  for (int frame = 0; frame < 6; ++frame)
    for (const AnalyticCase& c : analytic_cases(rng)) {
      const Surface s = c.carrier.to_surface({});
      // The frame that to_surface made: unit axis A, unit R perpendicular to it.
      const auto& any = c.carrier.value;
      const Vec3 raw_axis = std::visit(
          [](const auto& k) -> Vec3 {
            if constexpr (requires { k.axis; }) return k.axis;
            return {};
          },
          any);
      const Vec3 a = scale(raw_axis, 1 / norm(raw_axis));
      for (int k = 0; k < 50; ++k) {
        const double u = uniform(rng, -3.1, 3.1), v = uniform(rng, c.v_lo, c.v_hi);
        const auto [pu, pv] = s.project(s.point_at(u, v));
        EXPECT_NEAR(pu, u, 1e-12) << c.name;
        EXPECT_NEAR(pv, v, 1e-12) << c.name;
      }
      const Vec3 centre = std::visit(
          [](const auto& k) -> Vec3 {
            if constexpr (requires { k.origin; }) return k.origin;
            else if constexpr (requires { k.apex; }) return k.apex;
            else if constexpr (requires { k.centre; }) return k.centre;
            return {};
          },
          any);
      for (int k = 0; k < 200; ++k) {
        const Vec3 p = add(centre, random_vec(rng, 4));
        const Vec3 d = sub(p, centre);
        const double t = dot(d, a), rho = norm(sub(d, scale(a, t)));
        const Surface::Foot f = s.closest_point(p);
        EXPECT_NEAR(norm(sub(p, f.point)), c.distance(t, rho), 1e-12) << c.name;
        EXPECT_NEAR(norm(f.normal), 1.0, 1e-14) << c.name;
        // The foot is the point at the projected parameters, and P lies on its normal line.
        const auto [pu, pv] = s.project(p);
        expect_near(f.point, s.point_at(pu, pv), 1e-12, c.name);
        // Off a cone's apex region, P lies on the normal line through its foot.
        if (f.point != centre) expect_near(cross(sub(p, f.point), f.normal), {0, 0, 0}, 1e-12, c.name + " normal line");
      }
    }
}

TEST(Surface, PlaneFrameFromCarrierAndFacePoints) {
  // A zero normal without points: the plane z = 0 with U = (0, 1, 0), V = (−1, 0, 0).
  const Surface bare = Carrier{Carrier::Plane{{3, 4, 5}, {0, 0, 0}}}.to_surface({});
  const auto& p = std::get<Surface::Plane>(bare.value);
  EXPECT_EQ(p.origin, (Vec3{0, 0, 0}));
  EXPECT_EQ(p.normal, (Vec3{0, 0, 1}));
  EXPECT_EQ(p.u, (Vec3{0, 1, 0}));
  EXPECT_EQ(p.v, (Vec3{-1, 0, 0}));

  // The origin moves to the points' centroid in the plane; U skips points within 1e-10
  // of it. The long normal is made unit.
  const std::vector<Vec3> pts{{1e-11, 0, 7}, {-1e-11, 0, 7}, {0, 2, 7}, {0, -2, 7}};
  const Surface framed = Carrier{Carrier::Plane{{5, 5, 0}, {0, 0, 4}}}.to_surface(pts);
  const auto& q = std::get<Surface::Plane>(framed.value);
  EXPECT_EQ(q.origin, (Vec3{0, 0, 0}));
  EXPECT_EQ(q.normal, (Vec3{0, 0, 1}));
  EXPECT_EQ(q.u, (Vec3{0, 1, 0}));
  EXPECT_EQ(q.v, (Vec3{-1, 0, 0}));

  // Facets are fitted: a square in x = 2 run counter-clockwise seen from −x.
  const std::vector<Vec3> square{{2, 0, 0}, {2, 0, 1}, {2, 1, 1}, {2, 1, 0}};
  const Surface fitted = Carrier{Carrier::Facets{}}.to_surface(square);
  const auto& f = std::get<Surface::Plane>(fitted.value);
  EXPECT_EQ(f.normal, (Vec3{-1, 0, 0}));
  EXPECT_EQ(f.origin, (Vec3{2, 0.5, 0.5}));
  expect_near(f.u, {0, -kHalfRoot2, -kHalfRoot2}, 1e-15);
  expect_near(f.v, cross(f.normal, f.u), 0);
  // Plane projections are exact round trips and project_from keeps the hint.
  const Vec3 at = fitted.point_at(0.25, -0.5);
  const auto [u, v] = fitted.project(at);
  EXPECT_NEAR(u, 0.25, 1e-15);
  EXPECT_NEAR(v, -0.5, 1e-15);
  const auto hinted = fitted.project_from({7, 0.1, 0.2}, {9, 10});
  EXPECT_EQ(hinted.u, 9);
  EXPECT_EQ(hinted.v, 10);
  expect_near(hinted.foot, {2, 0.1, 0.2}, 1e-15);
}

TEST(Surface, AxisAndReferenceFallbacks) {
  // A reference parallel to the axis: R = A × x̂, or A × ŷ when |Aₓ| ≥ 0.9.
  const Surface c = Carrier{Carrier::Cylinder{{0, 0, 0}, {0, 0, 2}, {0, 0, 5}, 1}}.to_surface({});
  EXPECT_EQ(std::get<Surface::Cylinder>(c.value).reference, (Vec3{0, 1, 0}));
  EXPECT_EQ(std::get<Surface::Cylinder>(c.value).axis, (Vec3{0, 0, 1}));
  const Surface x = Carrier{Carrier::Cylinder{{0, 0, 0}, {-3, 0, 0}, {1, 0, 0}, 1}}.to_surface({});
  EXPECT_EQ(std::get<Surface::Cylinder>(x.value).reference, (Vec3{0, 0, -1}));

  // On the axis and at the centre the normal is R.
  const Surface cyl = Carrier{Carrier::Cylinder{{1, 1, 1}, {0, 0, 1}, {1, 0, 0}, 2}}.to_surface({});
  const auto on_axis = cyl.closest_point({1, 1, 7});
  EXPECT_EQ(on_axis.normal, (Vec3{1, 0, 0}));
  EXPECT_EQ(on_axis.point, (Vec3{3, 1, 7}));
  const Surface sph = Carrier{Carrier::Sphere{{1, 1, 1}, {0, 0, 1}, {0, 1, 0}, 2}}.to_surface({});
  EXPECT_EQ(sph.closest_point({1, 1, 1}).normal, (Vec3{0, 1, 0}));
  EXPECT_EQ(sph.closest_point({1, 1, 1}).point, (Vec3{1, 3, 1}));

  // Behind a cone's apex: v = 0 and the apex is the closest point.
  const Surface cone = Carrier{Carrier::Cone{{1, 2, 3}, {0, 0, 1}, {1, 0, 0}, 0.5}}.to_surface({});
  EXPECT_EQ(cone.project({1.1, 2, 1})[1], 0.0);
  EXPECT_EQ(cone.closest_point({1.1, 2, 1}).point, (Vec3{1, 2, 3}));
  EXPECT_NEAR(std::get<Surface::Cone>(cone.value).half_angle, std::atan(0.5), 0);

  // The seam lies at ±π, opposite R.
  const auto seam = cyl.project(cyl.point_at(kPi + 0.1, 0.5));
  EXPECT_NEAR(seam[0], -kPi + 0.1, 1e-14);
  EXPECT_NEAR(seam[1], 0.5, 1e-15);
}

TEST(Surface, SphereLatitudeClampsTheRoundedSine) {
  // An axis whose squared length rounds to 1 + 2⁻⁵²: the point at the pole has
  // A·d̂ = 1.0000000000000002, which must still give π/2 (not NaN).
  std::mt19937_64 rng(99);
  Vec3 a{};
  for (int k = 0; k < 100000; ++k) {
    a = unit_or_same(random_vec(rng, 1));
    if (dot(a, a) == 1.0000000000000002 && norm(a) == 1.0) break;
  }
  ASSERT_EQ(dot(a, a), 1.0000000000000002);
  const Surface s{Surface::Sphere{{0, 0, 0}, {0, 0, 0}, a, 1}};
  EXPECT_EQ(s.project(a)[1], kPi / 2);
}

// The profile and NURBS searches stop where the squared distance no longer falls
// measurably, which leaves their parameters (and the normals taken there) good to about
// 1e-9; distances are second order in that error.
constexpr double kSearchTol = 1e-8;

TEST(Surface, ProfileKindsFollowTheirCircles) {
  std::mt19937_64 rng(7);
  // An extrusion of a quarter circle of radius 2 along z: a quarter cylinder.
  const Surface ext = Carrier{Carrier::Extrusion{{0, 0, -1}, {2, 0, 0}, {0, 3, 0}, {0, 0, 0.5}, quarter_circle(0, 0, 2)}}
                          .to_surface({});
  // A revolution about z of the quarter of a tube circle of radius 1 about (ρ, h) = (3, 0).
  const Surface rev = Carrier{Carrier::Revolution{{0, 0, 0}, {0, 0, 2}, {1, 0, 0}, quarter_circle(3, 0, 1)}}.to_surface({});
  for (int k = 0; k < 100; ++k) {
    // Points within the quarter's wedge, off the surface by up to 0.3.
    const double phi = uniform(rng, 0.05, kPi / 2 - 0.05), off = uniform(rng, -0.3, 0.3);
    const Vec3 pe{(2 + off) * std::cos(phi), (2 + off) * std::sin(phi), uniform(rng, -2, 2)};
    const Surface::Foot fe = ext.closest_point(pe);
    EXPECT_NEAR(norm(sub(pe, fe.point)), std::abs(off), 1e-10);
    expect_near(fe.normal, {std::cos(phi), std::sin(phi), 0}, kSearchTol, "extrusion normal");
    const auto [u, v] = ext.project(pe);
    EXPECT_NEAR(v, pe[2] + 1, 1e-14);
    const auto hinted = ext.project_from(pe, {0.5, 0});
    EXPECT_NEAR(hinted.u, u, kSearchTol);
    expect_near(hinted.foot, fe.point, kSearchTol, "extrusion from a hint");

    const double theta = uniform(rng, -3, 3), psi = uniform(rng, 0.05, kPi / 2 - 0.05);
    const double rho = 3 + (1 + off) * std::cos(psi), h = (1 + off) * std::sin(psi);
    const Vec3 pr{rho * std::cos(theta), rho * std::sin(theta), h};
    const Surface::Foot fr = rev.closest_point(pr);
    EXPECT_NEAR(norm(sub(pr, fr.point)), std::abs(off), 1e-10);
    expect_near(fr.normal, {std::cos(psi) * std::cos(theta), std::cos(psi) * std::sin(theta), std::sin(psi)},
                kSearchTol, "revolution normal");
    const auto [ru, rv] = rev.project(pr);
    EXPECT_NEAR(ru, theta, 1e-14);
    const auto from = rev.project_from(pr, {0, 0.5});
    EXPECT_NEAR(from.u, theta, 1e-14);
    EXPECT_NEAR(from.v, rv, kSearchTol);
    // Round trips at the profile's own parameters.
    const double s = uniform(rng, 0.01, 0.99);
    const auto back = rev.project(rev.point_at(theta, s));
    EXPECT_NEAR(back[0], theta, 1e-12);
    EXPECT_NEAR(back[1], s, 1e-10);
  }
}

TEST(Surface, NurbsQuarterCylinderAndItsPoleNormal) {
  // Rational quadratic × linear: the quarter cylinder of radius 2 about z, z in [0, 3].
  const double w = kHalfRoot2;
  auto cyl = NurbsSurface::create({2, 1}, {std::vector<double>{0, 0, 0, 1, 1, 1}, std::vector<double>{0, 0, 3, 3}},
                                  {3, 2}, {{2, 0, 0}, {2, 0, 3}, {2, 2, 0}, {2, 2, 3}, {0, 2, 0}, {0, 2, 3}},
                                  {1, 1, w, w, 1, 1});
  ASSERT_TRUE(cyl.ok());
  const Surface s = Carrier{Carrier::Nurbs{std::make_shared<const NurbsSurface>(std::move(cyl).value())}}.to_surface({});
  std::mt19937_64 rng(3);
  for (int k = 0; k < 100; ++k) {
    const double phi = uniform(rng, 0.05, kPi / 2 - 0.05), off = uniform(rng, -0.3, 0.3), z = uniform(rng, 0.1, 2.9);
    const Vec3 p{(2 + off) * std::cos(phi), (2 + off) * std::sin(phi), z};
    const Surface::Foot f = s.closest_point(p);
    EXPECT_NEAR(norm(sub(p, f.point)), std::abs(off), 1e-10);
    expect_near(cross(f.normal, {std::cos(phi), std::sin(phi), 0}), {0, 0, 0}, kSearchTol, "nurbs normal");
    const auto [u, v] = s.project(p);
    EXPECT_NEAR(v, z, kSearchTol);
    const auto from = s.project_from(p, {0.5, 1.5});
    EXPECT_NEAR(from.u, u, kSearchTol);
    EXPECT_NEAR(from.v, v, kSearchTol);
    expect_near(s.point_at(u, v), f.point, 1e-15);
  }

  // A flat patch whose edge v = 0 collapses to a point: S_u vanishes there, and the
  // normal is taken one nudge toward the centre.
  auto pole = NurbsSurface::create({1, 1}, {std::vector<double>{0, 0, 1, 1}, std::vector<double>{0, 0, 1, 1}}, {2, 2},
                                   {{0, 0, 0}, {-1, 1, 0}, {0, 0, 0}, {1, 1, 0}}, {1, 1, 1, 1});
  ASSERT_TRUE(pole.ok());
  const Surface ps{Surface::Nurbs{std::make_shared<const NurbsSurface>(std::move(pole).value())}};
  const Surface::Foot at_pole = ps.closest_point({0, -0.5, 1});
  expect_near(at_pole.point, {0, 0, 0}, 1e-12);
  expect_near(at_pole.normal, {0, 0, 1}, 1e-12);
  // A patch collapsed to one point has no normal anywhere: (0, 0, 1).
  auto dot_patch = NurbsSurface::create({1, 1}, {std::vector<double>{0, 0, 1, 1}, std::vector<double>{0, 0, 1, 1}},
                                        {2, 2}, {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}}, {1, 1, 1, 1});
  ASSERT_TRUE(dot_patch.ok());
  const Surface ds{Surface::Nurbs{std::make_shared<const NurbsSurface>(std::move(dot_patch).value())}};
  EXPECT_EQ(ds.closest_point({0, 0, 0}).normal, (Vec3{0, 0, 1}));
}

TEST(Surface, TubeWalkStartsAtTheHintedSegment) {
  // A U-shaped path: segment 0 runs along y = 0, segment 4 back along y = 1.2; q lies
  // between them, a little nearer to segment 4 (0.59 against 0.61).
  auto path = std::make_shared<const TubePath>(
      std::vector<Vec3>{{0, 0, 0}, {4, 0, 0}, {5, 0, 0}, {5, 1.2, 0}, {4, 1.2, 0}, {0, 1.2, 0}});
  const Surface tube = Carrier{Carrier::Tube{0.5, path}}.to_surface({});
  const Vec3 q{1, 0.61, 0};
  const struct {
    double hint;
    double segment;
  } cases[] = {{-3.7, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, {0.9, 0}, {4.2, 4}, {1e300, 4}, {2.5, 4}};
  for (const auto& c : cases) {
    const auto r = tube.project_from(q, {c.hint, 7});
    EXPECT_EQ(r.u, c.segment) << c.hint;
    EXPECT_EQ(r.v, 0.0);
    const Vec3 foot_on_path{1, c.segment == 0 ? 0.0 : 1.2, 0};
    expect_near(r.foot, add(foot_on_path, scale(unit_or_same(sub(q, foot_on_path)), 0.5)), 1e-15);
  }
  // Two radii away from the walked foot: the global search takes over.
  const Surface thin = Carrier{Carrier::Tube{0.2, path}}.to_surface({});
  EXPECT_EQ(thin.project_from(q, {0, 0}).u, 4);
  // The closest point: the path's nearest point pushed out by the radius; on the path
  // itself the normal is +z.
  const Surface::Foot f = tube.closest_point(q);
  expect_near(f.point, {1, 0.7, 0}, 1e-15);
  EXPECT_EQ(tube.closest_point({2, 0, 0}).normal, (Vec3{0, 0, 1}));
  // No parameterisation: point_at and project pass coordinates through.
  EXPECT_EQ(tube.point_at(3, 4), (Vec3{3, 4, 0}));
  EXPECT_EQ(tube.project({3, 4, 5}), (std::array<double, 2>{3, 4}));
}

TEST(Surface, DiscreteKindAsksItsMesh) {
  auto mesh = std::make_shared<const DiscreteSurface>(std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                                      std::vector<std::array<std::uint32_t, 3>>{{0, 2, 1}});
  const Surface s = Carrier{Carrier::Discrete{mesh}}.to_surface({});
  EXPECT_EQ(std::get<Surface::Discrete>(s.value).surface, mesh);
  // A point behind the mesh gets the triangle's normal, not the direction toward it.
  const Surface::Foot f = s.closest_point({0.25, 0.25, 3});
  EXPECT_EQ(f.point, (Vec3{0.25, 0.25, 0}));
  EXPECT_EQ(f.normal, (Vec3{0, 0, -1}));
  EXPECT_EQ(s.point_at(1, 2), (Vec3{1, 2, 0}));
  const auto hinted = s.project_from({0.25, 0.25, 3}, {5, 6});
  EXPECT_EQ(hinted.u, 5);
  EXPECT_EQ(hinted.foot, f.point);
}
