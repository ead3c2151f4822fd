#pragma once
// Bounds that wind round a periodic surface. A face bounded by one such loop (a cap) is
// closed by a pole on its side; a face between two (a band) is cut open along a seam
// from one rim to the other. Either way the face becomes one loop of the plane.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "geometry-kernel/step/tessellate/domain_surface.hpp"
#include "geometry-kernel/step/tessellate/face_loop.hpp"

namespace tessark {

// A loop that advances `turns` periods in `direction` (0 = u, 1 = v) when it closes.
struct Winding {
  std::size_t loop = 0;
  int direction = 0;
  long long turns = 0;
};

namespace tessellate {

// The first periodic direction from `from` on (u before v) in which the unwrapped loop
// advances a non-zero number of periods from its first to its last point and back,
// with that signed count; none when there is no such direction.
std::optional<std::pair<int, long long>> winding_of(std::span<const Point2> params,
                                                    const std::array<Periodicity, 2>& periodicity, int from);

// The index pair (i in `a`, j in `b`) of smallest distance, the first in a-major order
// on ties.
std::pair<std::size_t, std::size_t> closest_pair(std::span<const Vec3> a, std::span<const Vec3> b);

// The interior points of the parameter segment from → to, (parameter, surface point)
// each, at N − 1 even steps: N the first of 1, 2, 4 … 128 at which every piece's
// middle surface point lies within `tolerance` of the mean of its ends' (256 when none).
std::vector<std::pair<Point2, Vec3>> sample_seam(const DomainSurface& surface, const Point2& from, const Point2& to,
                                                 double tolerance);

// Replaces the winding loops of `loops` by one band loop at the end (loops are
// unwrapped). The face's `sense` decides which side of a rim it lies on; c is the
// chord tolerance of seams. Returns the face's failure text when the windings
// cannot form a band.
std::optional<std::string> close_windings(const DomainSurface& surface, std::vector<FaceLoop>& loops, bool sense,
                                          double c);

}  // namespace tessellate
}  // namespace tessark
