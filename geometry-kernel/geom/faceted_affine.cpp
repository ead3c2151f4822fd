// Affine maps of faceted solids and the operations of the Transform record.
#include <cmath>
#include <memory>

#include "common/overloaded.hpp"
#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/geom/tube.hpp"

namespace tessark {

namespace {

using namespace vec3;
using Matrix = std::array<double, 9>;

// The matrix is row-major, with entry (i, j) at m[3 * i + j]; every matrix in this file relies on
// that layout.
Vec3 times(const Matrix& m, const Vec3& d) {
  return {m[0] * d[0] + m[1] * d[1] + m[2] * d[2], m[3] * d[0] + m[4] * d[1] + m[5] * d[2],
          m[6] * d[0] + m[7] * d[1] + m[8] * d[2]};
}

// The product a·b, so as a map b acts first and a second.
Matrix times(const Matrix& a, const Matrix& b) {
  Matrix m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  return m;
}

// The determinant of the matrix with columns a, b, c.
double determinant(const Vec3& a, const Vec3& b, const Vec3& c) {
  // Expanded along the x components, each times the 2×2 minor of the other two columns' y and z;
  // the unit axes in order give 1.
  return c[0] * (a[1] * b[2] - b[1] * a[2]) + a[0] * (b[1] * c[2] - c[1] * b[2]) -
         b[0] * (a[1] * c[2] - c[1] * a[2]);
}

// The cofactor matrix det(M) M⁻ᵀ, row by row: its rows are the cross products of M's
// rows, so C (a × b) = (M a) × (M b) for any edges a, b.
Matrix cofactors(const Matrix& m) {
  const Vec3 r0{m[0], m[1], m[2]}, r1{m[3], m[4], m[5]}, r2{m[6], m[7], m[8]};
  // The cyclic order supplies the cofactor signs; swapping the factors of a product would negate
  // its row. For diag(2, 3, 4) the rows come out as diag(12, 8, 6). Nothing is divided, so a
  // singular matrix works too.
  const Vec3 c0 = cross(r1, r2), c1 = cross(r2, r0), c2 = cross(r0, r1);
  return {c0[0], c0[1], c0[2], c1[0], c1[1], c1[2], c2[0], c2[1], c2[2]};
}

// Pairs a map with the cofactors of its linear part, so they are computed once per solid. Both
// members must come from the same matrix, or plane normals stop matching the mapped facets.
struct AffineMap {
  Transform map;
  Matrix normal_map;  // the cofactor matrix

  Vec3 point(const Vec3& p) const { return map.apply_point(p); }
  Vec3 direction(const Vec3& d) const { return map.apply_direction(d); }
  Vec3 unit_direction(const Vec3& d) const { return unit_or_same(map.apply_direction(d)); }

  // Keeps order and count, so lists that refer to points by position stay valid.
  std::vector<Vec3> points(const std::vector<Vec3>& ps) const {
    std::vector<Vec3> out;
    out.reserve(ps.size());
    for (const Vec3& p : ps) out.push_back(point(p));
    return out;
  }

  // Builds a new carrier of the same kind: positions take the translation, vectors only the linear
  // part, and a plane's normal goes through the cofactors to stay perpendicular to the mapped
  // plane.
  Carrier carrier(const Carrier& c) const {
    using C = Carrier;
    return std::visit(
        quellon::Overloaded{
            [&](const C::Plane& s) -> C { return {C::Plane{point(s.origin), times(normal_map, s.normal)}}; },
            [&](const C::Facets& s) -> C { return {s}; },
            [&](const C::Discrete& s) -> C {
              return {C::Discrete{std::make_shared<const DiscreteSurface>(points(s.surface->vertices),
                                                                          s.surface->triangles)}};
            },
            [&](const C::Cylinder& s) -> C {
              return {C::Cylinder{point(s.origin), direction(s.axis), unit_direction(s.reference), s.radius}};
            },
            [&](const C::Sphere& s) -> C {
              return {C::Sphere{point(s.centre), unit_direction(s.axis), unit_direction(s.reference), s.radius}};
            },
            [&](const C::Cone& s) -> C {
              return {C::Cone{point(s.apex), direction(s.axis), unit_direction(s.reference), s.slope}};
            },
            [&](const C::Torus& s) -> C {
              return {C::Torus{point(s.centre), direction(s.axis), unit_direction(s.reference), s.major_radius,
                               s.minor_radius}};
            },
            [&](const C::Extrusion& s) -> C {
              // The three vectors are not normalised: scale and shear end up in their lengths and
              // angles, while the profile is copied untouched.
              return {C::Extrusion{point(s.origin), direction(s.u), direction(s.v), direction(s.direction), s.profile}};
            },
            [&](const C::Tube& s) -> C {
              return {C::Tube{s.radius, std::make_shared<const TubePath>(points(s.path->points))}};
            },
            [&](const C::Revolution& s) -> C {
              return {C::Revolution{point(s.origin), direction(s.axis), direction(s.reference), s.profile}};
            },
            [&](const C::Nurbs& s) -> C {
              const NurbsSurface& n = *s.surface;
              // The rational basis functions sum to one, so mapping the control points alone maps
              // the whole surface; degrees, knots and weights stay.
              auto rebuilt = NurbsSurface::create(n.degrees, {n.knots_u, n.knots_v}, n.counts, points(n.control_points),
                                                  n.weights);
              // The value is taken right below without another check, so this call must not return
              // on failure.
              if (!rebuilt.ok()) nurbs_surface::rebuild_failed(rebuilt.error().message);
              return {C::Nurbs{std::make_shared<const NurbsSurface>(std::move(rebuilt).value())}};
            },
        },
        c.value);
  }

