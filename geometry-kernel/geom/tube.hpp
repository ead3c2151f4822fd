#pragma once
// TubePath: the polyline along which a tube carrier sweeps its circle, with a bounding-
// volume tree over its segments for nearest-point queries; immutable once built and
// shared between carriers, surfaces and copies. Also the closest point of a triangle.
#include <cstdint>
#include <vector>

#include "geometry-kernel/geom/bvh.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

struct TubePath {
  std::vector<Vec3> points;  // at least 2 nodes
  Bvh bvh;                   // item i: the segment points[i] - points[i + 1]

  // The path through `points`; fewer than 2 is an internal error.
  explicit TubePath(std::vector<Vec3> points);

  struct Foot {
    Vec3 point;
    std::uint32_t segment = 0;
  };
  // The point of the path nearest to q and its segment: the tree's nearest segment
  // (segment 0 when none is accepted, e.g. for undefined distances), q projected onto
  // it and clamped to its ends; a zero-length segment projects onto its first point.
  Foot closest_point(const Vec3& q) const;
};

namespace geom {

// The point of the closed triangle abc nearest to p, by the Voronoi regions of its
// corners, then its edges, then its inside. A degenerate triangle still yields a
// corner or a point of an edge.
Vec3 closest_point_on_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c);

}  // namespace geom
}  // namespace tessark
