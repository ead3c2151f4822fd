/*
 * Resolves where a local vertex of a face mesh lies and puts surface errors into words. Positions
 * come from one of three stores: the face's own points, the moved positions of vertices not yet
 * numbered, or the shared point list.
 */
#include "geometry-kernel/tet/surface/surface_mesh.hpp"

#include "common/internal_error.hpp"
#include "common/overloaded.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/csg/tri.hpp"

namespace tessark {

namespace surface {

Vec3 vertex_position(const FaceMesh& face, std::uint64_t v, std::span<const Vec3> points) {
  QUELLON_ASSERT(v < face.vertices.size(), "local vertex out of range");
  // A face point is read from the face itself, so its position does not depend on the current
  // numbering.
  if (const auto* p = std::get_if<VertexKey::FacePoint>(&face.vertices[v].value)) {
    QUELLON_ASSERT(p->index < face.points.size(), "face point out of range");
    return face.points[p->index];
  }
  // Must come before the point id lookup: a vertex put in by a split may still carry kUnnumbered,
  // which would fail the range check below. number_faces empties `moved` once the ids are valid
  // again.
  if (const auto it = face.moved.find(v); it != face.moved.end()) return it->second;
  QUELLON_ASSERT(v < face.point_ids.size() && face.point_ids[v] < points.size(), "point id out of range");
  return points[face.point_ids[v]];
}

}  // namespace surface

std::string to_text(const SurfaceError& e) {
  using quellon::text::significant;
  const auto face = [](std::uint32_t f) { return "face " + std::to_string(f); };
  // Each alternative has its own lambda and there is no catch-all, so a new kind of error needs a
  // text here before the visit compiles.
  return std::visit(
      quellon::Overloaded{
          [&](const SurfaceError::CurvedBeyondChart& c) {
            std::string out = face(c.face) + " is curved (" + std::string(c.kind) + ") beyond its chart: " +
                              std::string(c.detail);
            // The size is printed only along with a position, since it means the mesh size at that
            // place.
            if (c.at) out += " at " + to_text(*c.at) + ", size " + significant(c.size, 3) + " m";
            return out;
          },
          [&](const SurfaceError::EmptyMesh& c) { return face(c.face) + " has an empty mesh"; },
          [&](const SurfaceError::PeriodicMismatch& c) {
            return "periodic " + face(c.face) + " does not match its original";
          },
          [&](const SurfaceError::BrokenFace& c) {
            return face(c.face) + " (" + std::string(c.kind) + ") meshed with " + std::to_string(c.open_edges) +
                   " open edges, " + std::to_string(c.overshared_edges) + " edges on more than two triangles and " +
                   std::to_string(c.segments_left_out) + " segments left out";
          },
          [&](const SurfaceError::EdgeSamplesNeeded& c) {
            return std::to_string(c.samples.size()) + " edge samples still needed";
          },
          [&](const SurfaceError::RegionsMissEdges& c) {
            std::string out = std::to_string(c.count) + " edges the regions miss, more each round";
            for (const Near& s : c.spots)
              out += "; " + face(s.face) + " (" + std::string(s.kind) + ") misses " + std::to_string(s.missing) +
                     " at " + to_text(s.at) + ", shortest edge " + significant(s.shortest, 3) + " m, size " +
                     significant(s.size, 3) + " m";
            return out;
          },
      },
      e.value);
}

}  // namespace tessark