  EdgeCurve edge_curve(const EdgeCurve& c) const {
    using E = EdgeCurve;
    // Each lambda names the variant as its return type because std::visit needs one common type
    // from all alternatives.
    auto curve = std::visit(
        quellon::Overloaded{
            [&](const E::Line& s) -> decltype(E::curve) { return E::Line{point(s.origin), direction(s.direction)}; },
            [&](const E::Circle& s) -> decltype(E::curve) {
              return E::Circle{point(s.centre), direction(s.normal), direction(s.x_axis), s.radius};
            },
            [&](const E::Ellipse& s) -> decltype(E::curve) {
              return E::Ellipse{point(s.centre), direction(s.axis_a), direction(s.axis_b), s.radius_a, s.radius_b};
            },
            [&](const E::Nurbs& s) -> decltype(E::curve) {
              // The curve is edited in a copy, leaving the one held by the source solid as it was.
              NurbsCurve moved = *s.curve;
              for (Vec3& p : moved.control_points) p = point(p);
              return E::Nurbs{std::make_shared<const NurbsCurve>(std::move(moved))};
            },
        },
        c.curve);
    return {std::move(curve), points(c.samples)};
  }
};

}  // namespace

Vec3 Transform::apply_point(const Vec3& p) const { return add(times(linear, p), translation); }

// The translation is left out because it cancels in the difference of two points.
Vec3 Transform::apply_direction(const Vec3& d) const { return times(linear, d); }

Vec3 Transform::apply_inverse(const Vec3& p) const {
  const Matrix& m = linear;
  const Vec3 c0{m[0], m[3], m[6]}, c1{m[1], m[4], m[7]}, c2{m[2], m[5], m[8]};
  const double det = determinant(c0, c1, c2);
  // Written as two comparisons so that NaN fails like zero does; in both cases p comes back
  // unchanged, with no error reported.
  if (!(det < 0 || det > 0)) return p;
  const Vec3 q = sub(p, translation);
  // Cramer's rule: q replaces one column at a time. With linear part diag(2, 2, 2), translation
  // (1, 0, 0) and p = (5, 0, 0), q is (4, 0, 0) and x = 16 / 8 = 2.
  return {determinant(q, c1, c2) / det, determinant(c0, q, c2) / det, determinant(c0, c1, q) / det};
}

Transform Transform::followed_by(const Transform& next) const {
  // This map acts first, so its translation is carried through next. A shift by (1, 0, 0) followed
  // by a doubling gives translation (2, 0, 0).
  return {times(next.linear, linear), next.apply_point(translation)};
}

FacetedSolid FacetedSolid::map_affine(const std::array<double, 9>& linear_part, const Vec3& shift) const {
  const AffineMap f{{linear_part, shift}, cofactors(linear_part)};
  FacetedSolid out;
  out.points = f.points(points);
  out.triangles.reserve(triangles.size());
  // Corner order is kept even under a mirror. Carrier normals follow suit: diag(-1, 1, 1) sends a
  // facet normal (0, 0, 1) to (0, 0, -1), and the cofactors do the same to the plane's.
  for (const Tri& t : triangles) out.triangles.push_back({{f.point(t.v[0]), f.point(t.v[1]), f.point(t.v[2])}});
  // Face ids can be copied because the carriers are pushed below in their old order.
  out.triangle_faces = triangle_faces;
  out.carriers.reserve(carriers.size());
  for (const Carrier& c : carriers) out.carriers.push_back(f.carrier(c));
  out.face_loops.reserve(face_loops.size());
  for (const FaceLoops& loops : face_loops) {
    FaceLoops moved{f.points(loops.outer), {}, loops.first, loops.end, loops.face};
    for (const auto& hole : loops.holes) moved.holes.push_back(f.points(hole));
    out.face_loops.push_back(std::move(moved));
  }
  out.feature_segments.reserve(feature_segments.size());
  for (const FeatureSegment& s : feature_segments) out.feature_segments.push_back({f.point(s.a), f.point(s.b)});
  out.edge_curves.reserve(edge_curves.size());
  for (const EdgeCurve& c : edge_curves) out.edge_curves.push_back(f.edge_curve(c));
  // The new map is applied after the placement the solid already had; the reverse order would give
  // another result.
  out.placement = placement.followed_by(f.map);
  return out;
}

}  // namespace tessark
