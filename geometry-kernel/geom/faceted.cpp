/*
 * Rebuilds a triangulated solid under a point-by-point map and works out the coordinate merges
 * that such a map can apply. snap_axis writes one axis's replacements into a table,
 * CoordinateSnap::apply looks points up in three such tables, and snapped hands that lookup to
 * moved_points, which makes a new solid and leaves the source untouched. push_face and
 * push_carrier grow a solid in place; the triangle ranges and face ids they record are what
 * moved_points must renumber or keep valid.
 */
#include "geometry-kernel/geom/faceted.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

#include "common/internal_error.hpp"

namespace tessark {

namespace {

// Numeric equality: -0.0 matches 0.0, and a point with a NaN coordinate matches nothing, itself
// included.
bool same_point(const Vec3& a, const Vec3& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// A loop through the move: consecutive repeats merged, then the points equal to the
// first removed from the end while more than one point remains.
std::vector<Vec3> moved_loop(const std::vector<Vec3>& loop, absl::FunctionRef<Vec3(const Vec3&)> move) {
  std::vector<Vec3> out;
  out.reserve(loop.size());
  // Repeats are judged after the move: images A, A, B, C, A become A, B, C, A here and A, B, C
  // once the closing repeat is popped.
  for (const Vec3& p : loop) {
    Vec3 q = move(p);
    if (out.empty() || !same_point(out.back(), q)) out.push_back(q);
  }
  while (out.size() > 1 && same_point(out.back(), out.front())) out.pop_back();
  return out;
}

// Total order of doubles (negative zero before zero), so that sorting is defined for
// every bit pattern.
bool coordinate_total_less(double a, double b) {
  // A negative double has its lower 63 bits flipped, so larger magnitudes get smaller keys: -0.0
  // becomes -1, just below the 0 of +0.0.
  auto key = [](double x) {
    const auto u = std::bit_cast<std::int64_t>(x);
    return u < 0 ? u ^ std::numeric_limits<std::int64_t>::max() : u;
  };
  return key(a) < key(b);
}

}  // namespace

void snap_axis(std::span<const double> values, double tol, std::size_t min_members,
               absl::flat_hash_map<std::uint64_t, double>& map, std::span<const std::uint8_t> drawn) {
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability keeps equal values in input order, which the tie-break below relies on.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return coordinate_total_less(values[a], values[b]); });
  auto at = [&](std::size_t k) { return values[order[k]]; };
  std::size_t start = 0;
  while (start < order.size()) {
    // Each value is compared with its predecessor, so a cluster can span more than tol: with tol
    // 1, the values 0, 0.9 and 1.8 form one.
    std::size_t end = start + 1;
    while (end < order.size() && at(end) - at(end - 1) <= tol) ++end;
    // Groups of equal values in [start, end): (first, one past last); stable, so the
    // group's first entry is its earliest.
    std::vector<std::pair<std::size_t, std::size_t>> groups, candidates;
    for (std::size_t g = start; g < end;) {
      std::size_t h = g + 1;
      while (h < end && at(h) == at(g)) ++h;
      groups.emplace_back(g, h);
      if (h - g >= min_members) candidates.emplace_back(g, h);
      g = h;
    }
    // A cluster holding a single group has nothing to merge.
    if (!candidates.empty() && groups.size() >= 2) {
      std::pair<std::size_t, std::size_t> best = candidates.front();
      for (const auto& c : candidates) {
        const std::size_t count = c.second - c.first, best_count = best.second - best.first;
        if (count > best_count || (count == best_count && order[c.first] < order[best.first])) best = c;
      }
      // Drawn often enough to be a candidate without the planes that only cut the model:
      // the model cut into blocks snaps as the whole one does.
      std::size_t drawn_members = 0;
      for (std::size_t k = best.first; k < best.second && !drawn.empty(); ++k) drawn_members += drawn[order[k]];
      // With min_members 3 and groups of 4, 3 and 1 values, the first two are candidates and the 4
      // wins. If at least 3 of its values are drawn, all three groups move to it; otherwise only
      // the two candidates merge, and a lone candidate would write nothing.
      const bool attracts = drawn.empty() || drawn_members >= min_members;
      const double rep = at(best.first);
      for (const auto& [first, last] : attracts ? groups : candidates)
        if (candidates.size() >= 2 || attracts)
          for (std::size_t k = first; k < last; ++k) map[std::bit_cast<std::uint64_t>(at(k))] = rep;
    }
    start = end;
  }
}

// The lookup is by bit pattern, so a coordinate one ulp away from a key stays put, and -0.0 and
// 0.0 are separate keys.
Vec3 CoordinateSnap::apply(const Vec3& p) const {
  Vec3 out = p;
  for (int k = 0; k < 3; ++k) {
    if (axes[k].empty()) continue;
    auto it = axes[k].find(std::bit_cast<std::uint64_t>(p[k]));
    if (it != axes[k].end()) out[k] = it->second;
  }
  return out;
}

