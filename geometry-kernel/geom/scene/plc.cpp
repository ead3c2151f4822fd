/*
 * Words an assembly error for the user and measures how thick each region of a finished complex
 * is. The measurement makes one pass over the triangles, crediting each to the regions on its two
 * sides, and derives the thickness from the summed volume and area.
 */
#include "geometry-kernel/geom/scene/plc.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "common/internal_error.hpp"
#include "common/overloaded.hpp"

namespace tessark {

std::string to_text(const AssembleError& e) {
  return std::visit(quellon::Overloaded{
                        [&](const SolidIndex& s) { return "solid " + std::to_string(s.index); },
                        [&](const SheetNumber& s) { return "sheet " + std::to_string(s.number); },
                    },
                    e.object) +
         " does not assemble: " + e.message;
}

std::vector<std::pair<std::uint32_t, double>> Plc::region_thickness() const {
  struct Sums {
    double volume = 0.0;
    double area = 0.0;
  };
  // Ordered by region, which gives the result its ascending order.
  std::map<std::uint32_t, Sums> sums;
  if (vertices.empty()) return {};
  // The centre of the vertex box keeps the signed volumes of far-off scenes well scaled.
  Vec3 lo = vertices[0], hi = vertices[0];
  for (const Vec3& p : vertices)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  const Vec3 centre{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  const std::size_t n = std::min(triangles.size(), triangle_regions.size());
  for (std::size_t i = 0; i < n; ++i) {
    const RegionPair r = triangle_regions[i];
    // With one region on both sides the volumes would cancel but the area would count twice,
    // making the region look thinner.
    if (r.front == r.back) continue;
    std::array<Vec3, 3> p;
    for (int k = 0; k < 3; ++k) {
      QUELLON_ASSERT(triangles[i][k] < vertices.size(), "index out of bounds");
      p[k] = vec3::sub(vertices[triangles[i][k]], centre);
    }
    const Vec3 normal = vec3::cross(vec3::sub(p[1], p[0]), vec3::sub(p[2], p[0]));
    const double area = vec3::norm(normal) / 2;
    const double volume = vec3::dot(p[0], normal) / 6;
    // The normal points out of the back region and into the front one, so the same signed volume
    // is added to one and subtracted from the other.
    if (r.back != 0) {
      sums[r.back].volume += volume;
      sums[r.back].area += area;
    }
    if (r.front != 0) {
      sums[r.front].volume -= volume;
      sums[r.front].area += area;
    }
  }
  std::vector<std::pair<std::uint32_t, double>> out;
  for (const auto& [region, s] : sums)
    if (s.volume > 0 && s.area > 0) out.emplace_back(region, 2 * s.volume / s.area);
  return out;
}

}  // namespace tessark
