/*
 * Projects every listed point from its starting position in parallel, then moves the points one
 * after another, since each accepted move changes the corners and cached qualities that the next
 * check reads. snap_points takes targets from project_hinted, lets snap_step pick the longest
 * acceptable step and leaves the writing to apply_smooth. The mesh is thus only read while the
 * parallel loop runs.
 */
#include "geometry-kernel/tet/finish/snap.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/tet/finish/relocate.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/quality.hpp"

namespace tessark::finish {
namespace {

Vec3 toward(const Vec3& from, const Vec3& to, double e) {
  Vec3 x;
  for (int k = 0; k < 3; ++k) x[k] = from[k] + e * (to[k] - from[k]);
  return x;
}

// The first accepted step factor's position, or none when all five tries fail.
std::optional<std::pair<Vec3, bool>> snap_step(const FinishState& state, std::uint32_t p,
                                               std::span<const std::uint32_t> tets, const Vec3& target) {
  const BlockMesh& mesh = *state.mesh;
  // With a worst angle of 4 degrees around p the bound is 4; with 30 it is 10, so good
  // surroundings may get worse down to 10. A NaN quality sets no bound.
  double bound = SNAP_MAX_BOUND_DEG;
  for (std::uint32_t s : tets)
    if (!std::isnan(state.tet_quality[s])) bound = std::min(bound, state.tet_quality[s]);
  const Vec3 from = mesh.points[p];
  for (double e : SNAP_STEPS) {
    const Vec3 candidate = toward(from, target, e);
    bool ok = true;
    double worst = INFINITY;
    for (std::uint32_t s : tets) {
      std::array<Vec3, 4> x;
      const TetCorners& c = mesh.tets[s];
      for (int i = 0; i < 4; ++i) x[i] = c[i] == p ? candidate : improve::point_at(mesh, c[i]);
      // The negated test refuses a flat tetrahedron (exactly 0) as well as an inverted one.
      if (!(predicates::orient3d(x[0], x[1], x[2], x[3]) > 0)) {
        ok = false;
        break;
      }
      worst = std::fmin(worst, quality::tet_min_dihedral_deg(x[0], x[1], x[2], x[3]));
    }
    // A full step is recognised by its factor, because toward can miss the target by a rounding
    // error even at e = 1.
    if (ok && !(worst < bound)) return std::pair{candidate, e == 1.0};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint32_t> snap_points(FinishState& state, std::span<const std::uint32_t> points) {
  BlockMesh& mesh = *state.mesh;
  for (std::uint32_t p : points) QUELLON_ASSERT(p < mesh.points.size(), "finish::snap_points: point out of range");
  std::vector<std::optional<Vec3>> targets(points.size());
  using Range = tbb::blocked_range<std::size_t>;
  tbb::parallel_for(Range(0, points.size(), 256), [&](const Range& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const std::uint32_t p = points[i];
      const PointClass cls = mesh.point_classes[p];
      targets[i] = improve::project_hinted(state, cls.kind, cls.id, mesh.points[p], p);
    }
  });
  quellon::cancel::check_loop();
  std::vector<std::uint32_t> left;
  for (const bool curve_sweep : {true, false})
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::uint32_t p = points[i];
      if ((mesh.point_classes[p].kind == 1) != curve_sweep) continue;
      // A point without a target is skipped and not reported as left short.
      if (!targets[i] || *targets[i] == mesh.points[p]) continue;
      const TetList tets = improve::collect_alive_inline(state, state.point_tets[p]);
      if (tets.empty()) {
        improve::apply_smooth(state, p, tets, toward(mesh.points[p], *targets[i], 1.0));
        continue;
      }
      const auto step = snap_step(state, p, tets, *targets[i]);
      if (step) improve::apply_smooth(state, p, tets, step->first);
      // If the whole step fails and 0.5 passes, the point moves halfway and is still listed.
      if (!step || !step->second) left.push_back(p);
    }
  return left;
}

}  // namespace tessark::finish
