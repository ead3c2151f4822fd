/*
 * Works out the edge length that one triangle asks for and whether that length also acts as a hard
 * cap. A requested size is picked from the sheet, key or region lists and lowered by the caps; a
 * curved carrier then adds a chord limit from its bend radius near the triangle's centroid.
 * bend_radius turns each kind of surface into its largest principal curvature and inverts it, with
 * the two curvature helpers serving profile curves and NURBS patches. An empty result means the
 * curvature could not be evaluated, which facet_size reports as a flag while treating the spot as
 * flat. Nothing is stored between calls.
 */
#include "geometry-kernel/tet/sizing/facet_size.hpp"

#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/overloaded.hpp"
#include "geometry-kernel/exact/interval.hpp"
#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/geom/surface.hpp"

namespace tessark::tree {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Curvatures at or below this count as flat.
constexpr double FLAT_CURVATURE = 1e-12;

// The plane curvature |x'y'' - y'x''| / |c'|^3 of a profile at t, and its first
// derivative's length and point (0 curvature where the speed is below 1e-15).
struct ProfileBend {
  double curvature = 0.0;
  double speed = 0.0;
  Point2 point{};
  Point2 d1{};
};
ProfileBend profile_bend(const NurbsCurve2& profile, double t) {
  const auto [p, d1, d2] = profile.eval_d2(t);
  ProfileBend b;
  b.point = p;
  b.d1 = d1;
  b.speed = std::hypot(d1[0], d1[1]);
  // With d1 = (2, 0) and d2 = (0, 4) this gives 8 / 2^3 = 1. Below the speed limit the curvature
  // keeps its 0, which avoids dividing by a vanishing cube and later reads as an infinite radius.
  if (b.speed >= 1e-15) b.curvature = std::fabs(d1[0] * d2[1] - d1[1] * d2[0]) / (b.speed * b.speed * b.speed);
  return b;
}

// The larger absolute principal curvature of a NURBS surface near (u, v): the
// parameters are pulled toward the domain's centre by 0, 1e-9, 1e-6 and 1e-3 of the way
// until the first fundamental form is not singular; none when it stays singular.
std::optional<double> nurbs_curvature(const NurbsSurface& s, std::array<double, 2> uv) {
  const double cu = 0.5 * (s.knots_u[s.degrees[0]] + s.knots_u[s.counts[0]]);
  const double cv = 0.5 * (s.knots_v[s.degrees[1]] + s.knots_v[s.counts[1]]);
  // The first pass tries the point itself. The later ones matter at collapsed patch edges, such as
  // a pole, where one tangent vanishes on the edge but not just inside it.
  for (const double k : {0.0, 1e-9, 1e-6, 1e-3}) {
    const double u = uv[0] + k * (cu - uv[0]), v = uv[1] + k * (cv - uv[1]);
    const auto d = s.eval_derivs(u, v);
    const Vec3 &su = d[1], &sv = d[2];
    const double e = vec3::dot(su, su), f = vec3::dot(su, sv), g = vec3::dot(sv, sv);
    const double det = e * g - f * f;
    // det / (e g) is the squared sine of the angle between the tangents, so the test is relative
    // and does not depend on how the patch is parameterised. Written as a negation, it also
    // rejects a NaN.
    if (!(det > 1e-24 * std::fmax(e * g, std::numeric_limits<double>::min()))) continue;
    // The squared length of su x sv equals det, so this is the unit normal. Its sign does not
    // matter, because the result takes absolute values.
    const Vec3 n = vec3::scale(vec3::cross(su, sv), 1.0 / std::sqrt(det));
    const double l = vec3::dot(d[3], n), m = vec3::dot(d[4], n), nn = vec3::dot(d[5], n);
    // Mean curvature h and Gaussian curvature kk give the principal curvatures h ± sqrt(h^2 - kk).
    // For e = g = 1, f = m = 0 and l = nn = 0.5, h is 0.5 and kk is 0.25, so both are 0.5, a
    // radius of 2. The clamp at 0 below absorbs rounding where the two curvatures coincide.
    const double h = (e * nn + g * l - 2.0 * f * m) / (2.0 * det);
    const double kk = (l * nn - m * m) / det;
    const double r = std::sqrt(std::fmax(h * h - kk, 0.0));
    return std::fmax(std::fabs(h + r), std::fabs(h - r));
  }
  return std::nullopt;
}

double radius_of(double curvature) { return curvature <= FLAT_CURVATURE ? INF : 1.0 / curvature; }

}  // namespace

