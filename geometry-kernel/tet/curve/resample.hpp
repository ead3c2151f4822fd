#pragma once
// The mesh points of one edge, as arc lengths along its curve, chosen at the size field:
// sizes shrunk where the curve bends and graded along it, a segment count from the
// integral of 1/size (raised where the curve turns a lot), and points that give every
// segment an equal share of that integral. All faces sharing the edge use these points.
#include <cstdint>
#include <limits>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/tet/curve/curve.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/sizing/rule.hpp"

namespace tessark {

// Where an edge's sizes come from: the field, looked up at the edge's sample polyline,
// capped at `cap`.
struct EdgeSizing {
  const SizeField& field;
  const CurvePolyline& polyline;
  double cap = std::numeric_limits<double>::infinity();
};

namespace curve {

// Arc lengths 0 = s0 <= s1 <= ... <= sn = L (n >= 1) of the mesh points of edge `edge`
// along `curve`, or [0.0] when the curve has no length or the sizes are not positive.
// `grading` is the size growth allowed per own length (floored at 1e-6) and
// `size_floor` the smallest size. A count whose points would not fit the free memory is
// refused with an error naming the edge. Reads its arguments only: calls for different
// edges may run at once.
quellon::Result<std::vector<double>> resample(const CurveKind& curve, const CurvatureRule& rule,
                                              const EdgeSizing& sizing, double grading, double size_floor,
                                              std::uint32_t edge);

}  // namespace curve
}  // namespace tessark
