#pragma once
// The working projection of an atlas piece: its facets projected orthogonally onto a
// plane across the piece's direction, each new triangle accepted only when it overlaps
// none accepted before, found through a uniform grid of the projection plane. It keeps
// a piece free of fold-overs while the piece grows or while merges are tried.
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "geometry-kernel/tet/surface/chart_queries.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"

namespace tessark::atlas {

// The first row of the frame of direction d: d x e_k normalised, e_k the axis along
// which |d| is smallest (y before x when |d.y| < |d.x|, z only when both exceed |d.z|).
// None when that cross product has no finite positive length.
std::optional<Vec3> frame_axis(const Vec3& d);

// Triangle ids by the square cells of the projection plane that their boxes overlap.
// The cells come in tiles of 16 x 16 found through a small hash map, and each cell's
// ids form a list threaded through one array: a piece of a million facets has about as
// many cells, and a hash look-up per cell would miss the cache on nearly every test,
// while the tiles around a growing front stay in it. Only occupied tiles are stored.
// A box over more than kWideCells cells (a needle far longer than the cells, which are
// sized by the typical facet) is kept in a list of its own that every query tests:
// spread over its cells it would take memory and time in proportion to its length.
struct TriangleGrid {
  using Cell = std::array<std::int64_t, 2>;
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
  static constexpr double kWideCells = 4096.0;

  double cell_size = 1.0;
  // The lowest and highest cell that ever received an id (inverted while empty).
  Cell lowest{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()};
  Cell highest{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
  std::size_t occupied_cells = 0;

  explicit TriangleGrid(double cell_size_) : cell_size(cell_size_) {}

  bool empty() const { return occupied_cells == 0 && wide_.empty(); }
  Cell cell_of(const Point2& p) const;
  // Stores `id` once in every cell that the box [lo, hi] overlaps, or in the wide list
  // when that is more than kWideCells cells (a box reaching from or to a saturated
  // cell, too); nothing for an inverted box or one with a non-finite bound. A box
  // within one saturated cell is stored there.
  void insert_box(std::uint32_t id, const Point2& lo, const Point2& hi);
  // Whether f(id) holds for an id of a cell in [u0, u1] x [v0, v1] (cells within the
  // occupied bounds) or of the wide list; stops at the first.
  template <class F>
  bool any_in(std::int64_t u0, std::int64_t u1, std::int64_t v0, std::int64_t v1, F&& f) const;

 private:
  static constexpr int TILE_BITS = 4;
  static constexpr std::int64_t TILE = std::int64_t{1} << TILE_BITS;
  using Tile = std::array<std::uint32_t, TILE * TILE>;
  struct Entry {
    std::uint32_t id;
    std::uint32_t next;
  };
  absl::flat_hash_map<Cell, std::uint32_t> tile_of_;
  std::vector<Cell> tile_keys_;
  std::vector<Tile> tiles_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> wide_;

  static std::size_t slot(std::int64_t u, std::int64_t v) {
    return static_cast<std::size_t>(((u & (TILE - 1)) << TILE_BITS) | (v & (TILE - 1)));
  }
  const Tile* find_tile(std::int64_t u, std::int64_t v) const {
    const auto it = tile_of_.find(Cell{u >> TILE_BITS, v >> TILE_BITS});
    return it == tile_of_.end() ? nullptr : &tiles_[it->second];
  }
  template <class F>
  bool any_in_list(std::uint32_t head, F& f) const {
    for (std::uint32_t e = head; e != NONE; e = entries_[e].next)
      if (f(entries_[e].id)) return true;
    return false;
  }
};

template <class F>
bool TriangleGrid::any_in(std::int64_t u0, std::int64_t u1, std::int64_t v0, std::int64_t v1, F&& f) const {
  for (std::uint32_t id : wide_)
    if (f(id)) return true;
  const double cells = (static_cast<double>(u1) - static_cast<double>(u0) + 1.0) *
                       (static_cast<double>(v1) - static_cast<double>(v0) + 1.0);
  if (cells > static_cast<double>(occupied_cells)) {
    // A box wider than the occupied cells' count walks the occupied tiles instead.
    for (std::size_t t = 0; t < tiles_.size(); ++t) {
      const Cell& key = tile_keys_[t];
      for (std::int64_t i = 0; i < TILE; ++i)
        for (std::int64_t j = 0; j < TILE; ++j) {
          const std::int64_t u = key[0] * TILE + i, v = key[1] * TILE + j;
          if (u < u0 || u > u1 || v < v0 || v > v1) continue;
          if (any_in_list(tiles_[t][slot(u, v)], f)) return true;
        }
    }
    return false;
  }
  for (std::int64_t u = u0; u <= u1; ++u) {
    const Tile* tile = nullptr;
    std::int64_t tile_v = 0;
    for (std::int64_t v = v0; v <= v1; ++v) {
      if (tile == nullptr || (v >> TILE_BITS) != tile_v) {
        tile = find_tile(u, v);
        tile_v = v >> TILE_BITS;
        if (tile == nullptr) {
          // Skip to the next tile along v.
          const std::int64_t tile_end = (tile_v << TILE_BITS) + (TILE - 1);
          if (tile_end >= v1) break;
          v = tile_end;
          continue;
        }
      }
      if (any_in_list((*tile)[slot(u, v)], f)) return true;
    }
  }
  return false;
}

struct PieceProjection {
  // The projected triangles accepted so far; a triangle's id is its index here.
  std::vector<Triangle2> triangles;
  // Every accepted triangle's id in each cell its bounding box overlaps.
  TriangleGrid grid;
  // A point p projects to (a . p, b . p).
  Vec3 a{1, 0, 0};
  Vec3 b{0, 1, 0};

  // The projection across direction d: rows frame_axis(d) (else (1, 0, 0)) and
  // d x that row, grid at the origin with cells of `cell_size`.
  PieceProjection(const Vec3& d, double cell_size);

  Triangle2 project(const Triangle3& t) const;
  // Whether t overlaps an accepted triangle (chart::triangles_overlap) in the grid
  // cells its box covers.
  bool overlaps(const Triangle2& t) const;
  // Accepts t without a test.
  void add(const Triangle2& t);
  // Projects t and accepts it unless it overlaps an accepted triangle; false (and no
  // change) then.
  bool insert_triangle(const Triangle3& t);
};

}  // namespace tessark::atlas
