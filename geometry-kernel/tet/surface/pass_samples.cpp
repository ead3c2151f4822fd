/*
 * Turns the curves of B-rep edges into the numbered points and segments that a meshing pass starts
 * from. The scales come first, because the floor and grading that surface_scales derives reach the
 * resampling through the sampling context. Each edge then gets its own list of interior
 * parameters, and number_samples gives those lists ids after the B-rep vertices and evaluates them
 * on the polylines or, where exact_edge_curves has accepted one, on the exact curve. The functions
 * hold no shared state, so everything passes through arguments and results indexed by edge id.
 */
#include "geometry-kernel/tet/surface/pass_samples.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "common/internal_error.hpp"
#include "common/memory_budget.hpp"
#include "geometry-kernel/tet/curve/kinds.hpp"
#include "geometry-kernel/tet/curve/resample.hpp"
#include "geometry-kernel/tet/surface/surface_checks.hpp"

namespace tessark::surface {
namespace {

constexpr double kSamplesBig = std::numeric_limits<double>::max();
constexpr double kSamplesInf = std::numeric_limits<double>::infinity();
// The most a chord of an arc of up to 106 degrees sags, over its length.
constexpr double CHORD_SAG_SHARE = 0.25;

// The smallest value of a size list (+inf when empty; NaN ignored).
double smallest_listed(const SizeList& list) {
  double h = kSamplesInf;
  for (const auto& [id, v] : list) h = std::fmin(h, v);
  return h;
}

// The first value of `id` in a size list, +inf without one.
double first_listed(const SizeList& list, std::uint32_t id) {
  for (const auto& [key, v] : list)
    if (key == id) return v;
  return kSamplesInf;
}

}  // namespace

SurfaceScales surface_scales(const Plc& plc, const MeshSizing& sizing) {
  // The inverted start box makes the first point set both bounds. Without points, hi - lo stays
  // negative, the extent remains 0 and the 1e-12 floor applies.
  Vec3 lo{kSamplesBig, kSamplesBig, kSamplesBig}, hi{-kSamplesBig, -kSamplesBig, -kSamplesBig};
  for (const Vec3& p : plc.vertices)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::fmin(lo[k], p[k]);
      hi[k] = std::fmax(hi[k], p[k]);
    }
  SurfaceScales s;
  double extent = 0.0;
  for (int k = 0; k < 3; ++k) extent = std::fmax(extent, hi[k] - lo[k]);
  s.extent = std::fmax(extent, 1e-12);
  // An extent of 8 without a finite maxh gives h0 = 1, so the search for the smallest size below
  // starts at 0.125.
  s.h0 = std::isfinite(sizing.maxh) ? sizing.maxh : s.extent / 8;
  double smallest = s.h0 * 0.125;
  for (const SizeList* list : {&sizing.solid_sizes, &sizing.sheet_sizes, &sizing.keyed_sizes, &sizing.edge_sizes,
                               &sizing.face_sizes})
    smallest = std::fmin(smallest, smallest_listed(*list));
  for (const SizePoint& p : sizing.size_points) smallest = std::fmin(smallest, p.h);
  // The setting is a lower bound: with setting_1 = 0.2 and a listed size of 0.05, hmin is 0.2.
  s.hmin = std::fmax(std::fmax(sizing.setting_1, smallest), 1e-12);
  // A NaN grading also fails this comparison and becomes 0.5.
  s.grading = sizing.grading > 0 ? sizing.grading : 0.5;
  s.t_tol = 1e-9 * s.extent;
  return s;
}

std::vector<double> sample_edges_task(const EdgeSamplingContext& context, std::uint32_t edge) {
  QUELLON_ASSERT(edge < context.brep.edges.size() && edge < context.curves.size(), "edge id out of range");
  const std::optional<CurvePolyline>& curve = context.curves[edge];
  if (!curve) return {};
  const BrepEdge& record = context.brep.edges[edge];
  // The tightest limit wins; an edge listed twice uses its first entry, even when a later one is
  // smaller.
  double cap = std::fmin(std::fmin(first_listed(context.sizing.edge_sizes, edge), context.sizing.maxh),
                         context.sizing.limit_1);
  if (edge < context.caps.size()) cap = std::fmin(cap, context.caps[edge]);
  const EdgeSizing sizing{context.field, *curve, cap};
  QUELLON_ASSERT(edge < context.edge_rules.size(), "edge rule out of range");
  const CurvatureRule& rule = context.edge_rules[edge];
  quellon::Result<std::vector<double>> resampled =
      record.curve.kind() == BrepCurveKind::Circle
          ? curve::resample(FixedBendCurve(*curve, std::get<BrepCurve::Circle>(record.curve.value).radius), rule,
                            sizing, context.scales.grading, 0.0, edge)
          : curve::resample(*curve, rule, sizing, context.scales.grading, context.scales.hmin, edge);
  if (!resampled.ok()) throw quellon::memory::OutOfMemory(resampled.error().message);
  const double end = curve->lens.back();
  std::vector<double> kept;
  // The strict bounds drop both ends, since number_samples adds the end vertices itself.
  for (double t : *resampled)
    if (t > 0 && t < end) kept.push_back(t);
  // With a single sample s, a loop at vertex v would run v, s, v, and its two halves would share
  // one sorted segment key. Two samples give three distinct segments; a length of 3 puts them at 1
  // and 2.
  if (record.start == record.end && kept.size() <= 1) return {(1 * end) / 3, (2 * end) / 3};
  QUELLON_ASSERT(edge < context.pair_counts.size(), "edge pair count out of range");
  // Two edges without samples between the same vertices would collapse onto one segment key; the
  // midpoint keeps them apart.
  if (context.pair_counts[edge] > 1 && kept.empty()) return {end / 2};
  return kept;
}

