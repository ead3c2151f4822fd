#pragma once
// Sampling a closed 2-D profile: a polyline per edge for faceting and the edge's exact
// curve for the carrier of the face it sweeps.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/geom/profile_edge.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::prim {

// A sampled profile: per edge in edge order, its polyline (from its start vertex up to,
// not including, its end vertex, so the polylines in order close the profile with every
// vertex once) and its exact curve.
struct ProfileSamples {
  std::vector<std::vector<Point2>> polylines;
  std::vector<ProfileEdge> edges;
};

// Segments a full turn of an arc gets when no usable size is given.
inline constexpr double kTurnSegments = 23.0;

// Whether a size counts: present, finite and greater than zero.
inline bool usable_maxh(std::optional<double> maxh) { return maxh && *maxh > 0.0 && std::isfinite(*maxh); }

// The profile `vertices` with edge i from vertex i to vertex i + 1 (the last back to 0).
// Arcs get max(⌈3πr/maxh⌉, 23) segments a full turn (23 without a usable maxh), splines
// the cubic through their points sampled min(8k + 8, 256) times. Errors name the edge:
// a zero-length edge, a bulge of 1e6 or more (or NaN), a spline with fewer than 2
// interior points or repeated consecutive points, an arc that would need more than
// 10^6 segments. An arc whose radius or centre is not finite (a vanishing bulge) is
// a line. More edges than vertices is an internal error.
quellon::Result<ProfileSamples, std::string> profile_edges(std::span<const Point2> vertices,
                                                           std::span<const ProfileEdgeSpec> edges,
                                                           std::optional<double> maxh);

}  // namespace tessark::prim
