#pragma once
// The conductors drawn on one layer, as a port's edge meets them: how much of a segment
// lies on none of them, and how far a point lies from the nearest. A box tree over their
// edges keeps each question to the edges near it, whatever the size of the drawing.
#include <cstdint>
#include <span>
#include <vector>

#include "geom/sheet_outline.hpp"
#include "geometry-kernel/geom/bvh.hpp"

namespace quellon::rfic {

class ConductorCover {
 public:
  // Outlines and the holes cut from them, in metres (either orientation).
  ConductorCover(std::span<const Ring2> outlines, std::span<const Ring2> holes);

  bool empty() const { return edges_.empty(); }
  // The length of the segment a-b inside no outline or inside a hole; within `tol` of
  // an edge counts as on the conductor.
  double uncovered(const Point2& a, const Point2& b, double tol) const;
  // The distance from p to the nearest edge (infinity without any).
  double distance(const Point2& p) const;

 private:
  struct Edge {
    Point2 p, q;
    std::uint32_t ring = 0;
  };
  bool covered_at(const Point2& m, double tol, std::vector<std::uint32_t>& pending) const;

  std::vector<Edge> edges_;
  std::vector<bool> ring_is_hole_;
  double right_ = 0.0;  // beyond every edge along x
  tessark::Bvh tree_;
};

}  // namespace quellon::rfic
