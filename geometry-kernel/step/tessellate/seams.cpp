/*
 * Measures how far a face's seam samples lie from its surface and reports the worst one beyond the
 * chord tolerance. Each sample is inverted to parameters and evaluated back, and the gap between
 * the two points is its distance. context.samples must already be filled and indexed like the
 * model's edges. An empty result covers both a face without seams and one whose seams are close
 * enough.
 */
#include "geometry-kernel/step/tessellate/seams.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/text_format.hpp"

namespace tessark::tessellate {

namespace {

// The edges that the face's loops run more than once, in the order of their first use.
std::vector<std::size_t> seam_edges(const StepFace& face) {
  std::vector<std::size_t> used, seams;
  for (const StepBound& bound : face.bounds)
    if (const auto* loop = std::get_if<StepBound::EdgeLoop>(&bound.value))
      for (const StepOrientedEdge& e : loop->edges) used.push_back(e.edge);
  std::vector<std::size_t> sorted = used;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t e : used) {
    // The sorted copy gives the count, while used keeps the order: 7, 3, 7, 5, 3 yields 7, 3.
    const auto [lo, hi] = std::equal_range(sorted.begin(), sorted.end(), e);
    if (hi - lo > 1 && std::find(seams.begin(), seams.end(), e) == seams.end()) seams.push_back(e);
  }
  return seams;
}

}  // namespace

std::optional<FaceResult::Failed> seam_off_surface(const TessContext& context, const StepFace& face) {
  const StepBrep& model = *context.model;
  const std::vector<std::size_t> seams = seam_edges(face);
  if (seams.empty()) return std::nullopt;
  const StepSurface& surface = model.surfaces[face.surface];
  const double tolerance = context.chord_tol;
  double farthest = 0.0;
  const StepEdge* worst = nullptr;
  std::size_t evaluated = 0;
  for (std::size_t e : seams) {
    for (const Vec3& p : context.samples[e].points) {
      if (++evaluated % 1024 == 0) quellon::cancel::check();
      const auto [u, v] = surface.params_of(p);
      const double gap = vec3::norm(vec3::sub(surface.point_at(u, v), p));
      // A point the surface cannot invert counts as off it.
      const double d = std::isnan(gap) ? std::numeric_limits<double>::infinity() : gap;
      // The null test lets a first sample with zero gap name an edge, so worst stays null only
      // when there were no samples. Ties keep the earlier edge.
      if (d > farthest || worst == nullptr) farthest = d, worst = &model.edges[e];
    }
  }
  if (worst == nullptr || farthest <= tolerance) return std::nullopt;
  using quellon::text::significant;
  return FaceResult::Failed{"its seam, edge #" + std::to_string(worst->id) + ", lies " + significant(farthest, 3) +
                                " off its surface, farther than " + significant(tolerance, 3) +
                                " (1e-3 of the model's size): an edge that closes a surface must lie on it; "
                                "check the face in the CAD",
                            face.id};
}

}  // namespace tessark::tessellate
