#include "geometry-kernel/tet/mesher/mesh_estimate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "common/memory_budget.hpp"
#include "common/numeric_cast.hpp"

namespace tessark::mesher {
namespace {

// The smaller and the larger of two sizes, a NaN giving way.
double least_of(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }
double largest_of(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }

// Elements of size h in a measure: measure / h^power, 0 for a size that is not positive
// finite (no bound) or a measure that is not positive.
double per_size(double measure, double h, int power) {
  if (!(h > 0.0) || !std::isfinite(h) || !(measure > 0.0)) return 0.0;
  return measure / std::pow(h, power);
}

}  // namespace

double largest_size(const MeshSizing& sizing, double hmax, std::uint32_t region) {
  double own = hmax;
  if (region != 0)
    for (const auto& [id, h] : sizing.solid_sizes)
      if (id == region) {
        own = h;
        break;
      }
  return least_of(least_of(least_of(own, hmax), sizing.maxh), sizing.limit_3);
}

LeastCounts least_counts(const Plc& plc, const MeshSizing& sizing) {
  LeastCounts out;
  if (plc.vertices.empty()) return out;
  const double hmax = sizing.maxh > 0.0 && sizing.maxh < INFINITY ? sizing.maxh : sizing::fallback_maxh(plc);
  // The centre of the vertex box keeps the signed volumes of far-off scenes well scaled.
  Vec3 lo = plc.vertices[0], hi = lo;
  for (const Vec3& p : plc.vertices)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  const Vec3 centre{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  std::map<std::uint32_t, double> volume, cap;
  auto cap_of = [&](std::uint32_t region) {
    const auto [at, added] = cap.try_emplace(region, 0.0);
    if (added) at->second = largest_size(sizing, hmax, region);
    return at->second;
  };
  const std::size_t n = std::min(plc.triangles.size(), plc.triangle_regions.size());
  for (std::size_t i = 0; i < n; ++i) {
    const RegionPair r = plc.triangle_regions[i];
    std::array<Vec3, 3> p;
    for (int k = 0; k < 3; ++k) {
      if (plc.triangles[i][k] >= plc.vertices.size()) return out;
      p[k] = vec3::sub(plc.vertices[plc.triangles[i][k]], centre);
    }
    const Vec3 normal = vec3::cross(vec3::sub(p[1], p[0]), vec3::sub(p[2], p[0]));
    const double area = vec3::norm(normal) / 2;
    out.triangles += TRIANGLES_PER_SQUARE * per_size(area, largest_of(cap_of(r.front), cap_of(r.back)), 2);
    if (r.front == r.back) continue;
    const double v = vec3::dot(p[0], normal) / 6;
    if (r.back != 0) volume[r.back] += v;
    if (r.front != 0) volume[r.front] -= v;
  }
  for (const auto& [region, v] : volume) out.tetrahedra += TETS_PER_CUBE * per_size(v, cap_of(region), 3);
  return out;
}

void refuse_beyond_memory(const Plc& plc, const MeshSizing& sizing) {
  const LeastCounts least = least_counts(plc, sizing);
  quellon::memory::PeakEstimate estimate;
  estimate.add("volume mesh", quellon::saturating_cast<std::uint64_t>(least.tetrahedra * BYTES_PER_TET));
  estimate.add("surface mesh", quellon::saturating_cast<std::uint64_t>(least.triangles * BYTES_PER_TRIANGLE));
  const std::string what =
      fmt::format("mesh (at least {:.3g} tetrahedra and {:.3g} surface triangles)", least.tetrahedra, least.triangles);
  const auto fits = quellon::memory::check(
      what, estimate, "use a larger maxh, fewer cells_across or a smaller target_elements, or raise the limit");
  if (!fits) throw quellon::memory::OutOfMemory(fits.error().message);
}

}  // namespace tessark::mesher
