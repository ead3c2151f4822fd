#pragma once
// FacetedSolid, the kernel's one shape: a closed triangulated solid or an open sheet
// whose triangles are grouped into faces, each face keeping the surface it was cut from
// (its Carrier), with the outlines of its flat faces, its feature lines, its curved
// feature edges and the affine placement accumulated since it was built. Every builder,
// the import, the booleans, the transforms and scene assembly make or read it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "common/result.hpp"
#include "geometry-kernel/csg/facet.hpp"
#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/geom/carrier.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// Defined where it is built (the rational B-spline curves).
struct NurbsCurve;
// A user's move of an object (transform_op.hpp).
struct TransformOp;

// An affine map p ↦ linear·p + translation, the linear part stored row by row.
struct Transform {
  std::array<double, 9> linear{1, 0, 0, 0, 1, 0, 0, 0, 1};
  Vec3 translation{};
  bool operator==(const Transform&) const = default;

  // linear·p + translation
  Vec3 apply_point(const Vec3& p) const;
  // linear·d: a direction does not move with the translation.
  Vec3 apply_direction(const Vec3& d) const;
  // linear⁻¹·(p − translation) by Cramer's rule; p itself when the determinant is zero
  // or undefined.
  Vec3 apply_inverse(const Vec3& p) const;
  // This map, then `next`: next.linear·linear and next.linear·translation + next.translation.
  Transform followed_by(const Transform& next) const;
};

// The plane in which builders lift 2-D profiles: origin + a u + b v.
struct PlaneFrame {
  Vec3 origin{};
  Vec3 u{};
  Vec3 v{};
  Vec3 point_at(double a, double b) const {
    return {origin[0] + a * u[0] + b * v[0], origin[1] + a * u[1] + b * v[1], origin[2] + a * u[2] + b * v[2]};
  }
  bool operator==(const PlaneFrame&) const = default;
};

// The outline of a planar face appended by push_face: `outer` runs as the face's
// triangles do, every hole the other way; the face's triangles are [first, end).
struct FaceLoops {
  std::vector<Vec3> outer;
  std::vector<std::vector<Vec3>> holes;
  std::size_t first = 0;
  std::size_t end = 0;
  std::uint32_t face = 0;
  bool operator==(const FaceLoops&) const = default;
};

// A straight feature line.
struct FeatureSegment {
  Vec3 a{};
  Vec3 b{};
  bool operator==(const FeatureSegment&) const = default;
};

// The kind tag of an edge curve: the index of its alternative in EdgeCurve::curve.
enum class EdgeCurveKind : std::size_t { Line = 0, Circle = 1, Ellipse = 2, Nurbs = 3 };

// A curved feature edge: its curve and the sample polyline that fixes which part of
// the curve the edge covers (the record holds no parameter range). Affine maps move
// the vectors without renormalising them.
struct EdgeCurve {
  struct Line {
    Vec3 origin{};
    Vec3 direction{};
    bool operator==(const Line&) const = default;
  };
  // centre + radius (cos t x_axis + sin t (normal × x_axis))
  struct Circle {
    Vec3 centre{};
    Vec3 normal{};
    Vec3 x_axis{};
    double radius = 0.0;
    bool operator==(const Circle&) const = default;
  };
  // centre + radius_a cos t axis_a + radius_b sin t axis_b
  struct Ellipse {
    Vec3 centre{};
    Vec3 axis_a{};
    Vec3 axis_b{};
    double radius_a = 0.0;
    double radius_b = 0.0;
    bool operator==(const Ellipse&) const = default;
  };
  struct Nurbs {
    std::shared_ptr<const NurbsCurve> curve;
    bool operator==(const Nurbs&) const = default;
  };

  std::variant<Line, Circle, Ellipse, Nurbs> curve{Line{}};
  std::vector<Vec3> samples;
  bool operator==(const EdgeCurve&) const = default;

  EdgeCurveKind kind() const { return static_cast<EdgeCurveKind>(curve.index()); }
};

// Coordinate replacements per axis (x, y, z), keyed by the exact bit pattern of the
// value replaced. Scene assembly builds it to merge nearly equal coordinates.
struct CoordinateSnap {
  std::array<absl::flat_hash_map<std::uint64_t, double>, 3> axes;

  bool empty() const { return axes[0].empty() && axes[1].empty() && axes[2].empty(); }
  // Every coordinate of p looked up in its axis map and replaced when present.
  Vec3 apply(const Vec3& p) const;
};

// One axis of a snap, `values` in the order the objects gave them: clusters of values
// within `tol` of their predecessor; inside a cluster, groups of equal values with at
// least `min_members` members are candidates, and with two or more candidates all of
// them move to the one of the largest count (on a tie the one an earlier object drew,
// so that a part drawn against another moves onto it, not the other way). A smaller
// group never draws a face onto itself, but follows that candidate when at least
// `min_members` of its values are `drawn` (empty: all are): the edge of a sheet an ulp
// off a solid's face meets the face, while a vertex near a plane that only cuts the
// model stays where the uncut model has it.
void snap_axis(std::span<const double> values, double tol, std::size_t min_members,
               absl::flat_hash_map<std::uint64_t, double>& map, std::span<const std::uint8_t> drawn = {});

