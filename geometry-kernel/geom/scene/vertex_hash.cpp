/*
 * Maps points to integer cells and keeps each cell's vertex indices; the positions stay with the
 * caller, who passes them again at lookup.
 */
#include "geometry-kernel/geom/scene/vertex_hash.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"

namespace tessark::scene {

VertexHash::VertexHash(double cell_size) : cell_size_(cell_size) {
  QUELLON_ASSERT(cell_size > 0, "positive cell size");
}

VertexHash::Cell VertexHash::cell_of(const Vec3& p) const {
  // A margin from the int64 range keeps the neighbour offsets from overflowing.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 2;
  Cell c;
  for (int k = 0; k < 3; ++k) {
    const std::int64_t i = quellon::saturating_cast<std::int64_t>(std::floor(p[k] / cell_size_));
    // find_first adds −1 to 1 to each coordinate, which would overflow at the very end of the
    // range.
    c[k] = std::clamp(i, -kLimit, kLimit);
  }
  return c;
}

void VertexHash::insert(std::uint32_t index, const Vec3& p) { cells_[cell_of(p)].push_back(index); }

void VertexHash::insert_once(std::uint32_t index, const Vec3& p) {
  std::vector<std::uint32_t>& list = cells_[cell_of(p)];
  // Only the last entry is compared, so an index returning after another one is listed again.
  if (list.empty() || list.back() != index) list.push_back(index);
}

// eps must not exceed the cell size: with cells of 1 and eps 1.5, a vertex at −1.2 lies in cell −2
// and is missed from 0.2.
std::optional<std::uint32_t> find_vertex(const VertexHash& hash, std::span<const Vec3> vertices, const Vec3& p,
                                         double eps) {
  return hash.find_first(p, [&](std::uint32_t v) {
    QUELLON_ASSERT(v < vertices.size(), "index out of bounds");
    const Vec3& q = vertices[v];
    return std::abs(q[0] - p[0]) <= eps && std::abs(q[1] - p[1]) <= eps && std::abs(q[2] - p[2]) <= eps;
  });
}

}  // namespace tessark::scene
