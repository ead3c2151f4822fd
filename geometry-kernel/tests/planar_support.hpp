#pragma once
// Faces for the planar-meshing tests and benchmarks: a plane chart (the identity map of
// the z = 0 plane), faces given as closed loops sampled evenly along their sides, and
// their meshing input (points, loop segments sorted by (first, second), the loops).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/face_chart.hpp"

namespace tessark::testing {

// The identity chart of the z = 0 plane: (u, v) is the point (u, v, 0).
inline FaceChart plane_face_chart() {
  AtlasChart chart;
  chart.origin = {0, 0, 0};
  chart.u_axis = {1, 0, 0};
  chart.v_axis = {0, 1, 0};
  return chart;
}

// A closed polygon with `per_side` evenly spaced samples on each side, starting at
// each corner.
inline std::vector<Point2> sampled_loop(const std::vector<Point2>& corners, int per_side) {
  std::vector<Point2> out;
  for (std::size_t c = 0; c < corners.size(); ++c) {
    const Point2& a = corners[c];
    const Point2& b = corners[(c + 1) % corners.size()];
    for (int k = 0; k < per_side; ++k) {
      const double t = static_cast<double>(k) / per_side;
      out.push_back({a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])});
    }
  }
  return out;
}

// The meshing input of a face bounded by closed loops: all loop points in loop order,
// each loop's edges as segments (sorted by (first, second)), and the loops themselves.
struct PlanarFace {
  std::vector<Point2> points;
  std::vector<Edge2> segments;
  std::vector<std::vector<Point2>> loops;
};

inline PlanarFace planar_face(std::vector<std::vector<Point2>> loops) {
  PlanarFace face;
  for (const std::vector<Point2>& loop : loops) {
    const std::size_t first = face.points.size();
    face.points.insert(face.points.end(), loop.begin(), loop.end());
    for (std::size_t k = 0; k < loop.size(); ++k) {
      const std::size_t a = first + k, b = first + (k + 1) % loop.size();
      face.segments.push_back({std::min(a, b), std::max(a, b)});
    }
  }
  std::sort(face.segments.begin(), face.segments.end());
  face.loops = std::move(loops);
  return face;
}

}  // namespace tessark::testing
