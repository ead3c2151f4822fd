#include "geom/preview.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "common/text_format.hpp"
#include "geom/kernel_build.hpp"
#include "geom/mesh_objects.hpp"
#include "geom/model_queries.hpp"
#include "geometry-kernel/tet/mesher/mesh_estimate.hpp"
#include "geometry-kernel/tet/mesher/resolution.hpp"

namespace quellon::geometry {
namespace {

// Face meshing's smallest angle for a preview, in degrees (the mesh call's is 28).
constexpr double PREVIEW_MIN_ANGLE_DEG = 20.0;
// Reruns of the coarsening loop after the first preview.
constexpr int PREVIEW_RERUNS = 5;
// A count up to this factor over the target is kept.
constexpr double PREVIEW_SLACK = 1.06;
// Triangles with a smaller angle count as thin in the preview's records.
constexpr double PREVIEW_THIN_DEG = 15.0;

// No face: the triangle belongs to none of the model's faces.
constexpr std::uint32_t NO_FACE = std::numeric_limits<std::uint32_t>::max();

// Keeps the triangles of the faces the solver mesh has: a face between voids, or between
// a void and the outside, is cut away with the void (a through-hole's caps). Sheets
// outside every solid stay: they are drawn, and nothing else would show them. The
// points are renumbered to those the kept triangles use; the preview reads no other
// field of the mesh, and those are dropped.
tessark::PreviewMesh shown_faces(tessark::PreviewMesh mesh, std::span<const std::uint32_t> voids) {
  if (voids.empty()) return mesh;
  auto is_void = [&](std::uint32_t region) { return std::find(voids.begin(), voids.end(), region) != voids.end(); };
  auto hidden = [&](const tessark::PreviewTriangle& t) {
    const bool front = is_void(t.front), back = is_void(t.back);
    return (front || back) && (front || t.front == 0) && (back || t.back == 0);
  };
  tessark::PreviewMesh out;
  std::vector<std::uint64_t> renumber(mesh.points.size(), std::numeric_limits<std::uint64_t>::max());
  for (tessark::PreviewTriangle t : mesh.triangles) {
    if (hidden(t)) continue;
    for (std::uint64_t& c : t.corners) {
      QUELLON_ASSERT(c < mesh.points.size(), "preview: a corner beyond the points");
      if (renumber[c] == std::numeric_limits<std::uint64_t>::max()) {
        renumber[c] = out.points.size();
        out.points.push_back(mesh.points[c]);
      }
      c = renumber[c];
    }
    out.triangles.push_back(t);
  }
  return out;
}

Result<tessark::PreviewMesh> run_preview(const PreviewMesher& mesher, const tessark::AssembledModel& model,
                                         const tessark::MeshSizing& sizing, std::span<const std::uint32_t> voids) {
  auto made = mesher(model, sizing);
  if (!made) {
    const tessark::MeshError error{tessark::MeshError::Surface{std::move(made).error()}};
    return fail(Error::runtime(tessark::mesh_call::error_message(error, model)));
  }
  return shown_faces(std::move(made).value(), voids);
}

tessark::quality::Point3 corner(const tessark::PreviewMesh& mesh, std::uint64_t i) {
  QUELLON_ASSERT(i < mesh.points.size(), "preview: a corner beyond the points");
  return mesh.points[i];
}

// The metrics and the "metrics" records of the preview's triangles.
void record_quality(const tessark::PreviewMesh& mesh) {
  double smallest = std::numeric_limits<double>::max();
  std::uint64_t thin = 0;
  for (const tessark::PreviewTriangle& t : mesh.triangles) {
    const double angle = tessark::quality::triangle_min_angle_deg(corner(mesh, t.corners[0]),
                                                                  corner(mesh, t.corners[1]),
                                                                  corner(mesh, t.corners[2]));
    smallest = std::min(smallest, angle);
    if (angle < PREVIEW_THIN_DEG) ++thin;
  }
  namespace log = tessark::log;
  log::metric("surface.faces", static_cast<double>(mesh.triangles.size()));
  log::metric("surface.points", static_cast<double>(mesh.points.size()));
  log::metric("surface.min_angle_deg", smallest);
  log::metric("surface.thin", static_cast<double>(thin));
  log::record(log::Level::Info, "metrics",
              "faces " + std::to_string(mesh.triangles.size()) + "  points " + std::to_string(mesh.points.size()));
  log::record(thin == 0 ? log::Level::Info : log::Level::Warn, "metrics",
              "min-angle " + text::fixed(smallest, 1) + " deg   " + std::to_string(thin) + " below 15 deg");
}

std::vector<PreviewFace> preview_faces(const tessark::PreviewMesh& mesh) {
  std::map<std::uint32_t, PreviewFace> faces;
  for (const tessark::PreviewTriangle& t : mesh.triangles) {
    if (t.face == NO_FACE) continue;
    PreviewFace& f = faces[t.face];
    f.face = t.face;
    const tessark::Vec3 p0 = corner(mesh, t.corners[0]), p1 = corner(mesh, t.corners[1]),
                        p2 = corner(mesh, t.corners[2]);
    tessark::Vec3 n = tessark::vec3::scale(tessark::vec3::cross(tessark::vec3::sub(p1, p0), tessark::vec3::sub(p2, p0)),
                                           0.5);
    n = tessark::vec3::scale(n, 1.0 / std::max(tessark::vec3::norm(n), std::numeric_limits<double>::min()));
    for (const tessark::Vec3& p : {p0, p1, p2}) f.corners.insert(f.corners.end(), p.begin(), p.end());
    for (int k = 0; k < 3; ++k) f.normals.insert(f.normals.end(), n.begin(), n.end());
  }
  std::vector<PreviewFace> out;
  out.reserve(faces.size());
  for (auto& [id, face] : faces) out.push_back(std::move(face));
  return out;
}

}  // namespace

Result<std::vector<PreviewFace>> preview(const Geometry& g, std::uint64_t target_triangles,
                                         const PreviewMesher* mesher, tessark::log::Session* session) {
  QUELLON_TRY(built, built_model(g));
  QUELLON_TRY(box, model_bbox(g));
  // Without faces the box is empty (+inf, -inf) and the diagonal infinite.
  double diagonal2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double d = box[3 + k] - box[k];
    diagonal2 += d * d;
  }

