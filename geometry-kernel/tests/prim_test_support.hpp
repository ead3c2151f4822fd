#pragma once
// Helpers of the shape-builder tests: the message of an internal error, face ids and
// carrier kinds of a solid, distinct corners.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/faceted.hpp"

namespace tessark::testing {

// The message of the internal error `f` raises ("" when it returns).
template <class F>
std::string internal_error_of(F&& f) {
  try {
    f();
  } catch (const quellon::InternalError& e) {
    return e.what();
  }
  return "";
}

inline std::vector<CarrierKind> carrier_kinds(const FacetedSolid& s) {
  std::vector<CarrierKind> kinds;
  for (const Carrier& c : s.carriers) kinds.push_back(c.kind());
  return kinds;
}

inline std::size_t triangles_of_face(const FacetedSolid& s, std::uint32_t face) {
  std::size_t n = 0;
  for (std::uint32_t f : s.triangle_faces) n += f == face;
  return n;
}

inline std::set<Vec3> distinct_corners(const FacetedSolid& s) {
  std::set<Vec3> corners;
  for (const Tri& t : s.triangles) corners.insert(t.v.begin(), t.v.end());
  return corners;
}

inline Vec3 triangle_normal(const Tri& t) {
  return vec3::cross(vec3::sub(t.v[1], t.v[0]), vec3::sub(t.v[2], t.v[0]));
}

}  // namespace tessark::testing
