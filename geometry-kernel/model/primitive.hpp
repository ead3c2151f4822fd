#pragma once
// The primitive builder: a PrimitiveSpec and the size that applies to its object in, the
// closed faceted solid out. It checks the values a user can get wrong and returns the
// builders' messages instead of letting a builder stop the call (only crossing polygon
// loops, which arrive from validated sheets, still do), derives segment counts and
// subdivision levels from the size, and hands the shape to a shape builder or builds it
// itself (box_wedge, torus, airfoil, loft, revolved_solid).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/primitive_spec.hpp"

namespace tessark {

using PrimitiveResult = quellon::Result<FacetedSolid, std::string>;

// The solid of `spec`; `maxh` (the object's size, else the geometry's) is read by the
// Sphere and Revolve kinds only. Faces come in the order primitive_face_roles names.
PrimitiveResult build_primitive(const PrimitiveSpec& spec, std::optional<double> maxh);

// The role names the geometry model gives the faces of `spec`'s solid, by face id:
// "-z", "+z", "-y", "+y", "-x", "+x" for a box; "side", "top", "bottom" for a cylinder
// or cone ("side", "bottom" for a pointed cone); "bottom", "top" for a polygon
// extrusion; "edge0", "edge1", … then "start" and "end" for a partial revolve; none for
// the other kinds.
std::vector<std::string> primitive_face_roles(const PrimitiveSpec& spec);

// Counts derived from user values (rows, segments, path points, revolve steps) are
// refused above this bound, before anything is allocated.
inline constexpr std::uint64_t kMaxPrimitiveCount = 1'000'000;
// Nor is a solid of more triangles than this built (0.7 GB of corners).
inline constexpr std::uint64_t kMaxPrimitiveTriangles = 10'000'000;
// The finest icosphere level built (20·4^8 triangles).
inline constexpr std::uint64_t kMaxSphereLevel = 8;

// The icosphere level for n segments round a great circle: ⌈log2(n·1.0515/2π)⌉ in 1..6.
std::uint64_t sphere_level(std::uint64_t segments);
// The segment count of a sphere: max(⌈3πr/maxh⌉, 23) with a usable maxh (else 23), then
// at least `segments`.
std::uint64_t sphere_segments(double radius, std::optional<double> maxh, std::uint64_t segments);
// Rows of a cylinder or cone whose rows are left to the builder: about as tall as a
// segment (2πr/segments) is wide, at least 1; `radius` is the mean radius of a cone.
std::uint64_t side_rows(double radius, double height, std::uint64_t segments);
// The n + 1 path points of a helix, n = max(⌈turns·points_per_turn⌉, 2); refused when
// n is over kMaxPrimitiveCount (the caller has checked turns and points_per_turn).
quellon::Result<std::vector<Vec3>, std::string> helix_path(const PrimitiveSpec::Helix& helix);

namespace primitive {

// ⌈x⌉ as a count: 0 for a negative or undefined x, the largest u64 when it overflows.
std::uint64_t ceil_count(double x);
// "too many {what}: {count} (at most 1000000)" when count is over kMaxPrimitiveCount.
std::optional<std::string> count_error(std::string_view what, std::uint64_t count);
// "a {what} of {count} triangles is over the limit of 10000000 triangles" when the
// triangle count (of counts each within kMaxPrimitiveCount) is over kMaxPrimitiveTriangles.
std::optional<std::string> triangle_error(std::string_view what, std::uint64_t triangles);
// axis / |axis|; "axis must be nonzero" when its squared length is 0 (also after
// underflow), "axis must be finite" for an infinite or undefined component.
quellon::Result<Vec3, std::string> unit_axis(const Vec3& axis);

}  // namespace primitive
}  // namespace tessark
