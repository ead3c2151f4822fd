/*
 * Turns a face's parameter-plane domain into model-space triangles, or into a request for finer
 * edge samples. Loop points and then interior grid points go into parallel lists, and triangles
 * and segments refer to them by index, so these lists keep their order throughout. The
 * triangulation and the crossing test work in scaled parameters, while edge flips, the deviation
 * measure and the output use the unscaled ones. Crossing segments are looked for before
 * triangulating and lost ones before flipping, so a diagnosing pass can end early at either point.
 */
#include "geometry-kernel/step/tessellate/face_triangles.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <limits>
#include <optional>

#include "common/cancel.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/step/tessellate/domain_inside.hpp"
#include "geometry-kernel/step/tessellate/interior_grid.hpp"

namespace tessark::tessellate {

namespace {

// Segments nearly as long as the longest are split in the same pass: with a longest of 10, one of
// 9.6 is requested and one of 9.4 is left out.
constexpr double kSplitShare = 0.95;
// In chord tolerances: at a tolerance of 0.1, a facet is reported once its centre lies more than
// 0.4 off the surface. The report does not reject the face.
constexpr double kReportFactor = 4;
constexpr double kEmptyRatio = 1e-6;
constexpr char kStage[] = "step.facets";

double length(const Point2& a, const Point2& b) { return std::hypot(b[0] - a[0], b[1] - a[1]); }

}  // namespace

FaceResult split_request(std::span<const Vec3> points, std::span<const SegmentIndices> segments,
                         std::span<const std::size_t> recorded) {
  const auto model_length = [&](std::size_t s) {
    return vec3::norm(vec3::sub(points[segments[s].second], points[segments[s].first]));
  };
  // Only the recorded segments set the scale, so a long segment without trouble cannot keep the
  // short troubled ones below the threshold. With nothing recorded the request is empty.
  double longest = 0.0;
  for (std::size_t s : recorded) longest = std::max(longest, model_length(s));
  FaceResult::Split split;
  for (std::size_t s : recorded)
    if (model_length(s) >= kSplitShare * longest)
      split.segments.push_back({points[segments[s].first], points[segments[s].second]});
  return FaceResult{std::move(split)};
}

std::vector<std::array<Vec3, 3>> emit_triangles(std::span<const TriangleIndices> triangles,
                                                std::span<const Vec3> points, std::span<const Point2> params,
                                                bool sense) {
  std::vector<std::array<Vec3, 3>> out;
  out.reserve(triangles.size());
  for (const TriangleIndices& t : triangles) {
    const Vec3 &a = points[t[0]], &b = points[t[1]], &c = points[t[2]];
    // A pole is widened into several parameter points sharing one model point, so a triangle with
    // area in the plane can collapse in space. The comparison is exact; thin triangles of distinct
    // points are kept.
    if (a == b || b == c || a == c) continue;
    // Orientation is read from the parameters and tested per triangle, so the input winding need
    // not be uniform. A counter-clockwise triangle on a face with its sense reversed comes out as
    // (a, c, b).
    const bool ccw = cdt2::orient2d(params[t[0]], params[t[1]], params[t[2]]) == Sign::Positive;
    out.push_back(ccw == sense ? std::array{a, b, c} : std::array{a, c, b});
  }
  return out;
}

std::optional<std::vector<TriangleIndices>> triangles_inside_bounds(const cdt2::Triangulation& cdt,
                                                                   std::span<const SegmentIndices> segments) {
  if (!cdt.missing.empty()) return std::nullopt;
  absl::flat_hash_set<Edge2> bounds;
  bounds.reserve(segments.size());
  for (const auto& [a, b] : segments) {
    // Distinct indices may still hold the same coordinates, for instance where loops touch
    // themselves; such a segment has no edge for the walk to cross.
    if (a == b || cdt.cdt.points[a] == cdt.cdt.points[b]) return std::nullopt;
    // The set would keep a repeated segment once, though crossing it twice should leave the parity
    // unchanged, so the walk gives up here.
    if (!bounds.insert(std::minmax(a, b)).second) return std::nullopt;
  }
  // Every bound segment is one constrained edge, none split at a point on it.
  if (bounds.size() != cdt.constrained.size()) return std::nullopt;
  for (const Edge2& e : bounds)
    if (!cdt.constrained.contains(e)) return std::nullopt;

  const Cdt2& t = cdt.cdt;
  // Differs from both parities, 0 outside and 1 inside, so a triangle the walk never reaches is
  // also dropped by the final test for 1.
  constexpr std::uint8_t kUnseen = 2;
  std::vector<std::uint8_t> parity(t.triangles.size(), kUnseen);
  std::vector<std::size_t> stack;
  for (std::size_t s = 0; s < t.triangles.size(); ++s) {
    if (!t.alive[s]) continue;
    const auto& c = t.triangles[s];
    // Indices from input_count on are enclosing vertices, which lie beyond the given points. Each
    // triangle touching one starts the walk as outside.
    if (c[0] >= t.input_count || c[1] >= t.input_count || c[2] >= t.input_count) {
      parity[s] = 0;
      stack.push_back(s);
    }
  }
  std::size_t steps = 0;
  while (!stack.empty()) {
    if (++steps % 4096 == 0) quellon::cancel::check();
    const std::size_t s = stack.back();
    stack.pop_back();
    for (int k = 0; k < 3; ++k) {
      const std::size_t w = t.neighbours[s][k];
      if (w == std::numeric_limits<std::size_t>::max() || w >= t.triangles.size() || !t.alive[w]) continue;
      const auto& c = t.triangles[s];
      // Neighbour k lies across the edge from corner k to corner k + 1. From an outside triangle
      // (0), a bound segment gives 1 and a second one beyond it gives 0 again; other edges carry
      // the parity over.
      const std::uint8_t across = parity[s] ^ (bounds.contains(std::minmax(c[k], c[(k + 1) % 3])) ? 1 : 0);
      if (parity[w] == kUnseen) {
        parity[w] = across;
        stack.push_back(w);
      } else if (parity[w] != across) {
        return std::nullopt;  // bounds that do not part the plane into an inside and an outside
      }
    }
  }
  std::vector<TriangleIndices> out;
  for (std::size_t s = 0; s < t.triangles.size(); ++s) {
    if (!t.alive[s] || parity[s] != 1) continue;
    const auto& c = t.triangles[s];
    if (c[0] >= t.input_count || c[1] >= t.input_count || c[2] >= t.input_count) continue;
    out.push_back(c);
  }
  return out;
}

std::vector<std::size_t> missing_segments(std::span<const TriangleIndices> triangles, std::span<const Vec3> points,
                                          std::span<const SegmentIndices> segments) {
  // Edges are stored with the smaller index first, so a segment run from 7 to 3 matches a triangle
  // edge from 3 to 7.
  absl::flat_hash_set<SegmentIndices> edges;
  edges.reserve(3 * triangles.size());
  for (const TriangleIndices& t : triangles)
    for (int k = 0; k < 3; ++k) edges.insert(std::minmax(t[k], t[(k + 1) % 3]));
  std::vector<std::size_t> recorded;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const auto [a, b] = segments[s];
    if (points[a] != points[b] && !edges.contains(std::minmax(a, b))) recorded.push_back(s);
  }
  return recorded;
}

