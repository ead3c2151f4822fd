/*
 * Searches for a solid that is thin as drawn, has nearly vanished from the assembled complex and
 * is not hidden by a later solid. Each solid's drawn thickness is compared with the resolution and
 * then with what its region kept in the complex. For those that fail both, the centroids of the
 * largest triangles are classified against the later solids, and the first uncovered centroid
 * decides. The prepared later solids are cached across the whole search.
 */
#include "geometry-kernel/geom/scene/lost_solids.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "geometry-kernel/csg/classify.hpp"
#include "geometry-kernel/exact/point.hpp"

namespace tessark::scene {

namespace {

// Facets of a lost solid tried for a point no later solid covers, largest first.
constexpr std::size_t kLostSamples = 32;

struct SolidSpan {
  Vec3 lo{};
  Vec3 hi{};
};

// Starts from an inverted box, so the first corner sets both ends. Without triangles the box stays
// inverted, which is why the search skips empty solids before measuring or preparing them.
SolidSpan solid_span(const FacetedSolid& solid) {
  constexpr double big = std::numeric_limits<double>::max();
  SolidSpan s{{big, big, big}, {-big, -big, -big}};
  for (const Tri& t : solid.triangles)
    for (const Vec3& p : t.v)
      for (int k = 0; k < 3; ++k) {
        s.lo[k] = std::min(s.lo[k], p[k]);
        s.hi[k] = std::max(s.hi[k], p[k]);
      }
  return s;
}

// Twice the volume over the boundary area, the volume taken about the centre of the
// solid's box so that a thin solid far from the origin keeps its digits.
double drawn_thickness(const FacetedSolid& solid, const SolidSpan& span) {
  const Vec3 centre{(span.lo[0] + span.hi[0]) / 2, (span.lo[1] + span.hi[1]) / 2, (span.lo[2] + span.hi[2]) / 2};
  double six_volume = 0.0, twice_area = 0.0;
  for (const Tri& t : solid.triangles) {
    const Vec3 a = vec3::sub(t.v[0], centre), b = vec3::sub(t.v[1], centre), c = vec3::sub(t.v[2], centre);
    const Vec3 n = vec3::cross(vec3::sub(b, a), vec3::sub(c, a));
    // Six times the signed volume of the tetrahedron from the centre to this triangle; over a
    // closed, outward-facing surface these add up to the solid's volume. A slab of 10 × 10 × 0.1
    // has volume 10 and area 204, which gives a thickness of about 0.098.
    six_volume += vec3::dot(a, n);
    twice_area += vec3::norm(n);
  }
  if (!(twice_area > 0.0)) return 0.0;
  return std::max(0.0, 2.0 * (six_volume / 6.0) / (twice_area / 2.0));
}

// A later solid prepared for point queries, as scene assembly pads it.
struct Cover {
  classify::TriangleGrid grid;
  classify::Box6 box{};
};

Cover make_cover(const FacetedSolid& solid) {
  const SolidSpan s = solid_span(solid);
  const classify::Box6 raw{s.lo[0], s.lo[1], s.lo[2], s.hi[0], s.hi[1], s.hi[2]};
  double magnitude = 0.0;
  for (double v : raw) magnitude = std::max(magnitude, std::abs(v));
  // The second term takes over far from the origin, where rounding grows with the coordinates: at
  // 1e9 the margin is at least 1e-3. Grid and box share the one margin.
  const double margin = std::max(1e-6 * classify::ray_scale(raw), 1e-12 * magnitude);
  return {classify::TriangleGrid::build(solid.triangles, margin),
          {raw[0] - margin, raw[1] - margin, raw[2] - margin, raw[3] + margin, raw[4] + margin, raw[5] + margin}};
}

bool in_cover_box(const Vec3& p, const classify::Box6& b) {
  return p[0] >= b[0] && p[1] >= b[1] && p[2] >= b[2] && p[0] <= b[3] && p[1] <= b[4] && p[2] <= b[5];
}

}  // namespace

std::optional<LostSolid> lost_thin_solid(const Scene& scene, const Plc& plc, double resolution) {
  // A region merged flat may still bound triangles (faces of it that lay on another
  // solid's), but it encloses next to nothing.
  absl::flat_hash_map<std::uint32_t, double> assembled;
  for (const auto& [region, thickness] : plc.region_thickness()) assembled[region] = thickness;
  // Filled on first need and kept, since several thin solids may be tested against the same later
  // one.
  std::vector<std::optional<Cover>> covers(scene.objects.size());
  for (std::size_t i = 0; i < scene.objects.size(); ++i) {
    const FacetedSolid& solid = scene.objects[i];
    if (solid.triangles.empty()) continue;
    const double thickness = drawn_thickness(solid, solid_span(solid));
    if (!(thickness < resolution)) continue;
    const auto kept = assembled.find(scene.ids[i]);
    // A solid drawn 0.001 thick counts as kept from 0.0005 up. The lookup goes by id, so solids
    // sharing one are measured against their joint region.
    if (kept != assembled.end() && kept->second >= 0.5 * thickness) continue;

    std::vector<double> areas(solid.triangles.size());
    for (std::size_t t = 0; t < areas.size(); ++t) {
      const Tri& tri = solid.triangles[t];
      // Twice the area, which serves as well for ordering and for the zero test.
      areas[t] = vec3::norm(vec3::cross(vec3::sub(tri.v[1], tri.v[0]), vec3::sub(tri.v[2], tri.v[0])));
    }
    std::vector<std::size_t> order(areas.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable, so equal areas stay in triangle order and the reported point is reproducible.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return areas[a] > areas[b]; });
    if (order.size() > kLostSamples) order.resize(kLostSamples);

    for (const std::size_t t : order) {
      // Areas descend, so nothing after the first zero can be sampled either.
      if (!(areas[t] > 0.0)) break;
      const Tri& query = solid.triangles[t];
      PreparedPoint q(ExactPoint::centroid(query.corner(0), query.corner(1), query.corner(2)));
      const std::optional<Vec3> p = q.point().to_f64();
      if (!p) continue;
      bool covered = false;
      // Only later solids matter, because an earlier one never takes space from this one.
      for (std::size_t j = i + 1; j < scene.objects.size() && !covered; ++j) {
        if (scene.objects[j].triangles.empty()) continue;
        if (!covers[j]) covers[j] = make_cover(scene.objects[j]);
        if (!in_cover_box(*p, covers[j]->box)) continue;
        const std::optional<classify::Location> where = classify::try_classify_point(
            q, *p, query, scene.objects[j].triangles, covers[j]->grid, covers[j]->box);
        // Lying on a later solid's surface counts as covered; a classification without an answer
        // does not.
        covered = where && *where != classify::Location::Outside;
      }
      if (!covered) return LostSolid{i, thickness, *p};
    }
  }
  return std::nullopt;
}

}  // namespace tessark::scene
