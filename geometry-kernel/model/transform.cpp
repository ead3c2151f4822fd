// The user's moves of a solid or sheet: translate, rotate, mirror and stretch,
// validated, turned into one affine map and applied with the carrier and orientation
// rules that keep the solid truthful and facing out.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/overloaded.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/stretched_carrier.hpp"
#include "geometry-kernel/transform_op.hpp"

namespace tessark {

namespace {

using namespace vec3;
using quellon::Error;

bool finite_vector(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

bool nonzero_finite(const Vec3& v) { return finite_vector(v) && (v[0] != 0 || v[1] != 0 || v[2] != 0); }

Error finite_values() { return Error::value("transform values must be finite"); }

// The first bad value of `op`, if any: the axis, normal or factors first (each with its
// own text), then every other value must be finite.
std::optional<Error> invalid(const TransformOp& op) {
  return std::visit(
      quellon::Overloaded{
          [](const TransformOp::Translate& t) -> std::optional<Error> {
            if (!finite_vector(t.d)) return finite_values();
            return std::nullopt;
          },
          [](const TransformOp::Rotate& r) -> std::optional<Error> {
            if (!nonzero_finite(r.axis)) return Error::value("a rotation axis must be a nonzero vector");
            if (!std::isfinite(r.angle) || !finite_vector(r.centre)) return finite_values();
            return std::nullopt;
          },
          [](const TransformOp::Mirror& m) -> std::optional<Error> {
            if (!nonzero_finite(m.normal)) return Error::value("a mirror normal must be a nonzero vector");
            if (!finite_vector(m.point)) return finite_values();
            return std::nullopt;
          },
          [](const TransformOp::Stretch& s) -> std::optional<Error> {
            const Vec3& f = s.factors;
            if (!finite_vector(f) || f[0] == 0 || f[1] == 0 || f[2] == 0)
              return Error::value("stretch factors [" + quellon::text::record(f[0]) + ", " +
                                  quellon::text::record(f[1]) + ", " + quellon::text::record(f[2]) +
                                  "] must be finite and nonzero");
            if (!finite_vector(s.centre)) return finite_values();
            return std::nullopt;
          },
      },
      op.value);
}

// The affine map of a valid operation; the formulas of TransformOp::apply_point as a
// matrix. The axis and the normal are made unit through vec3::direction, so a tiny or
// huge vector keeps its direction.
Transform affine_map(const TransformOp& op) {
  auto fixed_point_shift = [](const std::array<double, 9>& m, const Vec3& c) {
    const Transform linear{m, {}};
    return sub(c, linear.apply_direction(c));
  };
  return std::visit(
      quellon::Overloaded{
          [](const TransformOp::Translate& t) { return Transform{{1, 0, 0, 0, 1, 0, 0, 0, 1}, t.d}; },
          [&](const TransformOp::Rotate& r) {
            const Vec3 k = direction(r.axis);
            const double c = std::cos(r.angle), s = std::sin(r.angle), a = 1.0 - c;
            const std::array<double, 9> m{c + a * k[0] * k[0],        -s * k[2] + a * k[0] * k[1], s * k[1] + a * k[0] * k[2],
                                          s * k[2] + a * k[1] * k[0],  c + a * k[1] * k[1],        -s * k[0] + a * k[1] * k[2],
                                          -s * k[1] + a * k[2] * k[0], s * k[0] + a * k[2] * k[1], c + a * k[2] * k[2]};
            return Transform{m, fixed_point_shift(m, r.centre)};
          },
          [&](const TransformOp::Mirror& mirror) {
            const Vec3 n = direction(mirror.normal);
            std::array<double, 9> m{};
            for (int i = 0; i < 3; ++i)
              for (int j = 0; j < 3; ++j) m[3 * i + j] = (i == j ? 1.0 : 0.0) - 2.0 * n[i] * n[j];
            return Transform{m, fixed_point_shift(m, mirror.point)};
          },
          [](const TransformOp::Stretch& s) {
            const Vec3& f = s.factors;
            return Transform{{f[0], 0, 0, 0, f[1], 0, 0, 0, f[2]},
                             {(1 - f[0]) * s.centre[0], (1 - f[1]) * s.centre[1], (1 - f[2]) * s.centre[2]}};
          },
      },
      op.value);
}

// The share of a solid's diagonal by which making a turn exact may move its points:
// scene assembly takes axis-aligned faces this close as one face.
constexpr double kExactTurnTolerance = 1e-9;

// A turn or a mirror that maps the axes onto the axes (a half turn about (1, 1, 0), a
// third of a turn about (1, 1, 1), a full turn, a turn by 1e-12) comes out of the
// formulas with zeros and ones that are only nearly so: the solid's axis-aligned faces
// tilt by round-off, and a face set against another solid's no longer lies on it. The
// map with the exact signed permutation and the same fixed point, where that moves no
// point of the solid's box by more than kExactTurnTolerance of its diagonal.
std::optional<Transform> exact_axis_map(const Transform& map, const Vec3& fixed, const FacetedSolid& solid) {
  const std::array<double, 9>& m = map.linear;
  std::array<double, 9> p{};
  std::array<bool, 3> column_used{};
  for (int i = 0; i < 3; ++i) {
    int k = 0;
    for (int j = 1; j < 3; ++j)
      if (std::fabs(m[3 * i + j]) > std::fabs(m[3 * i + k])) k = j;
    if (column_used[k]) return std::nullopt;
    column_used[k] = true;
    p[3 * i + k] = m[3 * i + k] < 0 ? -1.0 : 1.0;
  }
  if (p == m) return std::nullopt;
  constexpr double big = std::numeric_limits<double>::max();
  Vec3 lo{big, big, big}, hi{-big, -big, -big};
  auto grow = [&](const Vec3& q) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], q[k]);
      hi[k] = std::max(hi[k], q[k]);
    }
  };
  for (const Tri& t : solid.triangles)
    for (const Vec3& q : t.v) grow(q);
  for (const Vec3& q : solid.points) grow(q);
  if (!(lo[0] <= hi[0] && lo[1] <= hi[1] && lo[2] <= hi[2])) return std::nullopt;
  std::array<double, 9> change{};
  for (int k = 0; k < 9; ++k) change[k] = m[k] - p[k];
  const Transform difference{change, {}};
  double moved = 0.0;
  for (int c = 0; c < 8; ++c) {
    const Vec3 corner{(c & 1) ? hi[0] : lo[0], (c & 2) ? hi[1] : lo[1], (c & 4) ? hi[2] : lo[2]};
    moved = std::max(moved, norm(difference.apply_direction(sub(corner, fixed))));
  }
  if (!(moved <= kExactTurnTolerance * norm(sub(hi, lo)))) return std::nullopt;
  const Transform linear{p, {}};
  return Transform{p, sub(fixed, linear.apply_direction(fixed))};
}

