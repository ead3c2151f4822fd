#pragma once
// A model cut into blocks: the model's scene assembled again with one flat sheet per
// cut, every region split into one region per block, and every region, face, edge and
// vertex of the new B-rep traced back to the uncut (source) model. The block pipeline
// meshes the cut model and renumbers the result into the source model's terms; the
// block driver judges failures by the face origins.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/tet/mesher/blocks.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"

namespace tessark {

// The sheet number of the cutting planes in the cut model's scene.
inline constexpr std::uint32_t kCutSheet = kCuttingPlaneSheet;

// Where a cut-model face lies: flag 1 on source face `face`; flag 0 on none (a face
// of a cutting plane, or one that found no source face).
struct FaceOrigin {
  std::uint32_t flag = 0;
  std::uint32_t face = 0;
  bool operator==(const FaceOrigin&) const = default;
};

struct CutModel {
  AssembledModel model;
  // Per cut region its source region; entry 0 is 0 (the outside).
  std::vector<std::uint32_t> region_origins;
  // Per face of the cut B-rep.
  std::vector<FaceOrigin> face_origins;
  // Per cut edge: kind Curve, a piece of source edge `id`; Surface, an edge on source
  // face `id`; Interior, a new edge.
  std::vector<PointTag> edge_origins;
  // Per cut vertex: kind Vertex, source vertex `id`; otherwise inherited from its edges.
  std::vector<PointTag> vertex_origins;

  // The cut model of `scene` (the source model's scene, only read) along `plan`; a
  // failure is logged as a warning under "mesher.blocks" and the caller meshes whole.
  static quellon::Result<CutModel> build(const Scene& scene, const AssembledModel& source, const BlockPlan& plan);

  // The source edge of cut edge `edge` when it is a piece of one.
  std::optional<std::uint32_t> source_edge(std::uint32_t edge) const;
  // The origin entry of cut face `face`.
  FaceOrigin face_origin(std::uint32_t face) const;
};

// The steps of CutModel::build, in the order they run.
namespace cutting {

// The block of the leaf reached from the root, going to the upper child where the point
// lies strictly above the split.
std::uint32_t block_at(const BlockPlan& plan, const Vec3& point);
// The block on the front (or back) side of a cutting-plane triangle with this centroid
// and normal: as block_at, except that at a split on the normal's main axis within the
// plan's tolerance of the centroid the side follows the normal.
std::uint32_t block_beside_cut(const BlockPlan& plan, const Vec3& centroid, const Vec3& normal, bool front);

// The flat sheet of a cut: the section of the cut block's box at the cut position.
FacetedSolid cut_sheet(const BlockCut& cut);

struct RegionSplit {
  std::vector<std::uint32_t> region_origins;  // per new region its region; entry 0 is 0
  std::vector<std::uint8_t> dropped;          // per triangle: a cutting-plane piece outside
};
// Pairs every region of every triangle with its block and renumbers the pairs, in the
// order they first appear (front before back, triangles in order), from region 1;
// cutting-plane triangles outside every solid are marked to be dropped.
RegionSplit split_regions(Plc& plc, const BlockPlan& plan);
// Removes the marked triangles with their per-triangle entries, then the feature edges
// and corners on points no remaining triangle uses. Points stay.
void drop_triangles(Plc& plc, std::span<const std::uint8_t> dropped);
// Lists every point at exactly a source vertex's position among the complex's corners,
// so that its B-rep ends edges there as the source's does: the lone vertex of a closed
// edge loop (a circle's seam, a flat outline's first point) would otherwise fall inside
// an edge once a cut splits the loop or the points are numbered anew.
void keep_source_vertices(Plc& plc, const BrepModel& source);

// Per face of the cut B-rep, the source face under its first facet: the nearest source
// triangle of the same complex face.
std::vector<FaceOrigin> trace_faces(const AssembledModel& source, const Plc& cut_plc, const BrepModel& cut_brep);
// The point halfway along the polyline by arc length; its first point when it has no
// length, the origin when it has no point.
Vec3 polyline_midpoint(std::span<const Vec3> points);
// Per cut edge: a new edge off every source face, an edge on a source face beside a cut
// face, or the piece of the nearest source edge of the source face it lies on.
std::vector<PointTag> trace_edges(const BrepModel& source, const BrepModel& cut, std::span<const FaceOrigin> faces);
// Per cut vertex: the source vertex at exactly its position, else the smallest kind of
// its edges' origins (the first edge on a tie).
std::vector<PointTag> trace_vertices(const BrepModel& source, const BrepModel& cut, std::span<const PointTag> edges);
// Whether every source vertex has its cut vertex and every face off the cutting planes
// has its source face.
bool keeps_every_corner(std::size_t source_vertices, std::span<const PointTag> vertices, const BrepModel& cut,
                        std::span<const FaceOrigin> faces);

}  // namespace cutting
}  // namespace tessark
