// Evaluation and inversion of the STEP reader's curves and surfaces on records built
// here: inversion against brute-force nearest points, normals and derivative sizes
// against closed forms, carriers against the kernel's own surfaces, the seam test
// and the parameter curves.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/step/entities.hpp"
#include "geometry-kernel/step/geometry.hpp"

using namespace tessark;
using std::numbers::pi;

namespace {

double distance(const Vec3& a, const Vec3& b) { return vec3::norm(vec3::sub(a, b)); }

// A frame in general position, so no test passes by an axis lining up.
StepFrame tilted() { return step::frame_from_axes({1.0, -2.0, 0.5}, {1.0, 2.0, 2.0}, Vec3{0.0, 1.0, 0.0}); }

// a X + b Y + c Z.
Vec3 along(const StepFrame& f, double a, double b, double c) {
  return vec3::add(vec3::add(vec3::scale(f.x, a), vec3::scale(f.y, b)), vec3::scale(f.z, c));
}

// A rational cubic through space on non-uniform knots with a double inner knot.
StepCurve wavy_bspline() {
  NurbsCurve c;
  c.degree = 3;
  c.knots = {0, 0, 0, 0, 0.3, 0.5, 0.5, 1.2, 1.2, 1.2, 1.2};
  c.control_points = {{0, 0, 0}, {1, 2, 0.5}, {2, -1, 1}, {3, 1, 0}, {4, 0, -1}, {5, 2, 0.3}, {6, 0, 0}};
  c.weights = {1, 0.7, 1.5, 1, 0.8, 1.2, 1};
  return {StepCurve::BSpline{c}};
}

struct CurveCase {
  std::string name;
  StepCurve curve;
  double lo, hi;  // a range of parameters where the nearest points are sought
  double size;    // the curve's size: tolerances scale with it
};

std::vector<CurveCase> curve_cases() {
  const StepFrame f = tilted();
  return {
      {"line", {StepCurve::Line{{1, 2, 3}, {0.5, -1, 2}}}, -2, 2, 5},
      {"circle", {StepCurve::Circle{2.0, f}}, -pi + 1e-3, pi, 2},
      {"ellipse", {StepCurve::Ellipse{3.0, 1.2, f}}, -pi + 1e-3, pi, 3},
      {"hyperbola", {StepCurve::Hyperbola{2.0, 1.0, f}}, -1.5, 1.5, 5},
      {"parabola", {StepCurve::Parabola{0.5, f}}, -2, 2, 2},
      {"bspline", wavy_bspline(), 0, 1.2, 6},
  };
}

// The brute-force nearest distance from q to the curve over [lo, hi].
double brute_distance(const StepCurve& c, double lo, double hi, const Vec3& q) {
  double best = INFINITY;
  constexpr int kSamples = 200000;
  for (int i = 0; i <= kSamples; ++i) best = std::min(best, distance(c.point_at(lo + (hi - lo) * i / kSamples), q));
  return best;
}

TEST(StepGeometry, CurveInversionFindsTheNearestPoint) {
  for (const CurveCase& c : curve_cases()) {
    const double mid_lo = c.lo + 0.15 * (c.hi - c.lo), mid_hi = c.hi - 0.15 * (c.hi - c.lo);
    for (int i = 0; i <= 12; ++i) {
      const double t = mid_lo + (mid_hi - mid_lo) * i / 12.0;
      const Vec3 p = c.curve.point_at(t);
      // A point on the curve maps back to its own point.
      EXPECT_LE(distance(c.curve.point_at(c.curve.param_of(p)), p), 1e-12 * c.size) << c.name << " t " << t;
      // A point off the curve maps to the nearest curve point.
      const Vec3 off = vec3::add(p, {0.05 * std::cos(3.0 * i), 0.04 * std::sin(2.0 * i), 0.03 * std::cos(i + 1.0)});
      const double ours = distance(c.curve.point_at(c.curve.param_of(off)), off);
      EXPECT_LE(ours, brute_distance(c.curve, c.lo, c.hi, off) + 1e-10 * c.size) << c.name << " off t " << t;
    }
  }
}

TEST(StepGeometry, CurveInversionEdgeCases) {
  const StepCurve circle{StepCurve::Circle{1.0, step::frame_from_axes({}, {0, 0, 1}, std::nullopt)}};
  EXPECT_NEAR(circle.param_of({0, -1, 0}), -pi / 2, 1e-15);                   // the point at 3π/2
  EXPECT_NEAR(circle.param_of({-1, 0, 0}), pi, 1e-15);                        // π, not −π
  EXPECT_NEAR(circle.param_of(circle.point_at(3 * pi / 2)), -pi / 2, 1e-15);  // (−π, π]
  // A point beyond either end of a B-spline maps to that end.
  const StepCurve spline = wavy_bspline();
  EXPECT_NEAR(spline.param_of({-3, -1, 0}), 0.0, 1e-12);
  EXPECT_NEAR(spline.param_of({9, 0, 0}), 1.2, 1e-12);
  // Inversion on the axis of a hyperbola and at a parabola's vertex.
  const StepFrame f = step::frame_from_axes({}, {0, 0, 1}, std::nullopt);
  const StepCurve hyperbola{StepCurve::Hyperbola{2, 1, f}}, parabola{StepCurve::Parabola{1, f}};
  EXPECT_NEAR(hyperbola.param_of({5, 0, 0}), 0.0, 1e-15);
  EXPECT_NEAR(parabola.param_of({-1, 0, 0}), 0.0, 1e-15);
}

TEST(StepGeometry, CurvePeriods) {
  StepCurve closed = wavy_bspline();
  auto& c = std::get<StepCurve::BSpline>(closed.value).curve;
  c.control_points.back() = c.control_points.front();
  const StepFrame f = tilted();
  struct Case {
    std::string name;
    StepCurve curve;
    std::optional<double> period;
  };
  for (const Case& k : std::vector<Case>{
           {"circle", {StepCurve::Circle{2, f}}, 2 * pi},
           {"ellipse", {StepCurve::Ellipse{2, 1, f}}, 2 * pi},
           {"line", {StepCurve::Line{{0, 0, 0}, {1, 0, 0}}}, std::nullopt},
           {"hyperbola", {StepCurve::Hyperbola{2, 1, f}}, std::nullopt},
           {"parabola", {StepCurve::Parabola{1, f}}, std::nullopt},
           {"open bspline", wavy_bspline(), std::nullopt},
           {"closed bspline", closed, 1.2},
       })
    EXPECT_EQ(k.curve.period(), k.period) << k.name;
}

struct SurfaceCase {
  std::string name;
  StepSurface surface;
  double v_lo, v_hi;
  // The closed-form unit normal at (u, v) and the five derivative sizes.
  std::function<Vec3(double, double)> normal;
  std::function<std::array<double, 5>(double, double)> sizes;
};

std::vector<SurfaceCase> surface_cases() {
  const StepFrame f = tilted();
  // The outward normal of the sphere and the torus.
  const auto outward = [f](double u, double v) {
    return along(f, std::cos(v) * std::cos(u), std::cos(v) * std::sin(u), std::sin(v));
  };
  const double r = 1.5, big_r = 4.0, alpha = 0.4;
  return {
      {"plane", {StepSurface::Plane{f}}, -3, 3, [f](double, double) { return f.z; },
       [](double, double) { return std::array<double, 5>{1, 1, 0, 0, 0}; }},
      {"cylinder", {StepSurface::Cylinder{r, f}}, -2, 2,
       [f](double u, double) { return along(f, std::cos(u), std::sin(u), 0); },
       [r](double, double) { return std::array<double, 5>{r, 1, r, 0, 0}; }},
      {"cone", {StepSurface::Cone{r, alpha, f}}, -2, 2,
       [f, alpha](double u, double) {
         return along(f, std::cos(alpha) * std::cos(u), std::cos(alpha) * std::sin(u), -std::sin(alpha));
       },
       [r, alpha](double, double v) {
         const double rho = r + v * std::tan(alpha);
         return std::array<double, 5>{rho, 1 / std::cos(alpha), rho * std::cos(alpha), 0, 0};
       }},
      {"sphere", {StepSurface::Sphere{r, f}}, -1.4, 1.4,
       outward,
       [r](double, double v) {
         return std::array<double, 5>{r * std::cos(v), r, r * std::cos(v) * std::cos(v), r, 0};
       }},
      {"torus", {StepSurface::Torus{big_r, r, f}}, -pi + 1e-3, pi,
       outward,
       [r, big_r](double, double v) {
         const double rho = big_r + r * std::cos(v);
         return std::array<double, 5>{rho, r, std::abs(rho * std::cos(v)), r, 0};
       }},
  };
}

TEST(StepGeometry, AnalyticSurfacesInvertAndDifferentiate) {
  for (const SurfaceCase& c : surface_cases()) {
    for (int i = 0; i <= 8; ++i)
      for (int j = 0; j <= 6; ++j) {
        const double u = -pi + 2 * pi * (i + 0.5) / 9.0;
        const double v = c.v_lo + (c.v_hi - c.v_lo) * (j + 0.5) / 7.0;
        const std::string where = c.name + " at " + std::to_string(u) + ", " + std::to_string(v);
        const Vec3 p = c.surface.point_at(u, v);
        const Vec3 expected_normal = c.normal(u, v);
        const Vec3 normal = c.surface.normal_at(u, v);
        // Central differences with step 1e-6 leave rounding of about 1e-10.
        EXPECT_LE(distance(normal, expected_normal), 1e-9) << where;
        // On the surface and along its normal, the parameters come back.
        for (double offset : {0.0, 0.1, -0.1}) {
          const auto [pu, pv] = c.surface.params_of(vec3::add(p, vec3::scale(expected_normal, offset)));
          EXPECT_NEAR(pu, u, 1e-12) << where << " offset " << offset;
          EXPECT_NEAR(pv, v, 1e-12) << where << " offset " << offset;
        }
        const auto sizes = c.surface.derivative_sizes(u, v, 1e-4, 1e-4);
        const auto expected = c.sizes(u, v);
        for (int k = 0; k < 5; ++k) EXPECT_NEAR(sizes[k], expected[k], 1e-6) << where << " size " << k;
      }
  }
}

TEST(StepGeometry, SurfaceEdgeCases) {
  const StepFrame standard = step::frame_from_axes({}, {0, 0, 1}, std::nullopt);
  const StepSurface cylinder{StepSurface::Cylinder{1.0, standard}};
  const Vec3 n = cylinder.normal_at(0, 0);
  EXPECT_NEAR(n[0], 1.0, 1e-12);
  EXPECT_NEAR(n[1], 0.0, 1e-12);
  EXPECT_NEAR(n[2], 0.0, 1e-12);
  // On a cone's axis u is atan2(0, 0) = 0.
  const StepSurface cone{StepSurface::Cone{2.0, pi / 4, standard}};
  EXPECT_EQ(cone.params_of({0, 0, 1})[0], 0.0);
  const auto carrier = std::get<Carrier::Cone>(cone.to_carrier().value);
  EXPECT_NEAR(distance(carrier.apex, {0, 0, -2}), 0.0, 1e-15);
  EXPECT_NEAR(carrier.slope, 1.0, 1e-15);
  // Plane sizes are exact: 1, 1 and no curvature.
  const auto sizes = StepSurface{StepSurface::Plane{tilted()}}.derivative_sizes(0.3, -0.7, 0.01, 0.02);
  const std::array<double, 5> plane{1, 1, 0, 0, 0};
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(sizes[k], plane[k], 1e-10) << k;
  // A cone of half-angle 0 is the cylinder of its radius, not an apex at infinity.
  const Carrier flat = StepSurface{StepSurface::Cone{2.0, 0.0, standard}}.to_carrier();
  ASSERT_EQ(flat.kind(), CarrierKind::Cylinder);
  EXPECT_EQ(std::get<Carrier::Cylinder>(flat.value).radius, 2.0);
}

// A rational quadratic cylinder of radius 2 and height 3 about z: closed in u, open in v.
std::shared_ptr<const NurbsSurface> nurbs_cylinder() {
  const double s = std::sqrt(0.5);
  const std::array<std::array<double, 2>, 9> ring{
      {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}}};
  std::vector<Vec3> points;
  std::vector<double> weights;
  for (std::size_t k = 0; k < 9; ++k)
    for (double z : {0.0, 3.0}) {
      points.push_back({2 * ring[k][0], 2 * ring[k][1], z});
      weights.push_back(k % 2 ? s : 1.0);
    }
  auto surface = NurbsSurface::create({2, 1}, {std::vector<double>{0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4}, {0, 0, 1, 1}},
                                      {9, 2}, points, weights);
  EXPECT_TRUE(surface.ok());
  return std::make_shared<const NurbsSurface>(std::move(surface).value());
}