// A uniform stretch by f: radii scale by |f|, a revolution's profile too (its axis and
// reference made unit again). Extrusions are mapped whole (stretched_carrier); cones,
// planes, meshes and NURBS are already right.
void scale_carrier(Carrier& carrier, double f) {
  using C = Carrier;
  const double a = std::abs(f);
  std::visit(quellon::Overloaded{
                 [&](C::Cylinder& c) { c.radius *= a; },
                 [&](C::Sphere& s) { s.radius *= a; },
                 [&](C::Tube& t) { t.radius *= a; },
                 [&](C::Torus& t) {
                   t.major_radius *= a;
                   t.minor_radius *= a;
                 },
                 [&](C::Revolution& r) {
                   NurbsCurve2 profile = *r.profile;
                   for (Point2& p : profile.control_points) p = {p[0] * a, p[1] * a};
                   r.profile = std::make_shared<const NurbsCurve2>(std::move(profile));
                   r.axis = unit_or_same(r.axis);
                   r.reference = unit_or_same(r.reference);
                 },
                 [](auto&) {},
             },
             carrier.value);
}

// Each face's corners (of `solid`) and triangles (of `mapped`), face by face.
struct FacetsByFace {
  std::vector<std::vector<Vec3>> corners;
  std::vector<std::vector<Tri>> triangles;
};
FacetsByFace facets_by_face(const FacetedSolid& solid, const FacetedSolid& mapped) {
  FacetsByFace out{std::vector<std::vector<Vec3>>(solid.carriers.size()),
                 std::vector<std::vector<Tri>>(solid.carriers.size())};
  for (std::size_t t = 0; t < solid.triangles.size() && t < solid.triangle_faces.size(); ++t) {
    const std::uint32_t f = solid.triangle_faces[t];
    if (f >= out.corners.size()) continue;
    out.corners[f].insert(out.corners[f].end(), solid.triangles[t].v.begin(), solid.triangles[t].v.end());
    out.triangles[f].push_back(mapped.triangles[t]);
  }
  return out;
}

// The carriers of a stretched solid: scaled in place by a uniform stretch, and by any
// other every curved analytic carrier replaced by its exact image in a form whose
// bends the mesher reads (stretched_carrier); an extrusion is mapped whole either way.
void stretch_carriers(FacetedSolid& out, const FacetedSolid& solid, const Transform& map, bool uniform) {
  std::optional<FacetsByFace> facets;
  for (std::size_t f = 0; f < out.carriers.size(); ++f) {
    if (uniform && out.carriers[f].kind() != CarrierKind::Extrusion) {
      scale_carrier(out.carriers[f], map.linear[0]);
      continue;
    }
    if (!facets) facets = facets_by_face(solid, out);
    if (auto image = stretched_carrier(solid.carriers[f], map, facets->corners[f], facets->triangles[f]))
      out.carriers[f] = std::move(*image);
  }
}

