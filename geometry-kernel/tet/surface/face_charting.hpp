#pragma once
// The meshing of one single face of a block: its boundary gathered from its edge uses,
// its size cap and orientation, the choice of one flat chart by its surface kind (a
// stereographic chart of a sphere, an unrolled chart, the plane, one projection of its
// facets), and otherwise a remesh on its facets (smooth NURBS and discrete faces) or
// the atlas of the face, piece by piece. Each chart test is a function of its own;
// a failed test is no error and hands the face to the next one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/surface/chart.hpp"
#include "geometry-kernel/tet/surface/chart_queries.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/surface/face_chart.hpp"
#include "geometry-kernel/tet/surface/face_input.hpp"
#include "geometry-kernel/tet/surface/face_refine.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"

namespace tessark {

// What the face job hands over for one single face of a block: the block's complex and
// B-rep, the face, the block's samples (by sample id) with each edge's sample list and
// the segment map, the face's edge uses, B-rep vertices (sample ids) and extra points,
// and the block's size field and sizing. Everything is borrowed.
struct FaceMeshing {
  const Plc& plc;
  const BrepModel& model;
  std::size_t face = 0;
  std::span<const Vec3> samples;
  std::span<const std::vector<std::uint32_t>> edge_samples;
  const SegmentMap& segments;
  std::span<const std::uint32_t> uses;
  std::span<const std::uint32_t> vertices;
  std::span<const Vec3> extra_points;
  const SizeField& field;
  const MeshSizing& sizing;
};

// A face's boundary by sample ids: its closed loops (each edge use's samples without
// the last, reversed for a use against its edge), its other edge uses as open paths
// with their edge ids, and the loops' sample points.
struct FaceBoundary {
  std::vector<std::vector<std::uint32_t>> loops;
  std::vector<std::vector<std::uint32_t>> paths;
  std::vector<std::uint32_t> path_edges;
  std::vector<std::vector<Vec3>> loop_points;
};

// The face meshed in one flat chart: the chart and its meshing input with the
// boundary in place.
struct ChartedFace {
  FaceChart chart;
  FaceInput input;
};
// A smooth NURBS or discrete face, remeshed on its facets.
struct RemeshOnFacets {};
// A face that no single chart fits, cut into atlas pieces.
struct AtlasOfFace {};
using FaceRoute = std::variant<ChartedFace, RemeshOnFacets, AtlasOfFace>;

namespace surface {

// The face's boundary from its loops and edge uses. An index out of range, or an edge
// without samples, is an internal error.
FaceBoundary face_boundary(const FaceMeshing& job);

// The first chart that fits, in this order: stereographic for a sphere with loops and
// facets, unrolled for a cylinder, cone, torus, extrusion or tube, the plane's own,
// one projection of the facets; else a remesh for a smooth NURBS or discrete face, else
// the atlas. `oriented` are the face's facets turned to it; `h` its size cap.
FaceRoute choose_route(const FaceMeshing& job, const FaceBoundary& boundary, std::span<const Triangle3> oriented,
                       double h);

// Meshes one single face: charting, then refinement in the chart (or piece by piece
// in the atlas, joined into one mesh), or a remesh on the facets. The errors are
// refinement's, the atlas's requests for edge samples, and a face curved beyond its
// chart where the atlas or the remesh gives up.
quellon::Result<LocalFaceMesh, SurfaceError> mesh_face(const FaceMeshing& job);

// The corners of triangle t; an index beyond `points` is an internal error.
Triangle3 triangle_points(const PlcTriangle& t, std::span<const Vec3> points);

// Face by face in the given order, each facet's corners, turned (corners 2 and 3
// swapped) where the facet's region pair differs from its face's, so that every facet
// faces like its face.
std::vector<Triangle3> face_facets(std::span<const std::uint64_t> faces, const Plc& plc, const BrepModel& model);

// The side a face's triangles face: the sum of its oriented facets' cross products, and
// +1 or −1 by the sign bit of the sum of those cross products dotted with the surface
// normal at each facet centroid's nearest surface point (−1 without facets, NaN when
// the sum is NaN).
struct FaceSide {
  Vec3 area{};
  double sign = -1.0;
};
FaceSide face_side(std::span<const Triangle3> oriented, const Surface& surface);

// The cap of a face's size: the least of maxh, the face-size limit and the face's own
// size (its first entry in the face sizes, +∞ without one), NaN operands ignored.
double face_size_cap(const MeshSizing& sizing, std::uint64_t face);

// The length of a face's creases: edges between facets whose unit normals meet at more
// than 60° (a degenerate facet counts as (0, 0, 1)), edges matched by their exact end
// points, each facet compared with the facet that last visited the edge.
double crease_length(std::span<const Triangle3> oriented);

// Twice the diagonal of the facets' corner box: a face whose creases are shorter is
// smooth enough to remesh on its facets.
double crease_allowance(std::span<const Triangle3> oriented);

}  // namespace surface

namespace stereo {

// The stereographic chart of a sphere face, pole away from the face: among the
// negated mean facet direction and each loop's mean direction and its opposite (in
// this order), the candidate whose nearest facet direction is farthest (the first of
// equals), none when some facet then lies within 15° of it or no candidate has a
// direction. Facet directions are unit vectors from the centre.
std::optional<StereoChart> sphere_chart(const Surface::Sphere& sphere, std::span<const Vec3> facet_directions,
                                        std::span<const std::vector<Vec3>> loops);

}  // namespace stereo

namespace chart {

// The plane's own chart: its origin and axes, its normal as the chart's direction.
AtlasChart plane_chart(const Surface::Plane& plane);

// One projection of all facets (corners as stored) along their mean normal, when that
// normal has a direction, every facet's normal lies within 60° of it and no facet
// overlaps one projected before it; none otherwise.
std::optional<AtlasChart> projected_chart(const Surface* surface, std::span<const Triangle3> facets);

}  // namespace chart
}  // namespace tessark
