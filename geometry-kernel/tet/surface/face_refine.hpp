#pragma once
// Refinement of one face, or one atlas piece of a curved face, in its chart: the face's
// extra points join the boundary vertices, boundary chords that cross in the chart are
// sent back as edge samples to add, the chart is meshed to the face size and a minimum
// angle, the new chart points are lifted onto the surface, every triangle is turned to
// the face's side, and edge flips make the mesh Delaunay in the chart (in 3-D for a
// plane face). Each step is a function of its own, in the order refinement runs them.
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/surface/atlas/records.hpp"
#include "geometry-kernel/tet/surface/face_chart.hpp"
#include "geometry-kernel/tet/surface/face_input.hpp"
#include "geometry-kernel/tet/surface/remesh/remesh.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"

namespace tessark {

// The driver's map from two samples that follow each other along a B-rep edge (smaller
// sample id first) to that edge and the edge parameter midway between them.
using SegmentMap = absl::flat_hash_map<std::array<std::uint32_t, 2>, SampleRequest>;

// What refinement reads of its face; the face charting builds it once per face and
// every atlas piece of the face shares it.
struct FaceContext {
  // The block's sample points, by sample id.
  std::span<const Vec3> samples;
  const SegmentMap* segments = nullptr;
  const Surface* surface = nullptr;
  // The block's size field lowered to the face's cap.
  atlas::FaceSize size;
  const MeshSizing* sizing = nullptr;
  std::uint64_t face = 0;
  // +1 or −1: turns the surface normal toward the side the face's triangles face; NaN
  // when the facets could not tell.
  double orientation = -1.0;
  // The sum of the face facets' cross products; only its direction is read.
  Vec3 area{};
  // The face's boundary loops as 3-D points, in loop order.
  std::vector<std::vector<Vec3>> loops;
};

// A face's mesh: one key per vertex, the face's own points (keys (1, j)) and the
// triangles over the vertices; the same record as a face remeshed on its facets.
using LocalFaceMesh = remesh::RemeshedFace;

// Whether a chart point lies inside the face.
using ChartInsideTest = std::function<bool(const Point2&)>;

namespace surface {

// Meshes one face, or one atlas piece, in its chart: adds the extra points, asks for
// edge samples where B-rep chords cross in the chart, meshes the chart to the face
// size and the minimum angle, lifts the new points onto the surface (snapped into an
// axis-parallel plane), turns every triangle to the face's side and flips edges to the
// Delaunay mesh. The vertices are the input's keys, then (1, j) for each added point;
// the own points are the input's, the accepted extra points, then the added points.
// Fails with EdgeSamplesNeeded or, when no triangle lies inside the face, EmptyMesh.
quellon::Result<LocalFaceMesh, SurfaceError> refine_face(const FaceContext& context, const FaceChart& chart,
                                                         FaceInput input, std::span<const Vec3> extra);

}  // namespace surface

namespace refine {

// The chart point of a surface point: the affine chart's ((p − O)·U, (p − O)·V) for a
// plane or projected chart, the unrolled map, the stereographic map.
Point2 chart_point(const FaceChart& chart, const Vec3& p);

// The surface point of a chart point added by the planar mesher: the plane's affine
// map; for a projected chart the surface's closest point to the chart's facet point
// (or that point when the chart has no surface); the unrolled map back; the inverse
// stereographic map.
Vec3 lift(const FaceChart& chart, const Point2& p);

// Adds the extra points, in order, as own points with keys (1, j): a point is dropped
// when an input vertex (or an extra point accepted before it) lies within 0.1 × the
// face size at the point in the chart, or when `inside` rejects its chart point.
void add_extra_points(FaceInput& input, const FaceChart& chart, std::span<const Vec3> extra,
                      const atlas::FaceSize& size, const ChartInsideTest& inside);

// The smallest chart size at the input's vertices; +∞ without vertices.
double smallest_size(const FaceInput& input, const ChartSizing& sizing);

// The minimum angle in degrees: the setting when it is above 0, else 28.
double min_angle_degrees(const MeshSizing& sizing);

// The constraint segments ascending by (first, second).
std::vector<Edge2> sorted_chords(const FaceInput& input);

// The edge samples to add: for every chord that crosses another in the chart
// (ascending chord order) whose two vertices are both samples consecutive along a B-rep
// edge, that edge and the parameter between them. Other crossing chords are left to
// the planar mesher.
std::vector<SampleRequest> crossing_edge_chords(const FaceInput& input, std::span<const Edge2> chords,
                                                const SegmentMap& segments);

// The 3-D position of every vertex: the sample point of a key (0, i), else own point j
// of a key (1, j). An index out of range is an internal error.
std::vector<Vec3> vertex_positions(std::span<const LocalKey> keys, std::span<const Vec3> samples,
                                   std::span<const Vec3> own_points);

// For a plane face: on each axis on which every sample vertex has exactly the first
// one's coordinate, own points `first_added` and later take that coordinate. Nothing
// without sample vertices.
void snap_to_plane_axes(std::span<const LocalKey> keys, std::span<const Vec3> samples, std::vector<Vec3>& own_points,
                        std::size_t first_added);

// The normal each triangle's orientation is measured against: a plane or projected
// chart's normal turned toward the face's area vector, or, for the other charts, the
// surface normal at the triangle's centroid times the face's orientation sign.
using SideNormal = std::function<Vec3(const Vec3& centroid)>;

// Turns every triangle counter-clockwise in the chart (exact orient2d), then reverses
// them all when the sum of their 3-D cross products along `side` is negative.
void orient_triangles(std::vector<std::array<std::uint64_t, 3>>& triangles, std::span<const Point2> uv,
                      std::span<const Vec3> positions, const SideNormal& side);

// Edge flips to the Delaunay mesh of `points` (the 3-D vertices of a plane face with
// `lift` its area vector, else the chart points at z = 0 with lift (0, 0, 1)): a
// non-constraint edge of two triangles flips when the quadrilateral is strictly convex
// seen from the apex above the first triangle and the fourth point lies in the sphere
// through the first triangle and that apex. Candidates go on a stack (largest edge on
// top); at most 64 (T + 1) pops are examined. Returns the number of flips.
std::size_t flip_to_delaunay(std::vector<std::array<std::uint64_t, 3>>& triangles, std::span<const Vec3> points,
                             const Vec3& lift, const StableHashSet<Edge2>& constraints);

}  // namespace refine
}  // namespace tessark
