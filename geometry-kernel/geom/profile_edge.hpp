#pragma once
// The edges of a closed 2-D profile as a caller gives them: edge i runs from vertex i
// to vertex i + 1 (the last back to vertex 0) and is straight, a circular arc given
// by its bulge, or a spline through interior points.
#include <variant>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

struct ProfileEdgeSpec {
  struct Line {
    bool operator==(const Line&) const = default;
  };
  // bulge = tan(included angle / 4); positive turns counter-clockwise, 0 is straight.
  struct Arc {
    double bulge = 0.0;
    bool operator==(const Arc&) const = default;
  };
  // The points strictly between the two end vertices, in order.
  struct Spline {
    std::vector<Point2> interior;
    bool operator==(const Spline&) const = default;
  };

  std::variant<Line, Arc, Spline> value{Line{}};
  bool operator==(const ProfileEdgeSpec&) const = default;
};

}  // namespace tessark
