#pragma once
// The boundary representation recovered from a piecewise-linear complex: faces grouped
// from its triangles, each with one evaluable surface, the edges between faces as
// polylines with a curve where one was recognised, the vertices where edges end, and
// the co-edges that tie edges to the loops of faces. The mesher meshes a block face by
// face and edge by edge from it; the kernel model keeps one for selections and sizing.
// Immutable once built; copies share the surfaces' and curves' reference-counted parts.
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

struct NurbsCurve;
struct NurbsCurve2;

// An end of edges.
struct BrepVertex {
  // The faces that have a triangle with this vertex as a corner, ascending.
  std::vector<std::uint32_t> faces;
  // The position of the complex vertex it stands for.
  Vec3 point{};
  bool operator==(const BrepVertex&) const = default;
};

// The kind tag of an edge's curve: the index of its alternative in BrepCurve::value.
enum class BrepCurveKind : std::uint32_t {
  Line = 0,
  Circle = 1,
  ExtrusionSection = 2,
  Ellipse = 3,
  SurfaceIntersection = 4,
  Nurbs = 5,
  Polyline = 6,
};

// The curve an edge follows. Vectors are unit where recovery computes them; a curve
// taken over from the complex's edge curves keeps that curve's vectors as stored.
struct BrepCurve {
  // Line, circle and ellipse have the fields of the complex's edge curves.
  using Line = EdgeCurve::Line;
  using Circle = EdgeCurve::Circle;
  // origin + c(t)₀ u + c(t)₁ v + height direction, c the shared profile.
  struct ExtrusionSection {
    Vec3 origin{};
    Vec3 u{};
    Vec3 v{};
    Vec3 direction{};
    double t_start = 0.0;
    double t_end = 0.0;
    double height = 0.0;
    std::shared_ptr<const NurbsCurve2> profile;
    bool operator==(const ExtrusionSection&) const = default;
  };
  using Ellipse = EdgeCurve::Ellipse;
  // The meeting of the surfaces of two faces along the edge's polyline. Both fields are
  // indices into the surface list (while recovery runs, the face's own index).
  struct SurfaceIntersection {
    std::uint32_t face_a = 0;
    std::uint32_t face_b = 0;
    bool operator==(const SurfaceIntersection&) const = default;
  };
  // The part [t_start, t_end] of a shared curve (t_start > t_end runs it backwards).
  struct Nurbs {
    double t_start = 0.0;
    double t_end = 0.0;
    std::shared_ptr<const NurbsCurve> curve;
    bool operator==(const Nurbs&) const = default;
  };
  // No curve: the edge is its polyline and is not shaped.
  struct Polyline {
    bool operator==(const Polyline&) const = default;
  };

  // The alternatives in tag order (BrepCurveKind).
  std::variant<Line, Circle, ExtrusionSection, Ellipse, SurfaceIntersection, Nurbs, Polyline> value{Polyline{}};
  bool operator==(const BrepCurve&) const = default;

  BrepCurveKind kind() const { return static_cast<BrepCurveKind>(value.index()); }
};

struct BrepEdge {
  // The complex's vertex positions along the edge's chain, first to last.
  std::vector<Vec3> points;
  // The co-edges that use the edge.
  std::vector<std::uint32_t> coedges;
  BrepCurve curve;
  // The vertices at the first and the last point; equal for a closed edge.
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const BrepEdge&) const = default;
};

// One use of an edge by a face.
struct BrepCoedge {
  std::uint32_t edge = 0;
  std::uint32_t face = 0;
  // 1 when the face's loop runs along the edge from start to end, 0 against it.
  std::uint8_t forward = 0;
  bool operator==(const BrepCoedge&) const = default;
};

struct BrepFace {
  // Boundary loops as co-edge indices, the longest loop first.
  std::vector<std::vector<std::uint32_t>> loops;
  // The face's complex triangles, ascending.
  std::vector<std::uint32_t> facets;
  // The regions on the two sides of its triangles, as the complex stores them.
  RegionPair regions;
  // Index into the surface list.
  std::uint32_t surface = 0;
  // The sheet number on its triangles (the complex's per-triangle tag).
  std::uint32_t sheet = 0;
  // The complex face (and carrier) its triangles were cut from.
  std::uint32_t plc_face = 0;
  // The complex's solid of plc_face (kSheetFace for a sheet's face); it also indexes
  // the solid's placement.
  std::uint32_t solid = 0;
  // The face's index inside its own object.
  std::uint32_t role = 0;
  bool operator==(const BrepFace&) const = default;
};

// Every index is valid; every co-edge of a face's loops names that face; an edge's
// co-edge list names exactly the co-edges of that edge; the faces' facet lists
// partition the complex's triangles; one surface per face.
struct BrepModel {
  std::vector<BrepVertex> vertices;
  std::vector<BrepEdge> edges;
  std::vector<BrepCoedge> coedges;
  std::vector<BrepFace> faces;
  std::vector<Surface> surfaces;

  // The surface of face `face`; an index past either list is an internal error.
  const Surface& face_surface(std::size_t face) const;
};

namespace brep {

// The recovery tolerance: 1e-9 × max(1, the largest extent of the points' box); 1e-9
// for no points. Extents ignore NaN coordinates.
double tol(std::span<const Vec3> points);

}  // namespace brep

}  // namespace tessark