std::optional<double> bend_radius(const Surface& surface, const Vec3& g) {
  using R = std::optional<double>;
  // A triangle's centroid generally lies off its curved surface, so the position-dependent cases
  // first map g to surface parameters.
  return std::visit(
      quellon::Overloaded{
          [](const Surface::Plane&) -> R { return INF; },
          [](const Surface::Cylinder& s) -> R { return radius_of(1.0 / s.radius); },
          [](const Surface::Sphere& s) -> R { return radius_of(1.0 / s.radius); },
          [](const Surface::Tube& s) -> R { return radius_of(1.0 / s.radius); },
          [&](const Surface::Cone& s) -> R {
            // rho is the radius of the cone's circle at the height of g. At a half angle of 45
            // degrees and height 2, rho is 2 and the curvature 0.707 / 2, a bend radius of about
            // 2.83.
            const double rho = surface.project(g)[1] * std::tan(s.half_angle);
            if (!(rho > 0.0)) return std::nullopt;
            return radius_of(std::cos(s.half_angle) / rho);
          },
          [&](const Surface::Torus& s) -> R {
            // The tube's own circle bends by 1 / b, the circle around the axis by the second term.
            // With a = 1.5 and b = 1 the inner side (cos v = -1) gives 1 / 0.5 = 2, which beats 1,
            // so the radius there is 0.5.
            const double v = surface.project(g)[1];
            const double a = s.major_radius, b = s.minor_radius;
            return radius_of(detail::max_num(1.0 / b, std::fabs(std::cos(v) / (a + b * std::cos(v)))));
          },
          [&](const Surface::Extrusion& s) -> R {
            // An extrusion is straight along its sweep, so only the profile bends.
            return radius_of(profile_bend(*s.profile, surface.project(g)[0]).curvature);
          },
          [&](const Surface::Revolution& s) -> R {
            const ProfileBend b = profile_bend(*s.profile, surface.project(g)[1]);
            const double x = b.point[0];
            double k = b.curvature;
            // The second principal curvature comes from turning about the axis at distance x. A
            // profile running parallel to the axis at x = 2 gives 1 / 2, as on a cylinder. Close
            // to the axis the quotient would blow up, so the profile's curvature stands alone.
            if (b.speed > 0.0 && x > 1e-12 * std::fmax(b.speed, 1.0))
              k = detail::max_num(k, std::fabs(b.d1[1] / b.speed) / x);
            return radius_of(k);
          },
          [&](const Surface::Nurbs& s) -> R {
            const auto k = nurbs_curvature(*s.surface, s.surface->closest_params(g));
            if (!k) return std::nullopt;
            return radius_of(*k);
          },
          [&](const Surface::Discrete& s) -> R {
            // Radii are stored per triangle of the discrete surface; with no list, or an index
            // past it, the spot counts as flat.
            if (s.surface->radii.empty()) return INF;
            const std::uint32_t t = s.surface->closest_point(g).triangle;
            return t < s.surface->radii.size() ? s.surface->radii[t] : INF;
          },
      },
      surface.value);
}

FacetSize facet_size(const FacetSizeInput& in, std::uint32_t t) {
  const Plc& plc = in.plc;
  QUELLON_ASSERT(t < plc.triangles.size() && t < plc.triangle_faces.size() && t < plc.triangle_regions.size() &&
                     t < plc.triangle_sheets.size(),
                 "triangle out of range");
  const std::uint32_t face = plc.triangle_faces[t];
  QUELLON_ASSERT(face < plc.carriers.size() && face < plc.face_solids.size(), "triangle face out of range");
  const double h_def = in.default_size;

  double h0;
  // The first list with an entry decides: with a default of 5, a keyed size of 3 holds even if a
  // region asks for 2. Without a sheet or keyed size the smaller of the two regions' sizes wins,
  // region id 0 is skipped, and no choice exceeds the default.
  if (const auto own = in.sheet_sizes.find(plc.triangle_sheets[t])) {
    h0 = detail::min_num(*own, h_def);
  } else if (const auto keyed = in.keyed_sizes.find(plc.face_solids[face])) {
    h0 = detail::min_num(*keyed, h_def);
  } else {
    h0 = h_def;
    for (const std::uint32_t region : {plc.triangle_regions[t].front, plc.triangle_regions[t].back})
      if (region != 0) h0 = detail::min_num(h0, in.region_sizes.find(region).value_or(h_def));
  }

  FacetSize out;
  const Carrier& carrier = plc.carriers[face];
  double radius = INF;
  if (carrier.kind() != CarrierKind::Plane && carrier.kind() != CarrierKind::Facets) {
    const PlcTriangle& tri = plc.triangles[t];
    for (const std::uint32_t v : tri) QUELLON_ASSERT(v < plc.vertices.size(), "triangle vertex out of range");
    const std::array<Vec3, 3> corners{plc.vertices[tri[0]], plc.vertices[tri[1]], plc.vertices[tri[2]]};
    Vec3 g;
    for (int a = 0; a < 3; ++a) g[a] = (corners[0][a] + corners[1][a] + corners[2][a]) / 3.0;
    const auto r = bend_radius(carrier.to_surface(corners), g);
    out.curvature_undefined = !r.has_value();
    radius = r.value_or(INF);
  }

  const CurvatureRule rule =
      t < in.rules.size() ? in.rules[t] : CurvatureRule{CurvatureRule::RELATIVE, 1, in.sizing.face_curvature_default};
  // A discrete carrier's radii never fall below its facets' spacing, so its chords
  // follow its bends down to the facets and no finer.
  const double chord = radius == INF ? INF : rule.surface_step(radius);

  const double cap = t < in.caps.size() ? in.caps[t] : INF;
  // The chord is kept out of base so that hard_cap reflects requested sizes and caps alone. With
  // base 2, chord 0.5 and threshold 3, size is 0.5 and hard_cap 2; with threshold 1, hard_cap is
  // infinite.
  const double base =
      detail::min_num(detail::min_num(detail::min_num(h0, cap), in.sizing.maxh), in.sizing.limit_2);
  out.size = detail::min_num(base, chord);
  out.hard_cap = base < in.threshold ? base : INF;
  return out;
}

}  // namespace tessark::tree
