/*
 * Improves a triangulation by swapping the diagonals of neighbouring triangle pairs, rewriting the
 * triangle list in place without adding or moving vertices. Points and params are parallel lists
 * under the same vertex indices: the points judge the angles, the params the convexity, and the
 * surface how far the new chord strays. Triangles must run counterclockwise in the parameter
 * plane, since neighbours are found by looking up an edge in the opposite direction.
 */
#include "geometry-kernel/step/tessellate/edge_flips.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace tessark::tessellate {

namespace {

constexpr double kFlipMargin = 1e-9;
constexpr std::size_t kFlipPasses = 32;
constexpr double kSmallestNormal = 2.2250738585072014e-308;

double cross2(const Point2& o, const Point2& a, const Point2& b) {
  return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

double corner_cosine(const Vec3& at, const Vec3& a, const Vec3& b) {
  const Vec3 e1 = vec3::sub(a, at), e2 = vec3::sub(b, at);
  // For an edge of length zero the floor turns 0 / 0 into 0, the cosine of a right angle.
  return vec3::dot(e1, e2) / std::max(std::sqrt(vec3::dot(e1, e1) * vec3::dot(e2, e2)), kSmallestNormal);
}

}  // namespace

double max_angle_cosine(const Vec3& a, const Vec3& b, const Vec3& c) {
  // Cosine falls as the angle grows, so the maximum belongs to the sharpest corner: 0.5 for an
  // equilateral triangle, about 0.707 for a right isosceles one.
  return std::max({corner_cosine(a, b, c), corner_cosine(b, c, a), corner_cosine(c, a, b)});
}

std::size_t flip_edges(std::vector<TriangleIndices>& triangles, std::span<const Vec3> points,
                       std::span<const Point2> params, const DomainSurface& surface, double c) {
  const auto worst = [&](std::size_t a, std::size_t b, std::size_t d) {
    return max_angle_cosine(points[a], points[b], points[d]);
  };
  absl::flat_hash_map<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, int>> edges;
  std::vector<std::uint8_t> changed;
  std::size_t passes = 0;
  for (std::size_t pass = 0; pass < kFlipPasses; ++pass) {
    // Flips leave stale entries behind, so the map is rebuilt every pass, and within a pass
    // changed triangles are skipped.
    edges.clear();
    edges.reserve(3 * triangles.size());
    for (std::size_t t = 0; t < triangles.size(); ++t)
      for (int k = 0; k < 3; ++k) edges[{triangles[t][k], triangles[t][(k + 1) % 3]}] = {t, k};
    changed.assign(triangles.size(), 0);
    bool any = false;
    for (std::size_t t = 0; t < triangles.size(); ++t)
      for (int k = 0; k < 3 && !changed[t]; ++k) {
        const std::size_t p = triangles[t][k], q = triangles[t][(k + 1) % 3], r = triangles[t][(k + 2) % 3];
        const auto across = edges.find({q, p});
        if (across == edges.end()) continue;
        const std::size_t n = across->second.first;
        if (changed[n]) continue;
        // The neighbour's matched edge runs q to p, so two corners on is the vertex opposite.
        const std::size_t s = triangles[n][(across->second.second + 2) % 3];
        if (!(cross2(params[p], params[s], params[r]) > 0 && cross2(params[s], params[q], params[r]) > 0)) continue;
        const double before = std::max(worst(p, q, r), worst(q, p, s));
        // The margin keeps rounding from flipping the same pair back and forth.
        if (!(std::max(worst(p, s, r), worst(s, q, r)) < before - kFlipMargin)) continue;
        const Point2 mid{(params[r][0] + params[s][0]) / 2, (params[r][1] + params[s][1]) / 2};
        const Vec3 chord_mid = vec3::scale(vec3::add(points[r], points[s]), 0.5);
        if (!(vec3::norm(vec3::sub(surface.point_at(mid), chord_mid)) <= c)) continue;
        // Both keep the counterclockwise order, and their shared edge r-s runs in opposite
        // directions, as the next lookup needs.
        triangles[t] = {p, s, r};
        triangles[n] = {s, q, r};
        changed[t] = changed[n] = 1;
        any = true;
      }
    if (!any) break;
    ++passes;
  }
  return passes;
}

}  // namespace tessark::tessellate
