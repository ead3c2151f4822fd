#include "geometry-kernel/geom/mesh_edges.hpp"

#include <algorithm>

#include "common/internal_error.hpp"

namespace tessark {

std::vector<EdgeUse> sorted_edge_uses(std::span<const std::array<std::uint32_t, 3>> triangles) {
  const std::size_t n = 3 * triangles.size();
  QUELLON_ASSERT(n <= 0xFFFFFFFFu, "edge registrations fit 32-bit places");
  // A counting sort by the smaller vertex, which keeps places ascending, then each
  // vertex's few registrations sorted by the larger vertex, stably.
  std::uint32_t largest = 0;
  for (const auto& t : triangles) largest = std::max({largest, t[0], t[1], t[2]});
  std::vector<std::uint32_t> start(n > 0 ? std::size_t{largest} + 2 : 1, 0);
  for (const auto& t : triangles)
    for (std::uint32_t k = 0; k < 3; ++k) ++start[std::size_t{std::min(t[k], t[(k + 1) % 3])} + 1];
  for (std::size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
  std::vector<EdgeUse> uses(n);
  {
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (std::size_t t = 0; t < triangles.size(); ++t)
      for (std::uint32_t k = 0; k < 3; ++k) {
        const std::uint32_t a = triangles[t][k], b = triangles[t][(k + 1) % 3];
        uses[next[std::min(a, b)]++] = {edge_key(a, b), static_cast<std::uint32_t>(3 * t + k)};
      }
  }
  // Insertion sort for the handful of registrations a vertex has on a mesh; a fan's hub
  // sorts by key and place.
  for (std::size_t v = 0; v + 1 < start.size(); ++v) {
    if (start[v + 1] - start[v] > 32) {
      std::sort(uses.begin() + start[v], uses.begin() + start[v + 1], [](const EdgeUse& x, const EdgeUse& y) {
        return x.key < y.key || (x.key == y.key && x.place < y.place);
      });
      continue;
    }
    for (std::size_t i = start[v] + 1; i < start[v + 1]; ++i) {
      const EdgeUse u = uses[i];
      std::size_t j = i;
      for (; j > start[v] && uses[j - 1].key > u.key; --j) uses[j] = uses[j - 1];
      uses[j] = u;
    }
  }
  return uses;
}

}  // namespace tessark
