/*
 * Measures how much of a straight segment runs off a set of planar rings, and how far a point is
 * from their edges. The constructor flattens outlines and holes into one edge list with a bounding
 * tree over it, and the queries read both without changing them. A segment query cuts the segment
 * wherever its coverage can change, then tests the midpoint of each piece for lying on an edge or
 * inside by ray parity.
 */
#include "geom/rfic/conductor_cover.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quellon::rfic {
namespace {

tessark::Aabb box_of(const Point2& a, const Point2& b, double grow) {
  tessark::Aabb box;
  box.extend({std::min(a[0], b[0]) - grow, std::min(a[1], b[1]) - grow, 0.0});
  box.extend({std::max(a[0], b[0]) + grow, std::max(a[1], b[1]) + grow, 0.0});
  return box;
}

// The distance from m to the segment p-q.
double to_segment(const Point2& m, const Point2& p, const Point2& q) {
  const double ex = q[0] - p[0], ey = q[1] - p[1], e2 = ex * ex + ey * ey;
  // A zero-length edge, such as a repeated vertex, takes s = 0 and so measures to p instead of
  // dividing by zero.
  const double s = e2 > 0.0 ? std::clamp(((m[0] - p[0]) * ex + (m[1] - p[1]) * ey) / e2, 0.0, 1.0) : 0.0;
  return std::hypot(m[0] - p[0] - s * ex, m[1] - p[1] - s * ey);
}

}  // namespace

ConductorCover::ConductorCover(std::span<const Ring2> outlines, std::span<const Ring2> holes) {
  std::vector<tessark::Aabb> boxes;
  std::vector<tessark::Vec3> centres;
  right_ = -std::numeric_limits<double>::max();
  for (const std::span<const Ring2> rings : {outlines, holes})
    for (const Ring2& ring : rings) {
      const auto id = static_cast<std::uint32_t>(ring_is_hole_.size());
      ring_is_hole_.push_back(rings.data() == holes.data());
      for (std::size_t i = 0; i < ring.size(); ++i) {
        const Point2& p = ring[i];
        const Point2& q = ring[(i + 1) % ring.size()];
        // Edges, boxes and centres grow in step, since the index the tree hands back is used to
        // look up edges_.
        edges_.push_back({p, q, id});
        boxes.push_back(box_of(p, q, 0.0));
        centres.push_back({(p[0] + q[0]) / 2, (p[1] + q[1]) / 2, 0.0});
        right_ = std::max({right_, p[0], q[0]});
      }
    }
  // Puts the ray's end beyond every edge by a margin that grows with the coordinates: a largest x
  // of 3 gives 7, and -3 gives 1.
  right_ += 1.0 + std::fabs(right_);
  tree_ = tessark::Bvh::build(std::move(boxes), centres);
}

bool ConductorCover::covered_at(const Point2& m, double tol, std::vector<std::uint32_t>& pending) const {
  bool on_edge = false;
  tree_.each_meeting(box_of(m, m, tol), pending, [&](std::uint32_t e) {
    on_edge = on_edge || to_segment(m, edges_[e].p, edges_[e].q) <= tol;
  });
  // Must come before the parity test, so that a point within tol of a hole's edge still counts as
  // covered.
  if (on_edge) return true;
  // Crossings of the ray from m along +x, per ring: an odd count lies inside it.
  std::vector<std::uint32_t> crossed;
  tree_.each_meeting(box_of(m, {right_, m[1]}, 0.0), pending, [&](std::uint32_t e) {
    const Point2 &p = edges_[e].p, &q = edges_[e].q;
    // The one-sided comparison counts a corner at the ray's height once where the ring passes
    // through it, and skips horizontal edges, so the division is never by zero.
    if ((p[1] > m[1]) != (q[1] > m[1]) && m[0] < p[0] + (m[1] - p[1]) / (q[1] - p[1]) * (q[0] - p[0]))
      crossed.push_back(edges_[e].ring);
  });
  std::sort(crossed.begin(), crossed.end());
  bool in_outline = false, in_hole = false;
  for (std::size_t i = 0; i < crossed.size();) {
    std::size_t j = i;
    while (j < crossed.size() && crossed[j] == crossed[i]) ++j;
    if ((j - i) % 2 == 1) (ring_is_hole_[crossed[i]] ? in_hole : in_outline) = true;
    i = j;
  }
  // A hole wins over every outline, even one that overlaps it.
  return in_outline && !in_hole;
}

double ConductorCover::uncovered(const Point2& a, const Point2& b, double tol) const {
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  const double length = std::hypot(dx, dy);
  if (!(length > 0.0)) return 0.0;
  const auto at = [&](double t) { return Point2{a[0] + t * dx, a[1] + t * dy}; };
  // Where the segment meets an edge or passes a corner within tol: the pieces between
  // are each on the conductor or off it.
  std::vector<double> cuts = {0.0, 1.0};
  const auto add = [&](double t) {
    if (t > 0.0 && t < 1.0) cuts.push_back(t);
  };
  std::vector<std::uint32_t> pending;
  tree_.each_meeting(box_of(a, b, tol), pending, [&](std::uint32_t e) {
    const Point2 &p = edges_[e].p, &q = edges_[e].q;
    for (const Point2& c : {p, q}) {
      const double t = ((c[0] - a[0]) * dx + (c[1] - a[1]) * dy) / (length * length);
      const Point2 foot = at(t);
      // Corners matter where an edge runs parallel to the segment within tol, as the crossing test
      // below yields no cut there.
      if (std::hypot(c[0] - foot[0], c[1] - foot[1]) <= tol) add(t);
    }
    const double ex = q[0] - p[0], ey = q[1] - p[1];
    const double den = dx * ey - dy * ex;
    if (den == 0.0) return;
    const double along_edge = ((p[0] - a[0]) * dy - (p[1] - a[1]) * dx) / den;
    if (along_edge >= 0.0 && along_edge <= 1.0) add(((p[0] - a[0]) * ey - (p[1] - a[1]) * ex) / den);
  });
  std::sort(cuts.begin(), cuts.end());
  double off = 0.0;
  // For a segment from (0,0) to (10,0) over an outline spanning x 2 to 6, the cuts are 0, 0.2, 0.6
  // and 1; the outer pieces are off, giving 2 + 4 = 6.
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
    if (cuts[i + 1] > cuts[i] && !covered_at(at((cuts[i] + cuts[i + 1]) / 2), tol, pending))
      off += (cuts[i + 1] - cuts[i]) * length;
  return off;
}

// Measures to the nearest edge, so a point deep inside an outline gets a positive distance, not
// zero; without edges the result is infinity.
double ConductorCover::distance(const Point2& p) const {
  if (edges_.empty()) return std::numeric_limits<double>::infinity();
  tessark::BvhBest best;
  tree_.nearest(0, {p[0], p[1], 0.0}, [&](std::uint32_t e) {
    const double d = to_segment(p, edges_[e].p, edges_[e].q);
    return d * d;
  }, best);
  return std::sqrt(best.distance2);
}

}  // namespace quellon::rfic
