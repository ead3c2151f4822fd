/*
 * Reassigns triangles of the complex between curved faces of different solids that carry the same
 * id. Ids are counted to find the fused solids, and their curved faces are measured in parallel
 * into SeamFace records keyed by their index in the complex. A second parallel pass compares each
 * triangle's centroid with the exact surfaces of its own face and of the other solids' faces. The
 * choices go into a copy of the face list that replaces the original at the end, so no choice
 * depends on another or on thread order.
 */
#include "geometry-kernel/geom/scene/tangent_seams.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "common/internal_error.hpp"
#include "geometry-kernel/csg/parallel_items.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/bvh.hpp"
#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/surface.hpp"

namespace tessark::scene {

namespace {

using namespace vec3;

// Surfaces meeting at more than this angle (its cosine) cross rather than touch.
constexpr double kTangentCosine = 0.866;

// Kinds not listed count as curved, so a new flat or faceted kind must be added to the cases here.
bool curved_carrier(const Carrier& c) {
  switch (c.kind()) {
    case CarrierKind::Plane:
    case CarrierKind::Facets:
    case CarrierKind::Discrete:
      return false;
    default:
      return true;
  }
}

// A curved face of a fused solid as the solid drew it: its exact surface, how far its
// own facets sag off it, and those facets (to tell where the face reaches).
struct SeamFace {
  // Index into the scene's objects and ids.
  std::uint32_t object = 0;
  // Index into the complex's carriers, the numbering its triangle_faces use.
  std::uint32_t global = 0;
  Surface surface;
  // Largest distance from the sampled facet points to the exact surface; a sampled value, not a
  // proven bound.
  double sag = 0.0;
  Aabb box;
  std::shared_ptr<const DiscreteSurface> facets;
};

// `role` is the face's index within its own solid, `global` the same face's index in the complex.
// None when no triangle of the solid carries the role.
std::optional<SeamFace> seam_face(const FacetedSolid& solid, std::uint32_t object, std::uint32_t role,
                                  std::uint32_t global) {
  std::vector<Vec3> corners;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  for (std::size_t t = 0; t < solid.triangles.size() && t < solid.triangle_faces.size(); ++t) {
    if (solid.triangle_faces[t] != role) continue;
    // Corners are not shared: every triangle adds three of its own, so its indices are
    // consecutive.
    const auto first = static_cast<std::uint32_t>(corners.size());
    for (const Vec3& p : solid.triangles[t].v) corners.push_back(p);
    triangles.push_back({first, first + 1, first + 2});
  }
  if (triangles.empty()) return std::nullopt;
  SeamFace face{object, global, solid.carriers[role].to_surface({}), 0.0, {}, nullptr};
  for (const auto& t : triangles) {
    const Vec3 &a = corners[t[0]], &b = corners[t[1]], &c = corners[t[2]];
    face.box.extend(a);
    face.box.extend(b);
    face.box.extend(c);
    // The centroid and the edges' midpoints: where chords sag most.
    for (const Vec3& p : {scale(add(add(a, b), c), 1.0 / 3.0), scale(add(a, b), 0.5), scale(add(b, c), 0.5),
                          scale(add(c, a), 0.5)})
      face.sag = std::fmax(face.sag, norm(sub(p, face.surface.closest_point(p).point)));
  }
  // Moves the corners away, so the box and the sag have to be finished before this.
  face.facets = std::make_shared<const DiscreteSurface>(std::move(corners), std::move(triangles));
  return face;
}

}  // namespace

void settle_tangent_seams(Plc& plc, const Scene& scene) {
  // Solids that share an id with another one.
  std::map<std::uint32_t, std::size_t> solids_of_id;
  for (const std::uint32_t id : scene.ids) ++solids_of_id[id];
  std::vector<std::uint32_t> fused;
  for (std::size_t i = 0; i < scene.objects.size(); ++i)
    if (solids_of_id[scene.ids[i]] > 1) fused.push_back(static_cast<std::uint32_t>(i));
  // With every id unique there is no other solid to take a face from, and the complex stays
  // untouched.
  if (fused.empty()) return;

  // Running sums of the solids' face counts turn an (object, role) pair into a complex-wide index.
  // Solids with 3, 1 and 2 faces give 0, 3, 4, 6, so role 1 of the third solid is face 4 + 1 = 5.
  std::vector<std::uint32_t> offsets(scene.objects.size() + 1, 0);
  for (std::size_t i = 0; i < scene.objects.size(); ++i)
    offsets[i + 1] = offsets[i] + static_cast<std::uint32_t>(scene.objects[i].carriers.size());
  // Checks the count only; the lookups below also rely on the carriers standing in scene order.
  QUELLON_ASSERT(offsets.back() <= plc.carriers.size(), "the complex holds every solid's faces");

  struct FaceJob {
    std::uint32_t object, role;
  };
  std::vector<FaceJob> jobs;
  for (const std::uint32_t i : fused)
    for (std::uint32_t r = 0; r < scene.objects[i].carriers.size(); ++r)
      if (curved_carrier(scene.objects[i].carriers[r])) jobs.push_back({i, r});
  // Both pointer tables below point into this vector, so it must outlive them and never be
  // resized.
  const std::vector<std::optional<SeamFace>> built = detail::parallel_map<std::optional<SeamFace>>(
      jobs.size(), [&](std::size_t k) {
        return seam_face(scene.objects[jobs[k].object], jobs[k].object, jobs[k].role,
                         offsets[jobs[k].object] + jobs[k].role);
      });
  // Null marks a face that takes no part: flat or faceted, of a solid with an id of its own, or
  // without triangles.
  std::vector<const SeamFace*> by_global(plc.carriers.size(), nullptr);
  std::vector<const SeamFace*> faces;
  for (const auto& f : built)
    if (f) {
      by_global[f->global] = &*f;
      faces.push_back(&*f);
    }

  Aabb all;
  for (const Vec3& p : plc.vertices) all.extend(p);
  const double resolution = plc.vertices.empty() ? 0.0 : 1e-9 * norm(sub(all.max, all.min));
  const std::size_t n = plc.triangles.size();
  // The parallel pass reads the old faces and writes only its own slot here.
  std::vector<std::uint32_t> settled(plc.triangle_faces.begin(), plc.triangle_faces.end());
  detail::parallel_each(n, [&](std::size_t t) {
    const std::uint32_t own_face = plc.triangle_faces[t];
    const SeamFace* own = own_face < by_global.size() ? by_global[own_face] : nullptr;
    if (!own) return;
    const std::uint32_t id = scene.ids[own->object];
    const RegionPair regions = plc.triangle_regions[t];
    // A triangle with the same region on both sides has no outward direction, and one not
    // bordering this id's region is no boundary of it.
    if (regions.front == regions.back || (regions.front != id && regions.back != id)) return;
    const PlcTriangle& tri = plc.triangles[t];
    const Vec3 &a = plc.vertices[tri[0]], &b = plc.vertices[tri[1]], &c = plc.vertices[tri[2]];
    // Out of the region: toward the front where the region lies behind.
    const Vec3 out = scale(unit_or_same(cross(sub(b, a), sub(c, a))), regions.back == id ? 1.0 : -1.0);
    const Vec3 g = scale(add(add(a, b), c), 1.0 / 3.0);
    const Surface::Foot own_foot = own->surface.closest_point(g);
    // Signed distance along the outward normal: positive where the exact surface bulges out past
    // the facet. If the own surface gives 0.004 and another 0.007, the other takes the triangle.
    double best_offset = dot(sub(own_foot.point, g), out);
    std::uint32_t best = own_face;
    for (const SeamFace* other : faces) {
      if (other->object == own->object || scene.ids[other->object] != id) continue;
      // Two facetings can part from their surfaces by both sags together: 0.01 and 0.02 let a
      // surface 0.03 away still compete.
      const double reach = own->sag + other->sag;
      // The box distance is squared, hence the squared reach; this cheap test spares most of the
      // closest-point work for distant faces.
      if (other->box.distance2(g) > reach * reach) continue;
      const Surface::Foot foot = other->surface.closest_point(g);
      // Written negated, as are the next two tests, so that a NaN distance rejects the candidate.
      if (!(norm(sub(foot.point, g)) <= reach)) continue;
      // The absolute value accepts normals pointing opposite ways; 0.866 is about the cosine of 30
      // degrees.
      if (!(std::fabs(dot(foot.normal, own_foot.normal)) >= kTangentCosine)) continue;
      // The other face reaches here: its own facets pass the foot within their sag.
      const Vec3 reached = other->facets->closest_point(foot.point).point;
      // An exact surface may extend beyond its face, so closeness to the surface alone is not
      // enough. The resolution term, a billionth of the complex's diagonal, keeps the tolerance
      // above zero when the sag is zero.
      if (!(norm(sub(reached, foot.point)) <= 1.01 * other->sag + resolution)) continue;
      const double offset = dot(sub(foot.point, g), out);
      // Strict, so a tie keeps the own face, or else the candidate met first in object and role
      // order.
      if (offset > best_offset) {
        best_offset = offset;
        best = other->global;
      }
    }
    settled[t] = best;
  });
  std::size_t moved = 0;
  for (std::size_t t = 0; t < n; ++t) moved += settled[t] != plc.triangle_faces[t] ? 1 : 0;
  log::metric("assemble.seam_faces", static_cast<double>(faces.size()));
  plc.triangle_faces = std::move(settled);
}

}  // namespace tessark::scene
