#pragma once
// The signed volume a closed triangle set encloses, the builders' orientation check.
#include <span>

#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::prim {

// Σ p0 · (p1 × p2) / 6 over the triangles: positive when they face out.
inline double signed_volume(std::span<const Tri> triangles) {
  double sum = 0.0;
  for (const Tri& t : triangles) sum += vec3::dot(t.v[0], vec3::cross(t.v[1], t.v[2]));
  return sum / 6.0;
}

}  // namespace tessark::prim
