#pragma once
// The shared corners of a triangle soup: corners with equal coordinates become one
// vertex, numbered in order of first appearance (triangle by triangle, corner by corner).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/csg/tri.hpp"

namespace tessark::import {

// Whether corners welded by their bit patterns tell -0.0 from 0.0.
enum class SignedZeros { Distinct, Equal };

struct WeldedSoup {
  std::vector<Vec3> vertices;                         // each vertex's first corner
  std::vector<std::array<std::uint32_t, 3>> corners;  // vertex ids per triangle
};

WeldedSoup weld_corners(std::span<const Tri> triangles, SignedZeros zeros);

}  // namespace tessark::import
