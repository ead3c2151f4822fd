/*
 * Works out where a surface's parameter plane repeats or collapses to a point, and evaluates the
 * surface with that knowledge. Analytic kinds get their periods and poles from their formulas,
 * while a B-spline's are measured by sampling its four sides. The evaluating methods then use the
 * periods and domain start to wrap B-spline parameters, so these must be filled in first. The
 * result keeps a pointer to the surface, which must outlive it.
 */
#include "geometry-kernel/step/tessellate/domain_surface.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "geometry-kernel/step/geometry.hpp"

namespace tessark {

namespace {

constexpr double kTurn = 2 * std::numbers::pi;

// p taken into [lo, lo + period] by whole periods; a parameter inside stays as it is.
double wrapped(double p, double lo, double period) {
  // Without this test the upper end would fold onto the lower: with lo = 0 and period 1, p = 1
  // stays 1, while p = 2.25 becomes 0.25.
  if (lo <= p && p <= lo + period) return p;
  return std::clamp(p - period * std::floor((p - lo) / period), lo, lo + period);
}

void nurbs_poles_and_periods(const NurbsSurface& s, DomainSurface& out) {
  // A B-spline's domain runs from the knot at its degree to the knot at its control point count:
  // degree 2 with 4 points and knots 0 0 0 1 2 2 2 gives 0 to 2.
  const double u0 = s.knots_u[s.degrees[0]], u1 = s.knots_u[s.counts[0]];
  const double v0 = s.knots_v[s.degrees[1]], v1 = s.knots_v[s.counts[1]];
  double size = 0.0;
  for (const Vec3& p : s.control_points) size = std::max(size, vec3::norm(vec3::sub(p, s.control_points[0])));
  // The floor keeps the tolerance above zero when all control points coincide.
  const double scale = std::max(size, 1e-300);
  const double tolerance = 1e-9 * scale;
  out.domain_start = {u0, v0};

  // Sides u = u0, u = u1 (u constant), then v = v0, v = v1.
  const auto side_point = [&](int direction, double value, double k) {
    if (direction == 0) return s.point_at(value, v0 + (k / 8) * (v1 - v0));
    return s.point_at(u0 + (k / 8) * (u1 - u0), value);
  };
  for (int direction = 0; direction < 2; ++direction)
    for (double value : direction == 0 ? std::array{u0, u1} : std::array{v0, v1}) {
      const Vec3 first = side_point(direction, value, 0);
      bool pole = true;
      // Nine evenly spaced points stand for the side, and the first one that strays from the start
      // ends the test.
      for (int k = 1; k <= 8 && pole; ++k) pole = vec3::norm(vec3::sub(side_point(direction, value, k), first)) <= tolerance;
      if (pole) out.poles.push_back({direction, value, first});
    }

  const auto closed = [&](bool along_u) {
    for (int k = 0; k <= 8; ++k)
      if (step::seam_probe(s, along_u, {u0, u1}, {v0, v1}, scale, k)) return false;
    return true;
  };
  // The flag and the direction are crossed: the probes made with false settle the period of u,
  // those made with true that of v.
  if (closed(false)) out.periodicity[0] = {true, u1 - u0};
  if (closed(true)) out.periodicity[1] = {true, v1 - v0};
}

}  // namespace

Vec3 DomainSurface::point_at(double u, double v) const {
  if (surface->kind() == StepSurface::Kind::Nurbs) {
    if (periodicity[0].periodic) u = wrapped(u, domain_start[0], periodicity[0].period);
    if (periodicity[1].periodic) v = wrapped(v, domain_start[1], periodicity[1].period);
  }
  return surface->point_at(u, v);
}

double DomainSurface::distance_near(const Vec3& p, const Point2& start) const {
  if (surface->kind() != StepSurface::Kind::Nurbs) {
    const auto [u, v] = surface->params_of(p);
    return vec3::norm(vec3::sub(surface->point_at(u, v), p));
  }
  const NurbsSurface& s = *std::get<StepSurface::Nurbs>(surface->value).surface;
  // The descent has to begin inside the domain, so a start from an unwrapped loop is first brought
  // back by whole periods.
  std::array<double, 2> from = start;
  for (int d = 0; d < 2; ++d)
    if (periodicity[d].periodic) from[d] = wrapped(from[d], domain_start[d], periodicity[d].period);
  const Vec3 gap = vec3::sub(s.point_at(from[0], from[1]), p);
  const double start_distance2 = vec3::dot(gap, gap);
  return std::sqrt(s.refine_params(from, p, start_distance2).distance2);
}

std::array<double, 5> DomainSurface::derivative_sizes(double u, double v, double hu, double hv) const {
  // Steps of hu or hv may cross a seam, so the points are taken through the wrapping evaluation.
  return step::derivative_sizes_by([this](double a, double b) { return point_at(a, b); }, u, v, hu, hv);
}

namespace tessellate {

DomainSurface domain_surface(const StepSurface& surface) {
  DomainSurface out;
  out.surface = &surface;
  const Periodicity turn{true, kTurn};
  switch (surface.kind()) {
    case StepSurface::Kind::Plane:
      break;
    case StepSurface::Kind::Cylinder:
      out.periodicity[0] = turn;
      break;
    case StepSurface::Kind::Cone: {
      out.periodicity[0] = turn;
      const auto& cone = std::get<StepSurface::Cone>(surface.value);
      const double slope = std::tan(cone.semi_angle);
      // The radius at v is radius + v * slope, which vanishes at the apex: radius 2 and slope 0.5
      // give v = -4. A slope near zero is almost a cylinder, whose apex would lie too far off to
      // use.
      if (std::abs(slope) > 1e-12) {
        const double value = -cone.radius / slope;
        out.poles.push_back({1, value, surface.point_at(0, value)});
      }
      break;
    }
    case StepSurface::Kind::Sphere:
      out.periodicity[0] = turn;
      // Every u gives the same point at a pole, so u = 0 serves for all.
      for (double value : {-std::numbers::pi / 2, std::numbers::pi / 2})
        out.poles.push_back({1, value, surface.point_at(0, value)});
      out.latitudes = {-std::numbers::pi / 2, std::numbers::pi / 2};
      break;
    case StepSurface::Kind::Torus:
      out.periodicity = {turn, turn};
      break;
    case StepSurface::Kind::Nurbs:
      nurbs_poles_and_periods(*std::get<StepSurface::Nurbs>(surface.value).surface, out);
      break;
  }
  return out;
}

}  // namespace tessellate
}  // namespace tessark
