#pragma once
// Whether parameter points lie inside a face's domain: inside its outer loop and
// inside none of its holes, each loop by the even-odd rule. Loop edges are bucketed
// by v so that a query looks only at the edges its horizontal ray can meet; the
// answer is the one a scan of every edge would give.
#include <cstddef>
#include <span>
#include <vector>

#include "geometry-kernel/step/tessellate/face_loop.hpp"

namespace tessark {

class DomainInside {
 public:
  explicit DomainInside(std::span<const FaceLoop> loops);
  // An edge p → q counts when (v < p_v) differs from (v < q_v) and
  // u < p_u + (v − p_v)/(q_v − p_v)·(q_u − p_u); inside a loop on an odd count.
  bool contains(const Point2& p) const;

 private:
  struct LoopSlabs {
    const std::vector<Point2>* params = nullptr;
    double v_min = 0.0, v_max = 0.0, width = 1.0;
    std::vector<std::vector<std::size_t>> slabs;  // edge i runs from point i to i + 1
  };
  bool odd(const LoopSlabs& loop, const Point2& p) const;
  std::vector<LoopSlabs> loops_;
};

}  // namespace tessark
