#pragma once
// The surface preview: the triangles of every face of a model, meshed by the surface
// stage alone, with the points on curved edges pulled onto their curves. No region is
// checked or filled. Triangles that meet improperly are reported (a metric and a
// warning), not refused.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/geom/carrier.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"

namespace tessark {

// One triangle of a face, corners in the face's own order (the normal toward `front`).
struct PreviewTriangle {
  std::array<std::uint64_t, 3> corners{};
  std::uint32_t front = 0;
  std::uint32_t back = 0;
  std::uint32_t face_tag = 0;  // the face's sheet number
  std::uint32_t face = 0;      // B-rep face id
  std::uint32_t plc_face = 0;  // the complex face it was cut from
};

struct PreviewMesh {
  std::vector<Vec3> points;
  std::vector<PreviewTriangle> triangles;  // face by face
  std::vector<Carrier> carriers;
  std::vector<std::uint32_t> face_list;
  std::vector<FeatureSeg> features;  // consecutive points of every edge polyline
  std::vector<PointTag> point_tags;  // one per point
};

namespace mesher {

// Meshes the surfaces of `model` at `sizing`. Writes the metric
// "mesher.improper_pairs" and, when there are any, a WARN under "mesher" describing
// the first pair ("faces meet: [...] and [...]").
quellon::Result<PreviewMesh, SurfaceError> preview(const AssembledModel& model, const MeshSizing& sizing);

// Checks the triangles for pairs that meet improperly: writes the metric
// "mesher.improper_pairs" and, when there are any, a WARN under "mesher" describing the
// first pair. Returns the number of pairs.
std::size_t report_improper_pairs(std::span<const Vec3> points, std::span<const std::array<std::uint32_t, 3>> triangles);

// The debug form of a triangle in that warning: "[(4, [0.0, 1.0, 2.5e-5]), ...]".
std::string triangle_debug(std::span<const Vec3> points, const std::array<std::uint32_t, 3>& t);

}  // namespace mesher
}  // namespace tessark
