/*
 * Holds the tests and small rules on which the rounds of checking and splitting rest. A face is
 * judged by how often its triangles use each edge, compared with the boundary polylines of the
 * pass; edges are keyed by sorted point ids, so both directions count as one. Other functions keep
 * sample lists ordered and spaced, choose where a segment is cut, and bound the rounds through the
 * counters in SplitRounds, which live on from one pass to the next. An id out of range is an
 * internal error, not a SurfaceError.
 */
#include "geometry-kernel/tet/surface/surface_checks.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/internal_error.hpp"
#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/exact/log.hpp"

namespace tessark {

// Gives the same pair for (a, b) and (b, a), so a set such as SplitRounds::flipped_edges finds an
// edge whichever end is named first, and keeps finding it after point ids are renumbered.
PositionPair position_pair(const Vec3& a, const Vec3& b) {
  const CoordBits x = coord_bits(a), y = coord_bits(b);
  return y < x ? PositionPair{y, x} : PositionPair{x, y};
}

namespace surface {

std::array<std::uint32_t, 2> sorted_segment(std::uint32_t a, std::uint32_t b) {
  return a < b ? std::array{a, b} : std::array{b, a};
}

const Vec3& pass_point(const SurfacePass& pass, std::uint32_t id) {
  QUELLON_ASSERT(id < pass.points.size(), "surface point id beyond the pass points");
  return pass.points[id];
}

std::string_view face_kind_name(const BrepModel& brep, std::size_t face) {
  QUELLON_ASSERT(face < brep.faces.size(), "face id beyond the faces");
  return kind_name(brep.face_surface(face).kind());
}

std::optional<double> curve_length(std::span<const std::optional<CurvePolyline>> curves, std::size_t edge) {
  QUELLON_ASSERT(edge < curves.size(), "edge id beyond the curves");
  if (!curves[edge]) return std::nullopt;
  QUELLON_ASSERT(!curves[edge]->lens.empty(), "an edge curve without length entries");
  return curves[edge]->lens.back();
}

void sort_unique(std::vector<std::uint64_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::pair<std::uint32_t, double> root_parameter(std::span<const PeriodicEdge> edges,
                                                std::span<const std::optional<CurvePolyline>> curves,
                                                std::uint32_t edge, double t) {
  QUELLON_ASSERT(edge < edges.size(), "edge id beyond the periodic records");
  const PeriodicEdge& rel = edges[edge];
  // Shift first, then scale: with scale −1 and shift 10, t = 4 on the edge becomes 6 on the root.
  double root_t = rel.scale * (t - rel.shift);
  if (rel.mode == PeriodicMode::Closed) {
    // Wrapped by the root's own length: the requested edge's may differ by the matching
    // tolerance, enough to drop or misplace a parameter next to the root's seam.
    const std::optional<double> end = curve_length(curves, rel.partner);
    QUELLON_ASSERT(end.has_value(), "a periodic root without a curve");
    // fmod keeps the sign of its first operand, so a negative remainder is moved up by one length:
    // on a root of length 10, −3 becomes 7 and 23 becomes 3.
    root_t = std::fmod(root_t, *end);
    if (root_t < 0) root_t += std::fabs(*end);
  }
  return {rel.partner, root_t};
}

void normalize_edge_samples(double t_tol, std::vector<double>& samples, double end) {
  std::stable_sort(samples.begin(), samples.end());
  double prev = 0.0;
  std::size_t kept = 0;
  // Compacts in place: the write index never passes the element being read. As prev starts at 0,
  // samples at either end of the edge drop out. With end 1 and a tiny tolerance, {1, 0.4, 0, 0.4}
  // becomes {0.4}.
  for (double t : samples)
    if (t - prev > t_tol && end - t > t_tol) samples[kept++] = prev = t;
  samples.resize(kept);
}

void normalize_samples(std::span<std::vector<double>> samples, std::span<const std::optional<CurvePolyline>> curves,
                       double t_tol, std::span<const std::uint32_t> edges) {
  for (std::uint32_t e : edges) {
    QUELLON_ASSERT(e < samples.size(), "edge id beyond the sample lists");
    if (const std::optional<double> end = curve_length(curves, e)) normalize_edge_samples(t_tol, samples[e], *end);
  }
}

std::optional<SurfaceError> broken_face(const SurfacePass& pass, std::span<const std::uint64_t> roots,
                                        const CheckInputs& in) {
  // Holds the segments of every edge in the pass, not just those of the face under test. A
  // once-used triangle edge counts as closed if it lies on any of them; the left_out count below
  // is what ties a face to its own edges.
  absl::flat_hash_set<Segment> boundary;
  for (const auto& ids : pass.edge_samples)
    for (std::size_t j = 0; j + 1 < ids.size(); ++j) boundary.insert(sorted_segment(ids[j], ids[j + 1]));
  // The members of each composite face, so that a group costs its own size.
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint64_t>> members;
  for (std::uint64_t f = 0; f < in.groups.size(); ++f)
    if (in.groups[f] != f) members[in.groups[f]].push_back(f);
  for (std::uint64_t r : roots) {
    QUELLON_ASSERT(r < pass.face_triangles.size(), "face id beyond the triangle lists");
    absl::flat_hash_map<Segment, std::uint32_t> counts;
    for (const auto& t : pass.face_triangles[r])
      for (int k = 0; k < 3; ++k) ++counts[sorted_segment(t[k], t[(k + 1) % 3])];
    std::uint64_t open = 0, overshared = 0, left_out = 0;
    std::vector<std::pair<Segment, std::uint32_t>> bad;
    for (const auto& [edge, count] : counts) {
      // An edge used once is legitimate only on the boundary, while a third triangle is wrong
      // anywhere, even on a boundary segment.
      const bool is_open = count == 1 && !boundary.contains(edge);
      open += is_open;
      overshared += count > 2;
      if (is_open || count > 2) bad.emplace_back(edge, count);
    }
    // The root's list carries the triangles of the whole composite, so the edges of all members
    // are looked up in the same counts. A face without members is a group of one.
    std::vector<std::uint64_t> group{r};
    if (const auto it = members.find(r); it != members.end()) group.insert(group.end(), it->second.begin(), it->second.end());
    for (std::uint64_t member : group) {
      QUELLON_ASSERT(member < in.face_edges.size(), "face id beyond the face edges");
      for (std::uint32_t edge : in.face_edges[member]) {
        QUELLON_ASSERT(edge < pass.edge_samples.size(), "edge id beyond the sample lists");
        // Writing j + 1 < size keeps an empty polyline from wrapping around; interior edges of
        // composites arrive empty and so ask for nothing. An edge the face uses twice is counted
        // once per use.
        const auto& ids = pass.edge_samples[edge];
        for (std::size_t j = 0; j + 1 < ids.size(); ++j)
          left_out += !counts.contains(sorted_segment(ids[j], ids[j + 1]));
      }
    }
    if (open == 0 && overshared == 0 && left_out == 0) continue;
    // The hash map's iteration order is not fixed; sorting by point ids makes the logged list
    // independent of it.
    std::sort(bad.begin(), bad.end());
    std::string list = "[";
    for (std::size_t i = 0; i < bad.size(); ++i)
      list += (i ? ", (" : "(") + std::to_string(bad[i].second) + ", " + to_text(pass_point(pass, bad[i].first[0])) +
              ", " + to_text(pass_point(pass, bad[i].first[1])) + ")";
    list += "]";
    const std::string_view kind = face_kind_name(in.brep, r);
    log::record(log::Level::Debug, "surface.broken",
                "face " + std::to_string(r) + " (" + std::string(kind) + "): " +
                    std::to_string(pass.face_triangles[r].size()) + " triangles, edges (use count, ends) " + list);
    return SurfaceError{SurfaceError::BrokenFace{static_cast<std::uint32_t>(r), kind, open, overshared, left_out}};
  }
  return std::nullopt;
}

double split_fraction(std::span<const Vec3> points, const PointGrid3<std::uint32_t>& grid, std::uint32_t a,
                      std::uint32_t b) {
  QUELLON_ASSERT(a < points.size() && b < points.size(), "surface point id beyond the pass points");
  const Vec3 pa = points[a], pb = points[b];
  const Vec3 m = vec3::scale(vec3::add(pa, pb), 0.5);
  const Vec3 ab = vec3::sub(pa, pb);
  const double r2 = vec3::dot(ab, ab) * 0.25, r = std::sqrt(r2);
  std::array<std::int64_t, 3> lo, hi;
  // Only the grid cells overlapping the box around the ball are visited. If clamping leaves lo
  // above hi on some axis, the loops run zero times and the middle is returned.
  for (int k = 0; k < 3; ++k) {
    lo[k] = grid_cell(m[k] - r, grid.origin[k], grid.cell_size);
    hi[k] = grid_cell(m[k] + r, grid.origin[k], grid.cell_size);
    // A ball reaching past the occupied cells has nothing more to find there.
    lo[k] = std::max(lo[k], grid.lowest[k]);
    hi[k] = std::min(hi[k], grid.highest[k]);
  }
  std::optional<std::uint32_t> deepest;
  double depth = 0.0;
  for (std::int64_t x = lo[0]; x <= hi[0]; ++x)
    for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
      for (std::int64_t z = lo[2]; z <= hi[2]; ++z)
        for (std::uint32_t q : grid.values_in({x, y, z})) {
          if (q == a || q == b) continue;
          QUELLON_ASSERT(q < points.size(), "surface point id beyond the pass points");
          const Vec3 d = vec3::sub(points[q], m);
          // The squared radius minus the squared distance to the middle: positive strictly inside
          // the ball and largest nearest the middle. The strict comparison below keeps the first
          // of equally deep points.
          const double s = r2 - vec3::dot(d, d);
          if (s > 0 && (!deepest || s > depth)) deepest = q, depth = s;
        }
  if (!deepest) return 0.5;
  const Vec3 ba = vec3::sub(pb, pa);
  const double u = vec3::dot(ba, vec3::sub(points[*deepest], pa)) / std::max(vec3::dot(ba, ba), 1e-300);
  // The clamp keeps either part from becoming a sliver of the segment. For a = (0,0,0), b =
  // (10,0,0) and a point (1,1,0), the depth is 25 − 17 = 8 and the foot lies at 0.1, so 0.2 is
  // returned.
  return std::clamp(u, 0.2, 0.8);
}

std::vector<Near> missing_spots(std::span<const MissingEdge> edges, const SurfacePass& pass, const CheckInputs& in) {
  struct FaceMisses {
    std::uint32_t face = 0;
    std::uint64_t count = 0;
    const MissingEdge* first = nullptr;
  };
  std::vector<FaceMisses> faces;
  absl::flat_hash_map<std::uint32_t, std::size_t> slot;
  for (const MissingEdge& e : edges) {
    // slot maps a face to its index in `faces`, so the records stay in order of first appearance
    // and `first` is set once, by the face's earliest missing edge.
    const auto [it, fresh] = slot.try_emplace(e.face, faces.size());
    if (fresh) faces.push_back({e.face, 0, &e});
    ++faces[it->second].count;
  }
  std::sort(faces.begin(), faces.end(), [](const FaceMisses& x, const FaceMisses& y) {
    return x.count != y.count ? x.count > y.count : x.face < y.face;
  });
  std::vector<Near> spots;
  for (std::size_t i = 0; i < std::min<std::size_t>(faces.size(), 4); ++i) {
    const FaceMisses& f = faces[i];
    QUELLON_ASSERT(f.face < in.face_edges.size(), "face id beyond the face edges");
    // Stays infinite when no edge of the face has a curve.
    double shortest = std::numeric_limits<double>::infinity();
    for (std::uint32_t e : in.face_edges[f.face])
      if (const std::optional<double> len = curve_length(in.curves, e)) shortest = std::fmin(shortest, *len);
    const Vec3 at = pass_point(pass, f.first->a);
    spots.push_back({f.face, face_kind_name(in.brep, f.face), f.count, at, shortest, in.field.size_at(at)});
  }
  return spots;
}

// Updates worse and best_total but leaves previous_total and round for the caller to advance. The
// initial maximum of previous_total means a first total never counts as growth. With best 10,
// previous 12 and one growing round behind it, a total of 16 fails, since 15 < 16, while 15 does
// not.
RoundDecision decide_round(SplitRounds& rounds, std::uint64_t total, bool nothing_missing) {
  rounds.worse = total > rounds.previous_total ? rounds.worse + 1 : 0;
  rounds.best_total = std::min(rounds.best_total, total);
  if (rounds.worse > 2) return RoundDecision::Fail;
  if (rounds.worse == 2 && static_cast<double>(rounds.best_total) * 1.5 < static_cast<double>(total))
    return RoundDecision::Fail;
  if (nothing_missing || rounds.round == SplitRounds::kMaxRounds) return RoundDecision::Done;
  return RoundDecision::Split;
}

// The baseline is recorded while round is 0, and that call cannot report a runaway. With 500
// points at first the limit is 2 · 500 + 1024 = 2024, so 2025 is the first count that stops the
// splitting.
bool splits_run_away(SplitRounds& rounds, std::uint64_t points) {
  if (rounds.round == 0) rounds.first_points = points;
  return points > 2 * rounds.first_points + kSplitSlack;
}

}  // namespace surface
}  // namespace tessark