// Faces are numbered in the order their builder makes them; a face id indexes
// `carriers`. Every triangle_faces entry is below carriers.size(); a face may own no
// triangle (a boolean can remove every piece of it). A FaceLoops range lies inside
// `triangles` and carries its face id. Closedness is the builders' promise, not checked
// here. A copy is the clone: the lists are copied and every shared part of a carrier or
// an edge curve gains one reference.
struct FacetedSolid {
  // Corner vertices of the complex that scene assembly must keep (sharp outline corners
  // of planar sheets; empty for other builders).
  std::vector<Vec3> points;
  // Facing out: (b − a) × (c − a) points out of the solid.
  std::vector<Tri> triangles;
  std::vector<std::uint32_t> triangle_faces;
  std::vector<Carrier> carriers;
  std::vector<FaceLoops> face_loops;
  std::vector<FeatureSegment> feature_segments;
  std::vector<EdgeCurve> edge_curves;
  // From the coordinates the solid was built in to its current ones.
  Transform placement;

  // Appends a planar face: the triangles with face id `face`, then its FaceLoops record
  // over them. The outer loop is stored reversed unless its Newell normal agrees with
  // the triangles' area vector (so with no triangles it is reversed); a hole is stored
  // reversed when its Newell normal agrees. The caller appends the face's carrier.
  void push_face(PlanarFacet facet, std::span<const Tri> face_triangles, std::uint32_t face);
  // Appends a carrier; its index is the new face's id.
  std::uint32_t push_carrier(Carrier carrier);
  // The one-face sheet (Plane carrier through `origin` with normal u × v) of the polygon
  // with holes in the frame, loops in their given orientation; `points` gets the lifted
  // loop vertices where the outline turns by more than 20 degrees. Built in
  // geom/prim/extrude.cpp; a loop of fewer than 3 points is an internal error.
  static FacetedSolid planar_sheet(std::span<const Point2> outer, std::span<const std::vector<Point2>> holes,
                                   const Vec3& origin, const Vec3& u, const Vec3& v);
  // The solid with every coordinate replaced through `snap`. A triangle that becomes
  // collinear (exactly, in all three projections) is dropped with its face id; a
  // FaceLoops record survives only when all its triangles do and its outer loop keeps
  // more than 2 distinct points after consecutive repeats are merged (a hole needs 3).
  FacetedSolid snapped(const CoordinateSnap& snap) const;
  // The same rules with every point (facets, outlines, feature lines, corner points,
  // edge-curve samples) replaced by move(p); carriers and curve records are copied.
  FacetedSolid moved_points(absl::FunctionRef<Vec3(const Vec3&)> move) const;

  // The solid mapped through p ↦ linear·p + translation (faceted_affine.cpp): points,
  // facets, outlines, feature lines and edge-curve samples move point by point; plane
  // normals by the cofactor matrix (so they keep their relation to the facets); frame
  // vectors linearly, unit only where a kind keeps them unit; meshes, tube paths and
  // NURBS nets are rebuilt from their mapped points. Stored lengths (radii, slopes) are
  // copied, so curved carriers stay exact only under orthogonal maps. Nothing is
  // reordered: a map of negative determinant leaves facets and loops facing inward.
  // The map is composed after `placement`.
  FacetedSolid map_affine(const std::array<double, 9>& linear, const Vec3& translation) const;

  // The solid moved by a user's operation (defined with the modelling operations,
  // model/transform.cpp): the operation validated, the solid mapped, its curved
  // carriers kept true (radii scaled by a uniform stretch; carried by their facets after
  // an unequal one) and, after a mirror or a stretch of negative determinant, its
  // facets, loops and plane normals turned back outward. Bad values give their message.
  static quellon::Result<FacetedSolid> transform(FacetedSolid solid, const TransformOp& op);
};

// Calls visit(p) for every position of an object that scene assembly snaps and the
// turned frame maps: the corners of its triangles, the points of its outlines, then the
// ends of its feature lines.
template <class Visit>
void for_each_position(const FacetedSolid& object, Visit&& visit) {
  for (const Tri& t : object.triangles)
    for (const Vec3& p : t.v) visit(p);
  for (const FaceLoops& loops : object.face_loops) {
    for (const Vec3& p : loops.outer) visit(p);
    for (const auto& hole : loops.holes)
      for (const Vec3& p : hole) visit(p);
  }
  for (const FeatureSegment& s : object.feature_segments) {
    visit(s.a);
    visit(s.b);
  }
}

}  // namespace tessark
