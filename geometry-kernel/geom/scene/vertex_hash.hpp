#pragma once
// A spatial hash of complex vertices: cubic cells of one size with their corner at the
// origin, each listing its vertices in insertion order, and the lookups that walk the
// 27 cells around a point (x offset outermost, z innermost, each from −1 to 1). The
// welding of assembly, the edge grid of the T-junction repair and the placing of
// features on the complex share it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::scene {

class VertexHash {
 public:
  using Cell = std::array<std::int64_t, 3>;

  // Cells of size `cell_size` (positive).
  explicit VertexHash(double cell_size);

  // floor(coordinate / cell size) per axis, saturating far from the origin (far cells
  // then merge, which costs time but no answer: every lookup compares distances).
  Cell cell_of(const Vec3& p) const;
  // Appends vertex `index` at `p` to its cell's list.
  void insert(std::uint32_t index, const Vec3& p);
  // The same, unless the cell's list already ends with `index` (the samples of one
  // edge registering it along its length).
  void insert_once(std::uint32_t index, const Vec3& p);
  // Calls visit(index) for the vertices of the 27 cells around p, in the walk's order,
  // until it returns true; the index it stopped at.
  template <class Visit>
  std::optional<std::uint32_t> find_first(const Vec3& p, Visit&& visit) const {
    const Cell c = cell_of(p);
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          auto it = cells_.find(Cell{c[0] + dx, c[1] + dy, c[2] + dz});
          if (it == cells_.end()) continue;
          for (std::uint32_t v : it->second)
            if (visit(v)) return v;
        }
    return std::nullopt;
  }

 private:
  double cell_size_;
  absl::flat_hash_map<Cell, std::vector<std::uint32_t>> cells_;
};

// The first vertex of `hash` met around p whose three coordinates each differ from p's
// by at most eps; `vertices` are the positions the hash's indices name.
std::optional<std::uint32_t> find_vertex(const VertexHash& hash, std::span<const Vec3> vertices, const Vec3& p,
                                         double eps);

}  // namespace tessark::scene