// `face_triangles` must not view this solid's own `triangles`, because the insert below can
// reallocate them.
void FacetedSolid::push_face(PlanarFacet facet, std::span<const Tri> face_triangles, std::uint32_t face) {
  Vec3 area{0.0, 0.0, 0.0};
  for (const Tri& t : face_triangles)
    area = vec3::add(area, vec3::cross(vec3::sub(t.v[1], t.v[0]), vec3::sub(t.v[2], t.v[0])));
  // The summed cross products give twice the area vector, (0, 0, 2) for a unit square in two
  // triangles. A zero product reverses the outer loop but leaves a hole as it is.
  if (!(vec3::dot(vec3::newell_normal(facet.outer), area) > 0.0)) std::reverse(facet.outer.begin(), facet.outer.end());
  for (auto& hole : facet.holes)
    if (vec3::dot(vec3::newell_normal(hole), area) > 0.0) std::reverse(hole.begin(), hole.end());
  const std::size_t first = triangles.size();
  triangles.insert(triangles.end(), face_triangles.begin(), face_triangles.end());
  triangle_faces.insert(triangle_faces.end(), face_triangles.size(), face);
  face_loops.push_back({std::move(facet.outer), std::move(facet.holes), first, triangles.size(), face});
}

std::uint32_t FacetedSolid::push_carrier(Carrier carrier) {
  QUELLON_ASSERT(carriers.size() < std::numeric_limits<std::uint32_t>::max(), "face ids fit in 32 bits");
  carriers.push_back(std::move(carrier));
  return static_cast<std::uint32_t>(carriers.size() - 1);
}

FacetedSolid FacetedSolid::snapped(const CoordinateSnap& snap) const {
  return moved_points([&](const Vec3& p) { return snap.apply(p); });
}

// `move` runs separately for each stored occurrence of a point, so it must give equal results for
// equal input, or outlines would part from their triangles.
FacetedSolid FacetedSolid::moved_points(absl::FunctionRef<Vec3(const Vec3&)> move) const {
  FacetedSolid out;
  out.points.reserve(points.size());
  for (const Vec3& p : points) out.points.push_back(move(p));

  constexpr std::size_t kDropped = static_cast<std::size_t>(-1);
  // Maps old triangle positions to new ones. If triangle 1 of five is dropped, the rest become 0,
  // 1, 2, 3, and a face over [2, 5) is re-recorded as [1, 4).
  std::vector<std::size_t> new_index(triangles.size(), kDropped);
  out.triangles.reserve(triangles.size());
  out.triangle_faces.reserve(triangles.size());
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const Tri t{{move(triangles[i].v[0]), move(triangles[i].v[1]), move(triangles[i].v[2])}};
    if (t.is_degenerate()) continue;
    new_index[i] = out.triangles.size();
    out.triangles.push_back(t);
    out.triangle_faces.push_back(triangle_faces[i]);
  }

  // Copied whole, even for faces that lost all their triangles, so the surviving face ids still
  // index the right carrier.
  out.carriers = carriers;

  for (const FaceLoops& loops : face_loops) {
    // An empty range (a face pushed without triangles) has no first triangle to keep.
    if (loops.first >= loops.end) continue;
    bool intact = true;
    for (std::size_t i = loops.first; i < loops.end && intact; ++i)
      intact = new_index[i] != kDropped && new_index[i] == new_index[loops.first] + (i - loops.first);
    if (!intact) continue;
    std::vector<Vec3> outer = moved_loop(loops.outer, move);
    if (outer.size() <= 2) continue;
    FaceLoops kept{std::move(outer), {}, new_index[loops.first], new_index[loops.end - 1] + 1, loops.face};
    for (const auto& hole : loops.holes) {
      std::vector<Vec3> h = moved_loop(hole, move);
      // A collapsed hole is left out on its own; the face's record stays.
      if (h.size() >= 3) kept.holes.push_back(std::move(h));
    }
    out.face_loops.push_back(std::move(kept));
  }

  out.feature_segments.reserve(feature_segments.size());
  for (const FeatureSegment& s : feature_segments) out.feature_segments.push_back({move(s.a), move(s.b)});

  out.edge_curves.reserve(edge_curves.size());
  for (const EdgeCurve& c : edge_curves) {
    EdgeCurve moved{c.curve, {}};
    moved.samples.reserve(c.samples.size());
    for (const Vec3& p : c.samples) moved.samples.push_back(move(p));
    out.edge_curves.push_back(std::move(moved));
  }

  // Copied unchanged: the move is not composed into the placement.
  out.placement = placement;
  return out;
}

}  // namespace tessark
