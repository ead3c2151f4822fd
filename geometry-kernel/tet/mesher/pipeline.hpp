#pragma once
// The per-block pipeline: surfaces, the closedness of every region, the constrained
// tetrahedralisation and the refinement of every region (in parallel, joined in region
// order so the mesh never depends on the schedule), point tags, the renumbering of a
// cut model into the model's terms, the finish stage and the volume mesh with its
// periodic point pairs.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/finish/state.hpp"
#include "geometry-kernel/tet/mesher/cut_model.hpp"
#include "geometry-kernel/tet/mesher/errors.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"
#include "geometry-kernel/tet/volume/cdt.hpp"
#include "geometry-kernel/tet/volume/refine.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"

namespace tessark {

using FaceTriangles = std::vector<std::array<std::uint32_t, 3>>;

// The oriented boundary of one region (the region on each triangle's positive side)
// with the region across every triangle, in the order the faces list them.
struct RegionBoundary {
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<std::uint32_t> other_side;
};

// The regions' tetrahedra after the constrained tetrahedralisation, joined: the surface
// points then every region's new points, region by region.
struct JoinedRegions {
  std::vector<Vec3> points;
  std::vector<std::vector<TetCorners>> tets;  // per region, in region order
  std::vector<RegionBoundary> boundaries;     // per region, in region order
};

// Per surface point the entity it lies on, and the segments of every edge polyline.
struct SurfaceTags {
  std::vector<PointTag> tags;
  std::vector<BoundaryEdge> segments;
};

namespace mesher {

// A constrained tetrahedralisation writes its own new point k as STEINER_MARK + k.
inline constexpr std::uint32_t STEINER_MARK = 1u << 30;

// The front and back regions of every face, 0 left out, ascending, without repeats.
std::vector<std::uint32_t> region_ids(const BrepModel& brep);

// The boundary of `region`: per face with it on its back, the face's triangles as
// stored (and first reversed ones when it is on the front too, an embedded sheet); per
// face with it on its front only, reversed. Two triangles of two different faces over
// one vertex set with opposite orientations cancel.
RegionBoundary region_boundary(std::span<const BrepFace> faces, std::span<const FaceTriangles> face_triangles,
                               std::uint32_t region);

// The constrained tetrahedralisation of one region bounded by `boundary`.
RegionCdt cdt_job(std::span<const Vec3> points, const RegionBoundary& boundary, std::optional<RegionSeed> seed);

// Tetrahedralises every region of `regions` (ascending) in parallel, taking the regions'
// seeds out of `surface`, and joins them in region order. The first failed region
// gives RegionNotFilled. Writes "volume.cdt" and "volume.steiner_points".
quellon::Result<JoinedRegions, MeshError> tetrahedralize_regions(SurfaceMesh& surface, const BrepModel& brep,
                                                                 std::span<const std::uint32_t> regions);

// The cap of the refinement's sizes: the smaller of maxh and the third length limit, a
// NaN ignored.
double refine_cap(const MeshSizing& sizing);
// The refinement's point limit per region: volume_limit, at least 1.
std::uint64_t refine_limit(const MeshSizing& sizing);

// Refines one region (`tets` over `points`) bounded by `boundary`.
RefinedRegion refine_job(std::span<const Vec3> points, std::span<const TetCorners> tets,
                         const RegionBoundary& boundary, const RefineSize& size, std::uint64_t limit);

// Refines every region in parallel and joins them in region order into `mesh`'s points,
// tetrahedra and tetrahedron tags. Writes "volume.refine" and "volume.interior_points".
// `surface_points` counts the points before the first Steiner point.
void refine_regions(JoinedRegions joined, std::span<const std::uint32_t> regions, std::size_t surface_points,
                    const SizeField& field, const MeshSizing& sizing, BlockMesh& mesh);

// Surface points start interior; face corners are tagged with their face, edge
// polyline points with their edge (each two consecutive ones a segment), the first
// `vertex_count` points with their vertex: edges overwrite faces, vertices both.
SurfaceTags point_tags(std::uint32_t vertex_count, const SurfaceMesh& surface);

// Renumbers a mesh of the cut model into the model's terms: points on model vertices
// take the vertex's number, the others follow from `model_vertex_count` on; tags,
// regions, boundary triangles (those on model faces) and segments (those on model
// edges) are translated. A numbering that is no permutation is an internal error.
void to_model_terms(BlockMesh& mesh, const CutModel& cut, std::uint32_t model_vertex_count);

// Per master point of each periodic pair, the slave point at its translated position
// (within 1e-6 of the points' box diagonal), pairs in list order.
std::vector<std::array<std::uint64_t, 2>> periodic_point_pairs(std::span<const Vec3> points,
                                                               std::span<const BoundaryTriangle> boundary,
                                                               std::span<const PeriodicPair> pairs);

// The finished mesh as the volume mesh record; boundary triangles keep their corners
// oriented toward `front`.
VolumeMesh volume_mesh(BlockMesh mesh, const AssembledModel& model, std::span<const PeriodicPair> pairs);

// Meshes `model` (or the cut model, when given) into a finished tetrahedral mesh; a copy
// of the mesh before the finish stage goes to `unfinished` when given.
quellon::Result<VolumeMesh, MeshError> mesh_block(const AssembledModel& model, const CutModel* cut,
                                                  const SizeField& field, const MeshSizing& sizing,
                                                  std::optional<BlockMesh>* unfinished = nullptr);

}  // namespace mesher

namespace blocks {

// Per cut item i in ascending order whose model id is known, the value of the first
// entry of `values` for that model id, keyed by i.
SizeList matching_pairs(std::span<const std::optional<std::uint32_t>> model_of, const SizeList& values);

// The corners of every boundary triangle on face `face`, in list order.
std::vector<std::uint32_t> collect_face_corners(std::span<const BoundaryTriangle> boundary, std::uint32_t face);

// A copy of `sizing` with its face- and edge-keyed lists re-keyed to the cut model.
MeshSizing cut_sizing(const MeshSizing& sizing, const CutModel& cut);

}  // namespace blocks
}  // namespace tessark
