#pragma once
// Construction of the size field: the per-triangle sizes and rules gathered from the
// model's faces, edge sizes turned into size points, and the octree refined over the
// model's box until every cell is no wider than the size at its centre. The size at a
// point is the smallest allowance of every source (a source of size h allows h + g d
// at distance d, g the grading), under the caps of the point's region and the global
// caps.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/brep/index.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/sizing/face_rules.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/sizing/rule.hpp"

namespace tessark {

namespace sizing {

// The model's size field, read from its complex (triangles, their faces, regions and
// carriers), its B-rep (faces with their triangles and regions, edges with their
// polylines, the co-edges between them) and its facet index, built here when no user
// has built it yet. Reports no error: an index out of range in the model, or a point no
// ray classifies, is an internal error. `triangle_caps`, when given (one per triangle of
// the complex), caps the sizes at the triangles further (the thin parts' sizes).
SizeField build(const AssembledModel& model, const MeshSizing& sizing, std::span<const double> triangle_caps = {});

// Per triangle of the complex: the smallest size cap of the B-rep faces that list it
// (own face size, maxh, face cap) and the strictest of their rules (the earlier face on
// a tie); a triangle no face lists keeps +inf and the relative face default.
struct TriangleRules {
  std::vector<double> caps;
  std::vector<CurvatureRule> rules;
};
TriangleRules triangle_rules(const Plc& plc, const BrepModel& brep, const MeshSizing& sizing,
                             const SizeSources& sources);

// The size points of the sizing followed by those of every edge with its own size h:
// per polyline segment, n = max(ceil(length / h), 1) points from its start at steps of
// 1/n, then the polyline's last point. Edge sizes that are not positive and finite give
// no points.
std::vector<SizePoint> edge_size_points(const BrepModel& brep, const MeshSizing& sizing);

}  // namespace sizing

namespace tree {

// What a cell hands its children: its distance to the surface (found, or the search's
// bound), its graded surface and feature values, and its region when no triangle comes
// within its circumscribed sphere.
struct CellHint {
  bool has_distance = false;
  double distance = 0.0;
  bool surface_found = false;
  double surface_value = 0.0;
  bool feature_found = false;
  double feature_value = 0.0;
  bool uniform_region = false;
  std::uint32_t region = 0;
  Vec3 centre{};
};

// The derived values of one build.
struct BuildScales {
  Vec3 box_min{};
  Vec3 box_max{};
  double extent = 0.0;  // the largest box side, the x side raised to 0
  double hmax = 0.0;    // maxh when positive and finite, else extent / 8
  double grading = 0.0; // grading when above 0, else 0.5
};
BuildScales build_scales(const Plc& plc, const MeshSizing& sizing);

// The tree over the complex with the given per-triangle caps and rules (size points
// already extended by the edges' points). Per-triangle sizes and the top two levels of
// the octree run on the shared pool; the result does not depend on the thread count.
SizeField build(const Plc& plc, const BrepIndex& facets, const MeshSizing& sizing,
                const std::vector<SizePoint>& size_points, const sizing::TriangleRules& triangles);

}  // namespace tree
}  // namespace tessark