TEST(StepGeometry, CarriersCarryTheSameSurface) {
  std::vector<std::pair<std::string, StepSurface>> surfaces;
  for (const SurfaceCase& c : surface_cases()) surfaces.emplace_back(c.name, c.surface);
  surfaces.emplace_back("negative cone", StepSurface{StepSurface::Cone{1.5, -0.3, tilted()}});
  surfaces.emplace_back("nurbs", StepSurface{StepSurface::Nurbs{nurbs_cylinder()}});
  for (const auto& [name, surface] : surfaces) {
    const Surface evaluable = surface.to_carrier().to_surface({});
    for (int i = 0; i < 40; ++i) {
      const double u = name == "nurbs" ? 0.1 * i : -pi + 2 * pi * (i + 0.5) / 40.0;
      const double v = name == "nurbs" ? 0.0125 + 0.025 * i : -1.2 + 0.06 * i;
      const Vec3 p = surface.point_at(u, v);
      const Surface::Foot foot = evaluable.closest_point(p);
      EXPECT_LE(distance(foot.point, p), 1e-12 * 8) << name << " " << u << ", " << v;
      // The carrier's normal is on the same side as the file surface's.
      EXPECT_GT(vec3::dot(foot.normal, surface.normal_at(u, v)), 1 - 1e-9) << name << " " << u << ", " << v;
    }
  }
  // Fields by the table: the frame's origin, z and x.
  const StepFrame f = tilted();
  const auto cyl = std::get<Carrier::Cylinder>(StepSurface{StepSurface::Cylinder{2, f}}.to_carrier().value);
  EXPECT_EQ(cyl.origin, f.origin);
  EXPECT_EQ(cyl.axis, f.z);
  EXPECT_EQ(cyl.reference, f.x);
  const auto plane = std::get<Carrier::Plane>(StepSurface{StepSurface::Plane{f}}.to_carrier().value);
  EXPECT_EQ(plane.normal, f.z);
  const auto torus = std::get<Carrier::Torus>(StepSurface{StepSurface::Torus{4, 1, f}}.to_carrier().value);
  EXPECT_EQ(torus.major_radius, 4.0);
  EXPECT_EQ(torus.minor_radius, 1.0);
  // A NURBS carrier shares the surface.
  const auto shared = nurbs_cylinder();
  const Carrier nurbs = StepSurface{StepSurface::Nurbs{shared}}.to_carrier();
  EXPECT_EQ(std::get<Carrier::Nurbs>(nurbs.value).surface.get(), shared.get());
  EXPECT_EQ(shared.use_count(), 2);
}

