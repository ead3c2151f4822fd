#pragma once
// The triangles of the boolean and self-check layers, and the coordinate plane in which
// a triangle is seen. Every question asked of a triangle is answered exactly: the float
// normal only orders the candidate planes, the orientation predicates decide.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geometry-kernel/exact/point.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// The coordinate a projection drops; the kept (u, v) are its cyclic successors:
// X keeps (y, z), Y keeps (z, x), Z keeps (x, y).
enum class Axis : std::uint8_t { X = 0, Y = 1, Z = 2 };
// "X", "Y", "Z".
std::string_view to_text(Axis a);

// The plane in which a triangle or facet is seen and its orientation there (never Zero).
struct Projection {
  Axis axis = Axis::Z;
  Sign orientation = Sign::Positive;
  bool operator==(const Projection&) const = default;
};

// A triangle: three vertices in the order that fixes its normal (P1 - P0) x (P2 - P0).
// No invariant is checked on construction.
struct Tri {
  std::array<Vec3, 3> v;

  // Corner i as an explicit exact point.
  ExactPoint corner(int i) const;

  // The explicit corners whose index passes `keep`, in corner order.
  template <class Pred>
  std::vector<ExactPoint> explicit_corners_where(Pred&& keep) const {
    std::vector<ExactPoint> out;
    for (int i = 0; i < 3; ++i)
      if (keep(i)) out.push_back(corner(i));
    return out;
  }

  // The first coordinate plane, in order of decreasing normal component, in which the
  // corners' exact orientation is not zero. A zero-area triangle ("degenerate (zero-area)
  // triangle: ...") or a coordinate that is not finite ("finite coordinates") is an
  // internal error; huge finite coordinates are fine.
  Projection projection() const;
  // Whether p lies inside or on the boundary of the triangle in the plane `proj`; an
  // undefined p is an internal error ("valid point").
  bool contains_projected(const ExactPoint& p, const Projection& proj) const;
  // Whether the triangle has zero area (collinear in all three projections).
  bool is_degenerate() const;
  // Whether every coordinate is finite.
  bool is_finite() const;
  // Whether p lies in the triangle's plane because the triangle lies in a plane normal to
  // an axis and p shares that coordinate: a sufficient test (false decides nothing) that
  // spares the orientation predicate the exact stages a zero result takes.
  bool in_axis_plane(const Vec3& p) const {
    for (int k = 0; k < 3; ++k)
      if (v[0][k] == v[1][k] && v[0][k] == v[2][k] && p[k] == v[0][k]) return true;
    return false;
  }
};

// "[[x, y, z], [x, y, z], [x, y, z]]" in the record number form.
std::string to_text(const Tri& t);
// "[x, y, z]".
std::string to_text(const Vec3& p);

// The exact orientation of three explicit points in the projection dropping `axis`.
Sign orient2d_axis(const Vec3& a, const Vec3& b, const Vec3& c, Axis axis);
// The points times the power of two that brings their largest coordinate magnitude into
// [1, 2): exact, but for coordinates that fall below the normal range, and so a way to
// take float normals of huge points without overflow. A coordinate that is not finite
// is an internal error ("finite coordinates").
std::vector<Vec3> scaled_to_unit(std::span<const Vec3> points);
// Axes X, Y, Z ordered by decreasing |n_k|, ties to the lower axis; a NaN component is
// an internal error ("finite coordinates").
std::array<Axis, 3> axes_by_normal(const Vec3& n);

}  // namespace tessark