  const tessark::log::Instant start = tessark::log::Clock::now();
  tessark::log::begin();
  QUELLON_TRY(assembled, built->model->brep());

  tessark::SizingOverrides overrides;
  overrides.maxh = std::max(std::sqrt(diagonal2) / 10.0, 1e-9);
  QUELLON_TRY(first_sizing, tessark::MeshSizing::from_model(*built->model, overrides));
  first_sizing.surface_min_angle = PREVIEW_MIN_ANGLE_DEG;
  first_sizing.setting_3 = static_cast<double>(target_triangles);

  // Features below the kernel's resolution, and faces that bend so tightly that following
  // them would take minutes, are refused as the mesh refuses them.
  const std::vector<std::string> labels = region_labels(g, *built);
  if (std::optional<Error> below = tessark::mesher::below_resolution(assembled->plc, labels))
    return fail(std::move(*below));
  if (std::optional<Error> bent = tessark::mesher::bent_beyond_bound(assembled->plc, first_sizing, labels))
    return fail(std::move(*bent));

  const PreviewMesher block_preview = [](const tessark::AssembledModel& model, const tessark::MeshSizing& sizing) {
    return tessark::mesher::preview(model, sizing);
  };
  const PreviewMesher& run = mesher ? *mesher : block_preview;
  QUELLON_TRY(voids, void_kernel_ids(g));
  QUELLON_TRY(mesh, run_preview(run, *assembled, first_sizing, voids));
  if (target_triangles != 0) {
    const double target = static_cast<double>(target_triangles);
    // A coarser size can fail where a finer one meshed (faces too narrow for it): the
    // preview then keeps the coarsest that meshed and tries between it and the failure.
    double kept = 1.0;
    double failed = std::numeric_limits<double>::infinity();
    for (int rerun = 0; rerun < PREVIEW_RERUNS; ++rerun) {
      const double n = static_cast<double>(std::max<std::size_t>(mesh.triangles.size(), 1));
      if (n / target <= PREVIEW_SLACK) break;
      double factor = kept * std::sqrt(n / target);
      if (factor >= failed) factor = std::sqrt(kept * failed);
      auto coarser = run_preview(run, *assembled, first_sizing.scaled(factor), voids);
      if (coarser) {
        mesh = std::move(coarser).value();
        kept = factor;
      } else {
        failed = factor;
      }
    }
  }

  record_quality(mesh);
  QUELLON_TRY_STATUS(built->model->group_table());
  tessark::log::Session ended = tessark::log::end(start);
  if (session) *session = std::move(ended);
  return preview_faces(mesh);
}

}  // namespace quellon::geometry