TEST(StepGeometry, SeamProbeFindsClosedDirections) {
  const auto surface = nurbs_cylinder();
  const StepSurface step_surface{StepSurface::Nurbs{surface}};
  double scale = 0;
  for (const Vec3& p : surface->control_points) scale = std::max(scale, distance(p, surface->control_points[0]));
  for (int k = 0; k <= 8; ++k) {
    // u runs round the cylinder: its two ends meet; v runs along it: they do not.
    EXPECT_FALSE(step::seam_probe(*surface, false, {0, 4}, {0, 1}, scale, k)) << k;
    EXPECT_TRUE(step::seam_probe(*surface, true, {0, 4}, {0, 1}, scale, k)) << k;
  }
  // NURBS inversion: a point of the surface maps back onto it.
  for (double u : {0.3, 1.7, 3.2})
    for (double v : {0.2, 0.8}) {
      const Vec3 p = step_surface.point_at(u, v);
      const auto [pu, pv] = step_surface.params_of(p);
      EXPECT_LE(distance(step_surface.point_at(pu, pv), p), 1e-9) << u << ", " << v;
    }
}

TEST(StepGeometry, ParameterCurves) {
  const double s = std::sqrt(0.5);
  auto arc = step::bspline_curve2({0, 0, 0, 1, 1, 1}, {{1, 0}, {1, 1}, {0, 1}}, {1, s, 1}, 2, 1);
  ASSERT_TRUE(arc.ok());
  // The rational quadratic quarter circle stays on the unit circle and clamps at its ends.
  for (int i = -2; i <= 12; ++i) {
    const Point2 p = arc->point_at(i / 10.0);
    EXPECT_NEAR(std::hypot(p[0], p[1]), 1.0, 1e-15) << i;
  }
  EXPECT_EQ(arc->point_at(-1.0), (Point2{1, 0}));
  EXPECT_EQ(arc->point_at(2.0), (Point2{0, 1}));
  struct Case {
    StepCurve2 curve;
    double t;
    Point2 expected;
  };
  for (const Case& c : std::vector<Case>{
           {{StepCurve2::Line{{1, 2}, {3, -1}}}, 2.0, {7, 0}},
           {{StepCurve2::Circle{{1, 1}, {0, 1}, 2}}, 0.0, {1, 3}},
           {{StepCurve2::Circle{{1, 1}, {0, 1}, 2}}, pi / 2, {-1, 1}},
           {{StepCurve2::Ellipse{{0, 0}, {s, s}, 2, 1}}, 0.0, {2 * s, 2 * s}},
           {{StepCurve2::Ellipse{{0, 0}, {s, s}, 2, 1}}, pi / 2, {-s, s}},
       }) {
    const Point2 p = c.curve.point_at(c.t);
    EXPECT_NEAR(p[0], c.expected[0], 1e-15);
    EXPECT_NEAR(p[1], c.expected[1], 1e-15);
  }
}

}  // namespace
