#pragma once
// Exact intersection of two triangles with double vertices: whether they meet and, when
// they are not coplanar, where (as exact points, implicit where edges cross planes).
#include <array>
#include <vector>

#include "geometry-kernel/csg/tri.hpp"

namespace tessark {

// None; Point p; Segment p-q (exactly distinct, in candidate order); Coplanar (every
// vertex of B on A's plane: no points, the caller works in two dimensions).
struct TriTriHit {
  enum class Kind : std::uint8_t { None, Point, Segment, Coplanar };
  Kind kind = Kind::None;
  ExactPoint p, q;
};

namespace tri_tri {

// The normal bounds of the last few planes that edges were found to cross, kept by one
// thread across pair tests: the pairs of a facet crossed by many edges (a slab under
// vias) cut its plane again and again. Planes are told apart by their corners' bits.
class NormalCache {
 public:
  const NormalBounds& of(const Tri& u);

 private:
  struct Entry {
    std::array<Vec3, 3> v;
    NormalBounds n;
  };
  std::array<Entry, 4> entries_{};
  std::size_t size_ = 0, next_ = 0;
};

// A zero-area triangle has no area to cut: None in either argument order.
TriTriHit intersect_tri_tri(const Tri& a, const Tri& b);
// The same with sb = plane_signs(a, b) already known (the pair pre-test finds them).
TriTriHit intersect_tri_tri(const Tri& a, const Tri& b, const std::array<Sign, 3>& sb);
// The same, the planes' normal bounds kept in `cache`.
TriTriHit intersect_tri_tri(const Tri& a, const Tri& b, const std::array<Sign, 3>& sb, NormalCache& cache);
// For each vertex u_j, the side of t's plane it lies on (orient3d(t0, t1, t2, u_j)).
std::array<Sign, 3> plane_signs(const Tri& t, const Tri& u);
// Appends where t's vertices (sign Zero) and edges (strictly crossing) meet u, with s the
// signs of t's vertices against u's plane.
void collect_candidates(const Tri& t, const std::array<Sign, 3>& s, const Tri& u, std::vector<ExactPoint>& out);

}  // namespace tri_tri
}  // namespace tessark