// The conic centre + cos t p + sin t q as a record: a circle when p and q are
// perpendicular and equally long (within rounding), else an ellipse on its principal
// axes (the parameter shifted so that they are perpendicular).
decltype(EdgeCurve::curve) conic_record(const Vec3& centre, const Vec3& p, const Vec3& q) {
  const double pq = dot(p, q), pp = dot(p, p), qq = dot(q, q);
  const bool perpendicular = std::fabs(pq) <= 1e-9 * std::sqrt(pp * qq);
  if (perpendicular && std::fabs(pp - qq) <= 1e-9 * (pp + qq))
    return EdgeCurve::Circle{centre, unit_or_same(cross(p, q)), unit_or_same(p), std::sqrt(pp)};
  const double t0 = perpendicular ? 0.0 : 0.5 * std::atan2(2 * pq, pp - qq);
  const double c = std::cos(t0), s = std::sin(t0);
  const Vec3 a = add(scale(p, c), scale(q, s)), b = sub(scale(q, c), scale(p, s));
  return EdgeCurve::Ellipse{centre, unit_or_same(a), unit_or_same(b), norm(a), norm(b)};
}

// A circle or an ellipse after a stretch with linear part `m`. The affine map keeps the
// radii and scales the frame vectors, which then describe another curve: a circle's
// second semi-diameter (normal × x_axis) is scaled twice, so a stretch from millimetres
// to metres flattens the circle to a line. The images of the two semi-diameters give
// the stretched curve again.
void stretch_edge_curve(EdgeCurve& out, const EdgeCurve& in, const std::array<double, 9>& m) {
  const Transform linear{m, {}};
  if (const auto* c = std::get_if<EdgeCurve::Circle>(&in.curve)) {
    const Vec3 p = linear.apply_direction(scale(c->x_axis, c->radius));
    const Vec3 q = linear.apply_direction(scale(cross(c->normal, c->x_axis), c->radius));
    out.curve = conic_record(std::get<EdgeCurve::Circle>(out.curve).centre, p, q);
  } else if (const auto* e = std::get_if<EdgeCurve::Ellipse>(&in.curve)) {
    const Vec3 p = linear.apply_direction(scale(e->axis_a, e->radius_a));
    const Vec3 q = linear.apply_direction(scale(e->axis_b, e->radius_b));
    out.curve = conic_record(std::get<EdgeCurve::Ellipse>(out.curve).centre, p, q);
  }
}

// Facets, loops and plane normals turned the other way round.
void reverse_orientation(FacetedSolid& solid) {
  for (Tri& t : solid.triangles) std::swap(t.v[1], t.v[2]);
  for (FaceLoops& loops : solid.face_loops) {
    std::reverse(loops.outer.begin(), loops.outer.end());
    for (auto& hole : loops.holes) std::reverse(hole.begin(), hole.end());
  }
  // Plane normals were mapped with the facets, so they point inward too.
  for (Carrier& c : solid.carriers)
    if (auto* plane = std::get_if<Carrier::Plane>(&c.value)) plane->normal = scale(plane->normal, -1.0);
}

}  // namespace

quellon::Result<FacetedSolid> FacetedSolid::transform(FacetedSolid solid, const TransformOp& op) {
  if (auto error = invalid(op)) return quellon::fail(std::move(*error));
  Transform map = affine_map(op);
  if (const auto* r = std::get_if<TransformOp::Rotate>(&op.value)) {
    if (auto exact = exact_axis_map(map, r->centre, solid)) map = *exact;
  } else if (const auto* m = std::get_if<TransformOp::Mirror>(&op.value)) {
    if (auto exact = exact_axis_map(map, m->point, solid)) map = *exact;
  }
  FacetedSolid out = solid.map_affine(map.linear, map.translation);
  bool reversed = std::holds_alternative<TransformOp::Mirror>(op.value);
  if (const auto* s = std::get_if<TransformOp::Stretch>(&op.value)) {
    const Vec3& f = s->factors;
    const bool uniform = f[0] == f[1] && f[1] == f[2];
    stretch_carriers(out, solid, map, uniform);
    for (std::size_t i = 0; i < out.edge_curves.size(); ++i)
      stretch_edge_curve(out.edge_curves[i], solid.edge_curves[i], map.linear);
    // The sign of the product from the signs alone: a product of tiny factors underflows.
    reversed = ((f[0] < 0) != (f[1] < 0)) != (f[2] < 0);
  }
  if (reversed) reverse_orientation(out);
  return out;
}

}  // namespace tessark
