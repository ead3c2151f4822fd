/*
 * Projects a piece's triangles onto a plane and keeps a grid of their boxes, so that a new
 * triangle is tested against nearby ones instead of the whole piece. A triangle is projected,
 * boxed, looked up in the grid and, if nothing overlaps it, added. The grid stores ids that index
 * the projection's triangle list, so the two must grow together.
 */
#include "geometry-kernel/tet/surface/atlas/projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessark::atlas {

std::optional<Vec3> frame_axis(const Vec3& d) {
  const double ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = std::fabs(d[2]);
  Vec3 e{0, 0, 0};
  // For d = (0, 0, 1) this picks e = (1, 0, 0), and d x e gives the axis (0, 1, 0).
  if (std::min(ax, ay) <= az)
    e[ay < ax ? 1 : 0] = 1.0;
  else
    e[2] = 1.0;
  const Vec3 w = vec3::cross(d, e);
  const double length2 = vec3::dot(w, w);
  // Written as a negation so that NaN is refused along with zero; an overflow to infinity is
  // caught after the root.
  if (!(length2 > 0.0)) return std::nullopt;
  const double length = std::sqrt(length2);
  if (!std::isfinite(length)) return std::nullopt;
  return vec3::div(w, length);
}

TriangleGrid::Cell TriangleGrid::cell_of(const Point2& p) const {
  return {grid_cell(p[0], 0.0, cell_size), grid_cell(p[1], 0.0, cell_size)};
}

void TriangleGrid::insert_box(std::uint32_t id, const Point2& lo, const Point2& hi) {
  auto saturated = [](std::int64_t c) {
    return c == std::numeric_limits<std::int64_t>::min() || c == std::numeric_limits<std::int64_t>::max();
  };
  Cell first, last;
  for (int k = 0; k < 2; ++k) {
    if (!std::isfinite(lo[k]) || !std::isfinite(hi[k])) return;
    first[k] = grid_cell(lo[k], 0.0, cell_size);
    last[k] = grid_cell(hi[k], 0.0, cell_size);
    if (last[k] < first[k]) return;
  }
  // Wide boxes extend the bounds too: overlaps() returns early outside them, so a wide id beyond
  // them would never be tested.
  for (int k = 0; k < 2; ++k) {
    lowest[k] = std::min(lowest[k], first[k]);
    highest[k] = std::max(highest[k], last[k]);
  }
  bool wide = false;
  for (int k = 0; k < 2; ++k) wide = wide || (last[k] != first[k] && (saturated(first[k]) || saturated(last[k])));
  // Counted in doubles because the integer difference of far-apart cells could overflow; cells 2
  // to 4 by 5 to 5 give 3.
  const double cells = (static_cast<double>(last[0]) - static_cast<double>(first[0]) + 1.0) *
                       (static_cast<double>(last[1]) - static_cast<double>(first[1]) + 1.0);
  if (wide || cells > kWideCells) {
    wide_.push_back(id);
    return;
  }
  // The loops leave on equality, before the increment, because a box in the highest saturated cell
  // would otherwise step past the largest integer.
  for (std::int64_t u = first[0];; ++u) {
    for (std::int64_t v = first[1];; ++v) {
      // The shift rounds down for negative cells as well: cell (18, -1) lies in tile (1, -1) at
      // slot 2 * 16 + 15 = 47.
      const auto [it, fresh] =
          tile_of_.try_emplace(Cell{u >> TILE_BITS, v >> TILE_BITS}, static_cast<std::uint32_t>(tiles_.size()));
      if (fresh) {
        tile_keys_.push_back(it->first);
        tiles_.emplace_back().fill(NONE);
      }
      std::uint32_t& head = tiles_[it->second][slot(u, v)];
      if (head == NONE) ++occupied_cells;
      entries_.push_back({id, head});
      head = static_cast<std::uint32_t>(entries_.size() - 1);
      if (v == last[1]) break;
    }
    if (u == last[0]) break;
  }
}

PieceProjection::PieceProjection(const Vec3& d, double cell_size) : grid(cell_size) {
  a = frame_axis(d).value_or(Vec3{1, 0, 0});
  // This row is not normalised, so d must have unit length for both axes to have the same scale.
  b = vec3::cross(d, a);
}

Triangle2 PieceProjection::project(const Triangle3& t) const {
  Triangle2 out;
  for (int k = 0; k < 3; ++k) out[k] = {vec3::dot(a, t[k]), vec3::dot(b, t[k])};
  return out;
}

namespace {

// The box of a 2-D triangle, NaN coordinates left out (all NaN: an inverted box).
// Plain comparisons (a NaN compares false and is skipped) where fmin/fmax would be
// library calls on the hot path.
void box_of(const Triangle2& t, Point2& lo, Point2& hi) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  lo = {inf, inf};
  hi = {-inf, -inf};
  for (const Point2& p : t)
    for (int k = 0; k < 2; ++k) {
      if (p[k] < lo[k]) lo[k] = p[k];
      if (p[k] > hi[k]) hi[k] = p[k];
    }
}

}  // namespace

bool PieceProjection::overlaps(const Triangle2& t) const {
  if (grid.empty()) return false;
  Point2 lo, hi;
  box_of(t, lo, hi);
  const auto first = grid.cell_of(lo), last = grid.cell_of(hi);
  if (first[0] > last[0] || first[1] > last[1]) return false;
  // Only the occupied cells can hold a triangle, and the answer does not depend on the
  // order of the tests.
  const std::int64_t u0 = std::max(first[0], grid.lowest[0]), u1 = std::min(last[0], grid.highest[0]);
  // Clamping to the occupied bounds keeps the cell walk short and meets the precondition of
  // any_in.
  const std::int64_t v0 = std::max(first[1], grid.lowest[1]), v1 = std::min(last[1], grid.highest[1]);
  if (u0 > u1 || v0 > v1) return false;
  return grid.any_in(u0, u1, v0, v1, [&](std::uint32_t id) { return chart::triangles_overlap(triangles, id, t); });
}

void PieceProjection::add(const Triangle2& t) {
  Point2 lo, hi;
  box_of(t, lo, hi);
  // The id is the index the triangle is about to get, so it is read before the push; a triangle
  // whose box is refused is still pushed, which keeps later ids aligned.
  grid.insert_box(static_cast<std::uint32_t>(triangles.size()), lo, hi);
  triangles.push_back(t);
}

bool PieceProjection::insert_triangle(const Triangle3& t) {
  const Triangle2 p = project(t);
  if (overlaps(p)) return false;
  add(p);
  return true;
}

}  // namespace tessark::atlas