FaceResult triangulate_domain(const TessContext& context, const FaceDomain& domain, bool diagnose) {
  const double c = context.chord_tol;
  const double a = 2 * std::numbers::pi / static_cast<double>(context.turn_segments);
  const DomainSurface& surface = domain.surface;
  const bool plane = surface.surface->kind() == StepSurface::Kind::Plane;

  std::vector<Vec3> points;
  std::vector<Point2> params;
  std::vector<SegmentIndices> segments;
  for (const FaceLoop& loop : domain.loops) {
    // Indices are offset by the points already stored, and each loop closes on its own start:
    // loops of 4 and 3 points give segments 0-1, 1-2, 2-3, 3-0, then 4-5, 5-6, 6-4.
    const std::size_t base = points.size(), n = loop.size();
    points.insert(points.end(), loop.points.begin(), loop.points.end());
    params.insert(params.end(), loop.params.begin(), loop.params.end());
    for (std::size_t i = 0; i < n; ++i) segments.push_back({base + i, base + (i + 1) % n});
  }
  // Built on first use and then shared by the grid and the centroid test. A plane with a single
  // loop that the parity walk settles never needs it.
  std::optional<DomainInside> inside;
  const auto domain_inside = [&]() -> const DomainInside& {
    if (!inside) inside.emplace(domain.loops);
    return *inside;
  };

  // Scale factors for the two parameter directions, left at 1 on a plane. Zero would flatten all
  // points onto a line and an infinite factor would spoil the coordinates, so only positive finite
  // values replace the 1.
  double su = 1.0, sv = 1.0;
  if (!plane) {
    InteriorGrid grid = interior_grid(surface, domain.loops, domain_inside(), c, a);
    points.insert(points.end(), grid.points.begin(), grid.points.end());
    params.insert(params.end(), grid.params.begin(), grid.params.end());
    // A direction along which the surface does not move at all keeps its parameters.
    if (grid.largest_du > 0 && std::isfinite(grid.largest_du)) su = grid.largest_du;
    if (grid.largest_dv > 0 && std::isfinite(grid.largest_dv)) sv = grid.largest_dv;
  }
  std::vector<Point2> scaled(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) scaled[i] = {su * params[i][0], sv * params[i][1]};

  // A returned value ends the face with a split request; an empty one means carry on, either
  // because nothing was recorded or because the trouble was only logged.
  const auto warn_or_split = [&](std::vector<std::size_t> recorded, const char* what) -> std::optional<FaceResult> {
    if (recorded.empty()) return std::nullopt;
    if (diagnose) return split_request(points, segments, recorded);
    log::record(log::Level::Warn, kStage,
                fmt::format("face #{}: {} bound segments {}, its facets may leak", domain.face, recorded.size(), what));
    return std::nullopt;
  };
  // Crossing bounds are looked for in every pass: the last one, without diagnosis,
  // must not pass a leaky face silently.
  if (auto split = warn_or_split(crossing_segments(scaled, segments), "cross")) return std::move(*split);

  // Decides what a face without triangles means: bounds of practically no area give an empty but
  // valid result, while bounds that do enclose something give a failure.
  const auto empty_domain = [&]() {
    double perimeter = 0.0;
    for (const auto& [i, j] : segments) perimeter += length(scaled[i], scaled[j]);
    double area = 0.0;
    // Loop points were stored first and in loop order, so a running base finds them again in the
    // scaled list; grid points come after and are not touched.
    std::size_t base = 0;
    for (const FaceLoop& loop : domain.loops) {
      double sum = 0.0;
      for (std::size_t i = 0; i < loop.size(); ++i) {
        const Point2 &p = scaled[base + i], &q = scaled[base + (i + 1) % loop.size()];
        sum += p[0] * q[1] - q[0] * p[1];
      }
      // Absolute values keep clockwise holes from cancelling the outer loop. Each sum is twice the
      // loop's area.
      area += std::abs(sum);
      base += loop.size();
    }
    // Comparing with the squared perimeter makes the test independent of size. A unit square has 2
    // against 16 and is far from empty; a strip of length 1 counts as empty up to a width of about
    // 2e-6.
    if (area <= kEmptyRatio * perimeter * perimeter) {
      log::record_step_facets(fmt::format("face #{}: its bounds enclose nothing, no facets", domain.face));
      return FaceResult{FaceResult::Faceted{surface.surface->to_carrier(), {}}};
    }
    return FaceResult{FaceResult::Failed{"its bounds do not triangulate in its parameters", domain.face}};
  };
  if (points.size() < 3) return empty_domain();

  std::vector<Edge2> constraints(segments.begin(), segments.end());
  const cdt2::Triangulation cdt = cdt2::triangulate(scaled, constraints);
  std::vector<TriangleIndices> triangles;
  // One loop: its even-odd inside is the domain (with holes the domain is the outer
  // loop's inside less every hole's, which nested holes would tell apart).
  std::optional<std::vector<TriangleIndices>> by_parity;
  if (domain.loops.size() == 1) by_parity = triangles_inside_bounds(cdt, segments);
  if (by_parity) {
    triangles = std::move(*by_parity);
  } else {
    for (const Cdt2::Triple& t : cdt2::collect_triangles(cdt.cdt)) {
      // A spiky bound puts a share of its edges across every horizontal line.
      if (triangles.size() % 1024 == 0) quellon::cancel::check();
      // The inside test was built from unscaled loops, so the centroid is divided back: with su =
      // 10, scaled abscissas 0, 10 and 20 give 10 / 10 = 1.
      const Point2 centroid{(scaled[t[0]][0] + scaled[t[1]][0] + scaled[t[2]][0]) / 3 / su,
                            (scaled[t[0]][1] + scaled[t[1]][1] + scaled[t[2]][1]) / 3 / sv};
      if (domain_inside().contains(centroid)) triangles.push_back(t);
    }
  }
  if (triangles.empty()) return empty_domain();

  if (auto split = warn_or_split(missing_segments(triangles, points, segments), "are no triangle edges"))
    return std::move(*split);

  // Works on the triangles in place, so the deviation below is measured on the facets that are
  // actually emitted.
  flip_edges(triangles, points, params, surface, c);

  // Each facet's centre is looked for on the surface near the mean of its corners'
  // parameters.
  double deviation = 0.0;
  for (const TriangleIndices& t : triangles) {
    const Vec3 g = vec3::scale(vec3::add(vec3::add(points[t[0]], points[t[1]]), points[t[2]]), 1.0 / 3.0);
    const Point2 start{(params[t[0]][0] + params[t[1]][0] + params[t[2]][0]) / 3,
                       (params[t[0]][1] + params[t[1]][1] + params[t[2]][1]) / 3};
    deviation = std::max(deviation, surface.distance_near(g, start));
  }
  if (deviation > kReportFactor * c)
    log::record_step_facets(
        fmt::format("face #{}: a facet {:.3} off its surface (chord {:.3})", domain.face, deviation, c));

  return FaceResult{
      FaceResult::Faceted{surface.surface->to_carrier(), emit_triangles(triangles, points, params, domain.sense)}};
}

FaceResult tessellate_face(const TessContext& context, const StepFace& face, bool diagnose) {
  auto domain = face_domain(context, face);
  // The domain step may already have settled the face, as a whole-surface grid or a failure; that
  // result is passed on whatever `diagnose` says.
  if (auto* done = std::get_if<FaceResult>(&domain)) return std::move(*done);
  return triangulate_domain(context, std::get<FaceDomain>(domain), diagnose);
}

}  // namespace tessark::tessellate
