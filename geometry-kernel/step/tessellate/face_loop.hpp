#pragma once
// One closed loop of a face's parameter-plane domain: model-space points with their
// parameter points, entry i of one list belonging to entry i of the other. The last
// point connects to the first.
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

struct FaceLoop {
  std::vector<Vec3> points;
  std::vector<Point2> params;

  std::size_t size() const { return points.size(); }
  void push(const Vec3& point, const Point2& param) {
    points.push_back(point);
    params.push_back(param);
  }
};

}  // namespace tessark
