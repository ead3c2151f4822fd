#pragma once
// The boundary of a face carried into its unrolled chart: unroll::build decides a
// torus's final map, the angle the chart starts at, and, for a face that goes round the
// axis, the seam it is cut open along; it creates the points the chart needs (seam
// samples, the closed torus's seam lines, a cone's apex and two ring points near it)
// and fills the face's meshing input. A face it cannot unroll gets nothing, and the
// face mesher takes another chart.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/surface/face_input.hpp"
#include "geometry-kernel/tet/surface/unroll_chart.hpp"

namespace tessark::unroll {

// A loop point in chart parameters; `apex` marks a point at a cone's apex, whose angle
// means nothing.
struct ProjectedPoint {
  double u = 0.0;
  double v = 0.0;
  bool apex = false;
};

// A boundary loop in chart parameters, with its sample indices and its winding number
// about the axis (the turns of its angle, apex points skipped, rounded half away from
// zero; 0 for a loop that reaches the apex along one generator and leaves it along
// another, a sector's corner).
struct ProjectedLoop {
  std::span<const std::uint32_t> samples;
  std::vector<ProjectedPoint> points;
  int winding = 0;
};

// One step of a walk round a loop: the unwrapped angle, the sample and its v'.
struct WalkEntry {
  double angle = 0.0;
  std::uint32_t sample = 0;
  double v = 0.0;
};

// A loop or path edge in chart parameters, from (ua, va) to (ub, vb).
struct ParamSegment {
  double ua = 0.0, va = 0.0, ub = 0.0, vb = 0.0;
};

// What a seam candidate is scored against: the first winding loop, the second (a band)
// or, for a cone cap, the apex's v', every boundary segment and the length m of the
// loops.
struct SeamContext {
  const ChartMap& map;
  const ProjectedLoop& loop_a;
  const ProjectedLoop* loop_b = nullptr;
  double apex_v = 0.0;
  std::span<const ParamSegment> segments;
  double m = 1.0;
};

// Completes `chart` and carries the face's boundary into its meshing input: `loops`
// (closed), `paths` (open) and `isolated` hold indices into `points`; every size is the
// field's, lowered to `size_limit`. None when the face cannot be unrolled; `chart` is
// then left as it was. An index beyond `points` is an internal error.
std::optional<FaceInput> build(UnrollChart& chart, std::span<const Vec3> points,
                               std::span<const std::vector<std::uint32_t>> loops,
                               std::span<const std::vector<std::uint32_t>> paths,
                               std::span<const std::uint32_t> isolated, const SizeField& field, double size_limit);

// The walk round `loop` from position `start` at `start_angle`, in the direction in
// which the angle grows (by the loop's winding sign), once round: n + 1 entries, the
// last the start point a full turn on. Apex points keep the angle before them.
std::vector<WalkEntry> walk_loop(const ProjectedLoop& loop, std::size_t start, double start_angle);

// The score of a seam from loop A's point k to its far end (the nearest-angle point of
// loop B, or the apex): the least distance in the chart from a boundary segment's start
// to the seam; +∞ when nothing is near, none when the point is at the apex or the seam
// crosses a boundary segment.
std::optional<double> seam_score(const SeamContext& context, std::size_t k);

}  // namespace tessark::unroll