Vec3 snap_to_axis_planes(const BrepModel& brep, std::span<const std::uint32_t> faces, Vec3 p) {
  for (std::uint32_t f : faces) {
    const Surface& surface = brep.face_surface(f);
    const auto* plane = std::get_if<Surface::Plane>(&surface.value);
    if (!plane) continue;
    const Vec3& n = plane->normal;
    // Picks the axis with the largest normal component, the later axis on a tie.
    int a = std::fabs(n[1]) >= std::fabs(n[0]) ? 1 : 0;
    if (std::fabs(n[2]) >= std::fabs(n[a])) a = 2;
    const double others = std::fabs(n[(a + 1) % 3]) + std::fabs(n[(a + 2) % 3]);
    // A normal of (1e-13, 0, -1) passes and sets z, while (0.01, 0, 1) leaves p alone.
    if (others <= 1e-12 * std::fabs(n[a])) p[a] = plane->origin[a];
  }
  return p;
}

std::vector<const SnapCurve*> exact_edge_curves(const BrepSnap& shape,
                                                std::span<const std::optional<CurvePolyline>> curves) {
  std::vector<const SnapCurve*> out(curves.size(), nullptr);
  for (std::size_t e = 0; e < out.size() && e < shape.entries.size(); ++e) {
    if (!curves[e] || !shape.entries[e] || !shape.movable(1, static_cast<std::uint32_t>(e))) continue;
    const double polyline = curves[e]->lens.back(), exact = shape.entries[e]->curve->param_end();
    // The lengths must agree both ways: for a polyline of 10, an exact length of 10.4 passes, but
    // 10.6 and 9.5 fail. The stored pointer refers into `shape`, which must outlive the result.
    if (exact <= CURVE_LENGTH_SHARE * polyline && polyline <= CURVE_LENGTH_SHARE * exact) out[e] = &*shape.entries[e];
  }
  return out;
}

PassSamples number_samples(const BrepModel& brep, std::span<const std::optional<CurvePolyline>> curves,
                           std::span<const std::vector<double>> samples,
                           std::span<const std::vector<std::uint32_t>> edge_faces,
                           std::span<const SnapCurve* const> exact) {
  PassSamples out;
  // Vertices go first, so that edge.start and edge.end serve directly as point ids.
  for (std::uint32_t k = 0; k < brep.vertices.size(); ++k) {
    out.points.push_back(snap_to_axis_planes(brep, brep.vertices[k].faces, brep.vertices[k].point));
    out.keys.push_back(VertexKey{VertexKey::Vertex{k}});
  }
  out.edge_samples.resize(brep.edges.size());
  for (std::uint32_t e = 0; e < brep.edges.size(); ++e) {
    const BrepEdge& edge = brep.edges[e];
    std::vector<std::uint32_t>& ids = out.edge_samples[e];
    ids.push_back(edge.start);
    if (curves[e]) {
      const CurvePolyline& curve = *curves[e];
      const double end = curve.lens.back();
      // Written negated so that NaN is caught too; std::clamp below needs ordered bounds.
      if (!(end >= 0)) quellon::internal_error("min > max, or either was NaN. min = 0, max = " + std::to_string(end));
      for (double t : samples[e]) {
        // The id is the point count before the push. A parameter repeated bit for bit on this edge
        // reuses the earlier id and adds no point.
        const auto [it, fresh] = out.key_map.try_emplace(std::pair{e, std::bit_cast<std::uint64_t>(t)},
                                                         static_cast<std::uint32_t>(out.points.size()));
        if (fresh) {
          Vec3 p = curve::polyline_point_at(curve, std::clamp(t, 0.0, end));
          // On the exact curve, so that a thin wall's two sides keep their distance
          // (a chord's sag is a fair share of a thin tube's wall); a foot farther than
          // a chord of its segment sags is not this edge's, and the point stays.
          if (e < exact.size() && exact[e]) {
            const SnapCurve& c = *exact[e];
            const Vec3 q = c.curve->point_at(curve::search_from_sample(c, p, curve::nearest_sample(c, p)));
            const std::size_t k = curve::segment_index(curve.lens, t);
            // On a polyline segment of length 2 the foot may lie up to 0.5 away.
            if (vec3::norm(vec3::sub(q, p)) <= CHORD_SAG_SHARE * (curve.lens[k + 1] - curve.lens[k])) p = q;
          }
          // Snapping comes after the move to the exact curve, so the plane's coordinate has the
          // last word. The key keeps t unchanged.
          out.points.push_back(snap_to_axis_planes(brep, edge_faces[e], p));
          out.keys.push_back(VertexKey{VertexKey::EdgeSample{e, t}});
        }
        ids.push_back(it->second);
      }
    }
    ids.push_back(edge.end);
  }
  // Consecutive samples along an edge, with the parameter midway between them.
  for (std::uint32_t e = 0; e < brep.edges.size(); ++e) {
    if (!curves[e]) continue;
    const std::vector<std::uint32_t>& ids = out.edge_samples[e];
    QUELLON_ASSERT(ids.size() >= 2, "an edge sample list shorter than two ids");
    const double end = curves[e]->lens.back();
    // The ids hold one more entry at each end than the parameters, hence j - 1 for the start of a
    // segment. A length of 4 with samples 1 and 3 gives midpoints 0.5, 2 and 3.5.
    for (std::size_t j = 0; j + 1 < ids.size(); ++j) {
      const double t0 = j == 0 ? 0.0 : samples[e][j - 1];
      const double t1 = j + 2 == ids.size() ? end : samples[e][j];
      out.segments.insert_or_assign(sorted_segment(ids[j], ids[j + 1]), SampleRequest{e, (t0 + t1) / 2});
    }
  }
  return out;
}

}  // namespace tessark::surface
