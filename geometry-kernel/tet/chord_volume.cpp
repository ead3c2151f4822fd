/*
 * Estimates how much volume each region gains or loses because flat triangles stand in for curved
 * faces. A parallel pass measures one lens per boundary triangle, then a serial pass books it with
 * opposite signs to the regions behind and in front, and a last step turns the summed chords into
 * weighted means.
 */
#include "geometry-kernel/tet/chord_volume.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/tet/mesh_quality.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"

namespace tessark {

namespace {

// What one boundary triangle moves: the volume toward its back region (the surface in
// front of it) and its longest edge.
struct TriangleLens {
  double volume = 0.0;
  double chord = 0.0;
};

TriangleLens triangle_lens(const VolumeMesh& mesh, const BoundaryTri& t, const Surface& surface) {
  const Vec3& a = mesh.points[t.corners[0]];
  const Vec3& b = mesh.points[t.corners[1]];
  const Vec3& c = mesh.points[t.corners[2]];
  const Vec3 n = vec3::cross(vec3::sub(b, a), vec3::sub(c, a));
  const double twice_area = vec3::norm(n);
  TriangleLens out;
  out.chord = std::max({vec3::norm(vec3::sub(b, a)), vec3::norm(vec3::sub(c, b)), vec3::norm(vec3::sub(a, c))});
  // A triangle without area has no normal to measure along. Its volume stays 0, so the summing
  // pass skips it.
  if (!(twice_area > 0.0)) return out;
  const Vec3 unit = vec3::scale(n, 1.0 / twice_area);
  double gap = 0.0;
  for (const auto& [p, q] : {std::pair{&a, &b}, std::pair{&b, &c}, std::pair{&c, &a}}) {
    const Vec3 mid = vec3::scale(vec3::add(*p, *q), 0.5);
    const Vec3 off = vec3::sub(surface.closest_point(mid).point, mid);
    // A foot farther than the triangle is long is another sheet of the surface.
    if (!(vec3::norm(off) <= out.chord)) continue;
    gap += vec3::dot(off, unit);
  }
  // Area times the mean of the three gaps, where a skipped midpoint counts as 0. With twice_area 2
  // and gaps 0.1, 0.1 and 0.1 this gives 0.5 * 2 * 0.3 / 3 = 0.1.
  out.volume = 0.5 * twice_area * gap / 3.0;
  return out;
}

}  // namespace

std::vector<ChordVolume> chord_volumes(const VolumeMesh& mesh, const BrepModel& brep,
                                       std::span<const RegionQuality> regions) {
  const std::size_t n = mesh.boundary.size();
  // Each task writes only its own slots. Triangles skipped below keep volume 0 and add nothing
  // later.
  std::vector<TriangleLens> lens(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) {
      const BoundaryTri& t = mesh.boundary[i];
      // With the same region on both sides the two bookings would cancel.
      if (t.front == t.back || t.surface >= brep.faces.size()) continue;
      const Surface& surface = brep.face_surface(t.surface);
      if (surface.kind() == SurfaceKind::Plane) continue;
      lens[i] = triangle_lens(mesh, t, surface);
    }
  });
  std::vector<ChordVolume> out;
  out.reserve(regions.size());
  for (const RegionQuality& r : regions) out.push_back({r.region, r.volume, 0.0, 0.0});
  std::vector<double> weight(out.size(), 0.0);
  const auto add = [&](std::uint32_t region, double volume, double chord) {
    // The binary search needs `regions` in ascending order of region id.
    const auto it = std::lower_bound(out.begin(), out.end(), region,
                                     [](const ChordVolume& v, std::uint32_t r) { return v.region < r; });
    if (it == out.end() || it->region != region) return;
    it->lost += volume;
    const std::size_t k = static_cast<std::size_t>(it - out.begin());
    weight[k] += std::fabs(volume);
    // Lenses of 0.1 with chord 2 and -0.3 with chord 4 lose -0.2 in sum, but their mean chord is
    // (0.2 + 1.2) / 0.4 = 3.5.
    it->chord += std::fabs(volume) * chord;
  };
  // In boundary order, so that the sums do not depend on the thread count.
  for (std::size_t i = 0; i < n; ++i) {
    if (lens[i].volume == 0.0) continue;
    add(mesh.boundary[i].back, lens[i].volume, lens[i].chord);
    add(mesh.boundary[i].front, -lens[i].volume, lens[i].chord);
  }
  for (std::size_t k = 0; k < out.size(); ++k) out[k].chord = weight[k] > 0.0 ? out[k].chord / weight[k] : 0.0;
  return out;
}

}  // namespace tessark
