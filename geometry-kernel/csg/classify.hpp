#pragma once
// Where an exact point lies against a closed, consistently oriented triangle set: on a
// triangle (facing as a query triangle does, or not), strictly inside, or outside. A
// uniform grid over the triangles' boxes narrows the candidates; the decisions are
// exact: a surface test in the point's cell, then the signed crossings of a ray to a
// pseudo-random target beyond the set, a fresh target whenever the ray touches an edge,
// a vertex or a triangle's plane.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "geometry-kernel/csg/tri.hpp"

namespace tessark::classify {

// Min x, min y, min z, max x, max y, max z.
using Box6 = std::array<double, 6>;

// A uniform nx x ny x nz grid over the triangles' boxes (each widened by the build
// tolerance): about one cell per triangle (at most 64^3), the cells near cubes, an axis
// shorter than a cell in one layer. Triangles are named by their index in the list it
// was built from; cell (i, j, k) lists, ascending, every triangle whose widened box
// touches it.
class TriangleGrid {
 public:
  static TriangleGrid build(std::span<const Tri> tris, double tolerance);

  // The triangles of p's cell whose widened boxes contain p, ascending; none outside the
  // grid.
  std::vector<std::size_t> cell_candidates(const Vec3& p) const;
  // The triangles registered in the cells of [lo, hi] whose widened boxes overlap it
  // (closed), ascending, without repeats.
  std::vector<std::size_t> box_candidates(const Vec3& lo, const Vec3& hi) const;

  const std::vector<Box6>& boxes() const { return boxes_; }
  const Vec3& origin() const { return origin_; }
  const Vec3& cell_size() const { return cell_size_; }
  const std::array<std::size_t, 3>& dims() const { return dims_; }
  // Cell (i, j, k)'s triangles, at position i + nx (j + ny k).
  std::span<const std::uint32_t> cell(std::size_t position) const;
  // The cell index of coordinate c on an axis: min(n - 1, max(0, floor((c - origin) /
  // cell size))) with n the axis's cells, NaN giving 0 and beyond-range values saturating.
  std::size_t index(int axis, double c) const;

 private:
  std::vector<Box6> boxes_;
  std::vector<std::array<std::uint32_t, 3>> first_cells_;  // the lowest cell of each triangle's box
  std::vector<std::uint32_t> entries_;
  std::vector<std::size_t> starts_;  // cell c's triangles are entries_[starts_[c], starts_[c + 1])
  Vec3 origin_{}, cell_size_{};
  std::array<std::size_t, 3> dims_{1, 1, 1};
};

// Rays tried before a point is given up as not classifiable.
inline constexpr int kRayAttempts = 32;

// 0 OnOpposite, 1 OnSame (on a triangle facing against or with the query triangle),
// 2 Inside, 3 Outside.
enum class Location : std::uint8_t { OnOpposite = 0, OnSame = 1, Inside = 2, Outside = 3 };

struct RayCrossing {
  bool clean = true;  // the segment q-r meets t generically
  int crossing = 0;   // -1, 0 or +1
};

// How the segment from q to the target r meets t.
RayCrossing ray_crossing(PreparedPoint& q, const Vec3& r, const Tri& t);
// Whether hit runs the same way as query in query's projection.
bool on_surface_orientation(const Tri& query, const Tri& hit);
// Whether every corner of t lies in the plane of `plane` (exact; corners in an axis
// plane that holds `plane` need no predicate).
bool coplanar_with(const Tri& plane, const Tri& t);

// Where q lies against the closed set `tris` (with its grid and a box containing it); p
// holds q's nearest doubles for the grid lookups, and `query` (the triangle q was
// derived from) decides OnSame or OnOpposite on the surface. After 32 abandoned rays
// the call stops with an internal error.
Location classify_point(PreparedPoint& q, const Vec3& p, const Tri& query, std::span<const Tri> tris,
                        const TriangleGrid& grid, const Box6& box);
// The same for a q that lies in the plane of `query` (a point of one of its pieces), with
// none after 32 abandoned rays: a caller whose input comes from the user (scene
// assembly) reports that as a failure of the input, not as an internal error. Triangles
// in query's plane hold q's plane without a test on q.
std::optional<Location> try_classify_point(PreparedPoint& q, const Vec3& p, const Tri& query,
                                           std::span<const Tri> tris, const TriangleGrid& grid, const Box6& box);
// The reach of the long rays cast from a point in `box`: its largest extent (1 for an
// empty box or a point), so that a ray's box covers a narrow slab of a model of any
// unit, not all of it.
double ray_scale(const Box6& box);
// "no generic ray target found in 32 attempts" (kRayAttempts).
std::string no_ray_target_message();

// The three uniforms of ray attempt i, in [0, 1).
std::array<double, 3> attempt_uniforms(std::uint64_t attempt);

// The target of ray attempt `attempt` from p, outside `box` (the box of the triangles a
// ray may cross). The first half of the attempts leave across the box face nearest to
// p, by a fraction of the box's width on that axis, slightly off the axis: a short ray
// meets few triangles, so a point costs little even when the set is large and flat. The
// second half go beyond the box's largest x by C (u1 + 0.5), C = ray_scale(box),
// off by 0.02 C (u - 0.5) in y and z.
Vec3 ray_target(const Vec3& p, const Box6& box, std::uint64_t attempt);

}  // namespace tessark::classify
