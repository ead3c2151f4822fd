#pragma once
// Edge flips that improve the worst corner angle of a face's triangles in model space,
// where the flipped edge's chord stays on the surface.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "geometry-kernel/step/tessellate/domain_surface.hpp"

namespace tessark::tessellate {

using TriangleIndices = std::array<std::size_t, 3>;

// The largest cosine of the triangle's three corner angles (the worst corner); an edge
// of length zero counts as a right angle.
double max_angle_cosine(const Vec3& a, const Vec3& b, const Vec3& c);

// Flips the shared edge p-q of a triangle (p, q, r) and its neighbour (q, p, s) into
// (p, s, r) and (s, q, r) when the pair is strictly convex in the parameter plane, the
// worst cosine drops by more than 1e-9 and the surface point at the parameter midpoint
// of r-s lies within c of the chord's midpoint. Passes over the triangles in list
// order, each triangle flipped at most once a pass, until a pass flips nothing or 32
// passes ran. Returns the passes that flipped something.
std::size_t flip_edges(std::vector<TriangleIndices>& triangles, std::span<const Vec3> points,
                       std::span<const Point2> params, const DomainSurface& surface, double c);

}  // namespace tessark::tessellate
