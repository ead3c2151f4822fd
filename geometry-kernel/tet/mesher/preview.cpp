/*
 * Turns an assembled model into triangles for its faces, with no volume meshing. A size field is
 * built first and drives the surface mesher; the triangles are then checked for improper pairs,
 * the points are tagged, and points on shaped edges are moved onto their curves. Point indices
 * stay fixed throughout, so triangles, feature segments and tags still refer to the same points in
 * the result. A failed surface stage is returned as the error, while improper pairs are logged and
 * do not stop the preview.
 */
#include "geometry-kernel/tet/mesher/preview.hpp"

#include <algorithm>
#include <string>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/csg/selfcheck.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/curve/discretise.hpp"
#include "geometry-kernel/tet/mesher/pipeline.hpp"
#include "geometry-kernel/tet/sizing/tree.hpp"
#include "geometry-kernel/tet/surface/surface_mesher.hpp"

namespace tessark::mesher {

// Writes the index of a corner before its coordinates, so a logged triangle can be found in the
// mesh as well as redrawn from the text.
std::string triangle_debug(std::span<const Vec3> points, const std::array<std::uint32_t, 3>& t) {
  std::string out = "[";
  for (int k = 0; k < 3; ++k) {
    QUELLON_ASSERT(t[k] < points.size(), "preview: a corner beyond the points");
    const Vec3& p = points[t[k]];
    if (k) out += ", ";
    out += "(" + std::to_string(t[k]) + ", [";
    for (int c = 0; c < 3; ++c) {
      if (c) out += ", ";
      quellon::text::append_record(out, p[c]);
    }
    out += "])";
  }
  return out + "]";
}

std::size_t report_improper_pairs(std::span<const Vec3> points,
                                  std::span<const std::array<std::uint32_t, 3>> triangles) {
  auto pairs = selfcheck::improper_pairs(points, triangles);
  QUELLON_ASSERT(pairs.ok(), "preview: the improper-pair check failed on the surface mesh");
  log::metric("mesher.improper_pairs", static_cast<double>(pairs->size()));
  if (!pairs->empty()) {
    // The pair holds positions in the flat triangle list, not face ids.
    const auto [i, j] = pairs->front();
    QUELLON_ASSERT(i < triangles.size() && j < triangles.size(), "preview: a pair beyond the triangles");
    log::record(log::Level::Warn, "mesher",
                "faces meet: " + triangle_debug(points, triangles[i]) + " and " + triangle_debug(points, triangles[j]));
  }
  return pairs->size();
}

quellon::Result<PreviewMesh, SurfaceError> preview(const AssembledModel& model, const MeshSizing& sizing) {
  const SizeField field = sizing::build(model, sizing);
  auto surface_result = surface::mesh_surface(model, field, sizing, false);
  if (!surface_result.ok()) return quellon::fail(std::move(surface_result).error());
  SurfaceMesh surface = std::move(surface_result).value();
  // PreviewMesh has no field for the region checks, so they are dropped here.
  surface.region_checks.clear();

  std::vector<selfcheck::TriangleIndices> triangles;
  for (const auto& list : surface.face_triangles) triangles.insert(triangles.end(), list.begin(), list.end());
  // Runs before the snapping below, so the count describes the points as the surface mesher placed
  // them.
  report_improper_pairs(surface.points, triangles);
  triangles = {};

  const BrepModel& brep = model.brep;
  // Reads the surface as a whole, so it has to run before the points are moved into the result.
  SurfaceTags tags = point_tags(static_cast<std::uint32_t>(brep.vertices.size()), surface);

  // Points on shaped edges go onto their curves; vertices and face points stay.
  {
    const BrepSnap snap = curve::discretise_edges(brep);
    const std::size_t n = std::min(tags.tags.size(), surface.points.size());
    for (std::size_t i = 0; i < n; ++i) {
      const PointTag& tag = tags.tags[i];
      if (tag.kind != PointTagKind::Curve || tag.id >= snap.shaped.size() || snap.shaped[tag.id] == 0) continue;
      // Without a snapped position the point keeps the one it was meshed at.
      if (const auto p = curve::snap_point(snap, 1, tag.id, surface.points[i])) surface.points[i] = *p;
    }
  }

  PreviewMesh out;
  const std::size_t faces = std::min(brep.faces.size(), surface.face_triangles.size());
  for (std::size_t f = 0; f < faces; ++f) {
    const BrepFace& face = brep.faces[f];
    // The regions, sheet and complex face are the same for all triangles of face f, so they are
    // copied from its B-rep record.
    for (const auto& [a, b, c] : surface.face_triangles[f])
      out.triangles.push_back(PreviewTriangle{{a, b, c}, face.regions.front, face.regions.back, face.sheet,
                                              static_cast<std::uint32_t>(f), face.plc_face});
  }
  out.points = std::move(surface.points);
  out.carriers = model.plc.carriers;
  out.face_list = model.plc.face_solids;
  out.features.reserve(tags.segments.size());
  for (const BoundaryEdge& s : tags.segments) out.features.push_back(FeatureSeg{{s.points[0], s.points[1]}, s.curve});
  out.point_tags = std::move(tags.tags);
  return out;
}

}  // namespace tessark::mesher
