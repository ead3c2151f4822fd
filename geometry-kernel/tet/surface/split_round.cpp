// The split rounds of the surface checks: missing boundary segments get new edge
// samples, missing face edges are flipped or split in place, and the faces to mesh
// again are named.
#include "geometry-kernel/tet/surface/surface_checks.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/surface/face_edit.hpp"

namespace tessark::surface {
namespace {

bool has_partner(const PeriodicEdge& e) { return e.mode != PeriodicMode::None; }

// The regions of the listed faces, checked in parallel against their kept
// tetrahedralisations; their counts replace the old ones.
struct SegmentCheckResult {
  // Both lists are joined in ascending region order and keep repeats: a segment missing from the
  // two regions of one face stands here twice.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> segments;
  std::vector<MissingEdge> edges;
  // Sums the stored counts of all regions, including those not checked this time. If an earlier
  // pass left 5 for region 3 and region 7 now misses 2, this is 7 while the two lists hold 2
  // entries.
  std::uint64_t total = 0;
};

// Gathers the regions on both sides of the pending and extra faces, runs the checks in parallel,
// then merges their results serially. Merging by sorted region number keeps the lists, the
// replayed log and the stored counts independent of thread timing.
SegmentCheckResult run_segment_checks(const SurfacePass& pass, const CheckInputs& in, CheckState& state) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> regions;
  const auto add_face_regions = [&](std::uint64_t f) {
    QUELLON_ASSERT(f < in.brep.faces.size(), "face id beyond the faces");
    const RegionPair pair = in.brep.faces[f].regions;
    // Region number 0 is never checked, so a face with 0 on one side contributes only its other
    // region.
    if (pair.front != 0) regions.push_back(pair.front);
    if (pair.back != 0) regions.push_back(pair.back);
  };
  for (std::uint64_t f : state.pending) add_face_regions(f);
  for (std::uint64_t f : state.rounds.extra) add_face_regions(f);
  std::sort(regions.begin(), regions.end());
  regions.erase(std::unique(regions.begin(), regions.end()), regions.end());

  // Kept tetrahedra are moved out of the shared map before the parallel loop, so no task touches
  // the map. A region without an entry starts from an empty seed, and the merge below stores the
  // new result back.
  std::vector<std::optional<CheckTets>> seeds(regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i)
    if (auto node = state.region_checks.extract(regions[i]); !node.empty()) seeds[i] = std::move(node.mapped());
  std::vector<std::optional<RegionCheck>> checks(regions.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, regions.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    // Each task moves from its own seed and writes its own result slot. This needs the region
    // numbers to be free of duplicates and both vectors to keep their size during the loop.
    for (std::size_t i = r.begin(); i != r.end(); ++i) checks[i] = in.check(pass, regions[i], std::move(seeds[i]));
  });
  quellon::cancel::check_loop();

  SegmentCheckResult out;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    RegionCheck& check = *checks[i];
    check.log.replay();
    state.rounds.missing_counts[regions[i]] = check.missing_segments.size() + check.missing_edges.size();
    out.segments.insert(out.segments.end(), check.missing_segments.begin(), check.missing_segments.end());
    out.edges.insert(out.edges.end(), check.missing_edges.begin(), check.missing_edges.end());
    state.region_checks.insert_or_assign(regions[i], std::move(check.kept));
  }
  for (const auto& [region, count] : state.rounds.missing_counts) out.total += count;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  log::timing("surface.segment_check", std::max(seconds, 0.0));
  return out;
}

// A new sample put into a boundary segment, to be patched into the curved faces of its
// edge in place.
struct BoundarySplit {
  // a and b are the pass's point ids at the two ends of the split segment; t is the new sample's
  // parameter on the edge, and point is the curve evaluated there.
  std::uint32_t edge = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  double t = 0.0;
  Vec3 point{};
};

// Tests in this order because each step guards the next: the index is in range, the slot is
// filled, the mesh has triangles. Callers rely on it before dereferencing the slot.
bool face_holds_mesh(const CheckState& state, std::uint64_t f) {
  return f < state.slots.size() && state.slots[f].has_value() && !state.slots[f]->triangles.empty();
}

std::string optional_count_text(const std::optional<EdgeTriangles>& et) {
  return et ? "Some(" + std::to_string(et->triangles.size()) + ")" : "None";
}

// One split round.
void split_round(const SurfacePass& pass, const CheckInputs& in, CheckState& state, const SegmentCheckResult& missing,
                 std::uint64_t total) {
  const std::size_t edge_count = pass.edge_samples.size();
  // Boundary segments to (edge, position), a later entry winning.
  absl::flat_hash_map<Segment, std::pair<std::uint32_t, std::size_t>> segment_positions;
  for (std::size_t e = 0; e < edge_count; ++e) {
    const auto& ids = pass.edge_samples[e];
    // An edge with n ids has n - 1 segments, and position j runs from ids[j] to ids[j + 1].
    // Writing j + 1 on the left keeps an empty list from wrapping the unsigned size.
    for (std::size_t j = 0; j + 1 < ids.size(); ++j)
      segment_positions.insert_or_assign(sorted_segment(ids[j], ids[j + 1]),
                                         std::pair{static_cast<std::uint32_t>(e), j});
  }
  // Split fractions, walked later in ascending (edge, position) order.
  std::map<std::pair<std::uint32_t, std::size_t>, double> split_at;
  if (!missing.segments.empty()) {
    const auto grid = PointGrid3<std::uint32_t>::from_points(pass.points);
    for (const auto& [a, b] : missing.segments) {
      // The key is sorted, so either direction of the segment matches. Segments that belong to no
      // edge are skipped, and one reported by two regions lands on the same (edge, position) key,
      // giving a single split.
      const auto it = segment_positions.find(sorted_segment(a, b));
      if (it == segment_positions.end()) continue;
      split_at.insert_or_assign(it->second, split_fraction(pass.points, grid, a, b));
    }
  }
  const bool any_partner = std::any_of(in.periodic.edges.begin(), in.periodic.edges.end(), has_partner);
  const bool any_copy =
      std::any_of(in.periodic.faces.begin(), in.periodic.faces.end(), [](const PeriodicFace& f) { return f.is_copy; });

  // New samples. Positions refer to the pass's samples, so reads go to a copy of
  // an edge's list taken before anything is appended to it.
  std::vector<std::uint32_t> touched;
  std::vector<BoundarySplit> records;
  absl::flat_hash_map<std::uint32_t, std::vector<double>> pass_samples;
  for (const auto& [key, u] : split_at) {
    const auto [e, j] = key;
    const std::optional<double> end = curve_length(in.curves, e);
    if (!end) continue;
    const auto [slot, fresh] = pass_samples.try_emplace(e);
    if (fresh) slot->second = state.samples[e];
    const std::vector<double>& s = slot->second;
    // The sample list holds interior parameters only, so 0 and the curve length stand in for the
    // ends. With s = {2, 5} and length 9, positions 0, 1, 2 cover 0..2, 2..5 and 5..9; u = 0.5 at
    // position 1 gives t = 3.5.
    const double t_lo = j == 0 ? 0.0 : s[j - 1];
    const double t_hi = j < s.size() ? s[j] : *end;
    // A segment no longer than twice the tolerance is left alone, since even a split in its middle
    // would leave pieces no longer than the tolerance.
    if (t_hi - t_lo <= 2 * in.t_tol) continue;
    const double t = t_lo + u * (t_hi - t_lo);
    std::uint32_t target = e;
    double target_t = t;
    // A related edge stores its new sample on its root, at the root's own parameter; the partner
    // copy further down carries it back to the related edges.
    if (e < in.periodic.edges.size() && has_partner(in.periodic.edges[e]))
      std::tie(target, target_t) = root_parameter(in.periodic.edges, in.curves, e, t);
    QUELLON_ASSERT(target < state.samples.size(), "edge id beyond the sample lists");
    // Appending leaves the list out of order until the normalisation below, which is why the edge
    // is noted in touched.
    state.samples[target].push_back(target_t);
    touched.push_back(target);
    // Without partners the sample was stored on e itself with exactly this t, so the bitwise
    // search after normalisation can find it again.
    if (!any_partner) {
      const auto& ids = pass.edge_samples[e];
      QUELLON_ASSERT(j + 1 < ids.size(), "segment position beyond its edge");
      records.push_back({e, ids[j], ids[j + 1], t, curve::polyline_point_at(*in.curves[e], t)});
    }
  }
  // Normalise; a new sample it dropped must not reach a face patched in place.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  normalize_samples(state.samples, in.curves, in.t_tol, touched);
  if (any_partner)
    periodic::copy_partner(in.periodic.edges, state.samples, in.curves,
                           [&](double end, std::vector<double>& s) { normalize_edge_samples(in.t_tol, s, end); });
  absl::flat_hash_set<std::uint64_t> failed;
  std::erase_if(records, [&](const BoundarySplit& r) {
    const auto& s = state.samples[r.edge];
    const bool kept = std::any_of(s.begin(), s.end(), [&](double x) {
      return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(r.t);
    });
    // A dropped sample marks the faces of its edge as failed. They then stay pending and are
    // meshed from the final sample lists, instead of receiving a point those lists no longer have.
    if (!kept)
      for (std::uint32_t f : in.edge_faces[r.edge]) failed.insert(f);
    return !kept;
  });
  // Related edges follow their root; their faces are meshed again.
  {
    absl::flat_hash_set<std::uint32_t> touched_set(touched.begin(), touched.end());
    // The set grows during the ascending walk, so a chain is followed when partners have smaller
    // numbers: if 5 follows 2 and 8 follows 5, touching 2 adds 5 and then 8.
    for (std::size_t e = 0; e < in.periodic.edges.size(); ++e) {
      const PeriodicEdge& rel = in.periodic.edges[e];
      if (has_partner(rel) && touched_set.contains(rel.partner)) touched_set.insert(static_cast<std::uint32_t>(e));
    }
    touched.assign(touched_set.begin(), touched_set.end());
    // The hash set's order may vary, so sorting restores a repeatable order.
    std::sort(touched.begin(), touched.end());
  }
  state.pending.clear();
  for (std::uint32_t e : touched) {
    QUELLON_ASSERT(e < in.edge_faces.size(), "edge id beyond the edge faces");
    for (std::uint32_t f : in.edge_faces[e]) state.pending.push_back(f);
  }
  sort_unique(state.pending);
  // Curved faces with a mesh are patched in place rather than meshed again.
  absl::flat_hash_set<std::uint64_t> patchable;
  // With copy faces present the set stays empty, and every pending face is meshed again.
  if (!any_copy)
    for (std::uint64_t f : state.pending) {
      if (!(f < state.slots.size() && state.slots[f].has_value())) continue;
      const SurfaceKind kind = in.brep.face_surface(f).kind();
      if (kind != SurfaceKind::Plane && kind != SurfaceKind::Discrete) patchable.insert(f);
    }
  // Points of copy faces are found on their originals.
  std::optional<PointGrid3<std::uint32_t>> copy_grid;
  // Matching is by distance relative to the model's extent: an extent of 50 gives a tolerance of
  // 5e-6 and grid cells 2e-5 wide.
  const double copy_tol = 1e-7 * in.extent;
  if (any_copy) {
    copy_grid.emplace(Vec3{0, 0, 0}, 4 * copy_tol);
    for (std::uint32_t id = 0; id < pass.points.size(); ++id) copy_grid->insert(pass.points[id], id);
  }
  const auto point_of_id = [&](std::uint32_t id) -> const Vec3& { return pass.points[id]; };
  // Missing face edges: flipped where the other diagonal is a tetrahedron edge, else
  // split at the surface point below their middle.
  std::vector<std::uint64_t> changed;
  const absl::flat_hash_set<std::uint64_t> pending_set(state.pending.begin(), state.pending.end());
  for (const MissingEdge& item : missing.edges) {
    std::uint32_t a = item.a, b = item.b;
    std::uint64_t face = item.face;
    QUELLON_ASSERT(face < in.brep.faces.size(), "face id beyond the faces");
    if (face < in.periodic.faces.size() && in.periodic.faces[face].is_copy && copy_grid) {
      const PeriodicFace& rec = in.periodic.faces[face];
      // Subtracting the offset moves the copy's point onto the source face. Both ends must match a
      // pass point there; from then on a, b and face name the source, so its mesh is the one
      // edited.
      const std::optional<std::uint32_t> qa =
          copy_grid->find_near(vec3::sub(pass_point(pass, a), rec.offset), copy_tol, point_of_id);
      const std::optional<std::uint32_t> qb =
          copy_grid->find_near(vec3::sub(pass_point(pass, b), rec.offset), copy_tol, point_of_id);
      if (!qa || !qb) continue;
      a = *qa, b = *qb, face = rec.source;
    }
    // A face about to be meshed again would lose any edit made here, so only patchable faces and
    // faces outside the pending set go on.
    if ((pending_set.contains(face) && !patchable.contains(face)) || !face_holds_mesh(state, face)) continue;
    FaceMesh& mesh = *state.slots[face];
    const Vec3 pa = pass_point(pass, a), pb = pass_point(pass, b);
    // Diagonals created by earlier flips are remembered by the positions of their ends. If one of
    // them goes missing later it is split, not flipped back, so two diagonals cannot alternate
    // from round to round.
    if (item.flippable && !state.rounds.flipped_edges.contains(position_pair(pa, pb))) {
      if (const auto et = edge_triangles(mesh, a, b))
        if (const auto cd = flip_edge(mesh, et->va, et->vb, pass.points)) {
          state.rounds.flipped_edges.insert(position_pair(vertex_position(mesh, cd->first, pass.points),
                                                          vertex_position(mesh, cd->second, pass.points)));
          changed.push_back(face);
          continue;
        }
    }
    const Vec3 m = vec3::scale(vec3::add(pa, pb), 0.5);
    const Vec3 foot = in.brep.face_surface(face).closest_point(m).point;
    const double h = in.field.size_at(foot);
    const Vec3 d = vec3::sub(pa, pb);
    // Compares squared lengths: with a wanted size h of 1, an edge of length 0.2 or less is not
    // split further.
    if (vec3::dot(d, d) <= (0.2 * h) * (0.2 * h)) continue;
    const VertexKey key{VertexKey::FacePoint{static_cast<std::uint32_t>(mesh.points.size())}};
    std::optional<Vec3> used;
    // The surface point is tried first; the middle of the straight edge is the fallback when that
    // split is refused. If both are refused, the face is not listed as changed on account of this
    // edge.
    if (split_edge(mesh, a, b, foot, pass.points, key, 2))
      used = foot;
    else if (split_edge(mesh, a, b, m, pass.points, key, 2))
      used = m;
    if (used) {
      state.extra_points[face].push_back(*used);
      changed.push_back(face);
    } else {
      log::record(log::Level::Debug, "surface.split",
                  "face " + std::to_string(face) + " (" + std::string(face_kind_name(in.brep, face)) + "): edge " +
                      std::to_string(a) + "-" + std::to_string(b) + " on " +
                      optional_count_text(edge_triangles(mesh, a, b)) + " triangles kept no split");
    }
  }
  // The new boundary samples patched into the curved faces of their edges.
  for (const BoundarySplit& r : records)
    for (std::uint32_t f : in.edge_faces[r.edge]) {
      // One failed patch sends the whole face back to meshing, so its remaining records are
      // skipped. Each segment has at most one record, so patching one does not divide the segment
      // another refers to.
      if (!patchable.contains(f) || failed.contains(f)) continue;
      if (!face_holds_mesh(state, f) ||
          !patch_boundary_split(*state.slots[f], r.a, r.b, r.point, pass.points,
                                VertexKey{VertexKey::EdgeSample{r.edge, r.t}}))
        failed.insert(f);
    }
  // Patched faces are checked again, not meshed again.
  for (std::uint64_t f : patchable)
    if (!failed.contains(f)) changed.push_back(f);
  // Patched faces leave the pending list and failed ones stay, so a face is either edited in place
  // or meshed again.
  std::erase_if(state.pending, [&](std::uint64_t f) { return patchable.contains(f) && !failed.contains(f); });
  sort_unique(state.pending);
  sort_unique(changed);
  // Their regions are checked again in the next pass.
  for (const auto* list : {&state.pending, &changed})
    for (std::uint64_t f : *list) {
      state.rounds.missing_counts.erase(in.brep.faces[f].regions.front);
      state.rounds.missing_counts.erase(in.brep.faces[f].regions.back);
    }
  // The round counted; the faces changed in place are checked again next pass.
  ++state.rounds.round;
  state.rounds.previous_total = total;
  state.rounds.extra = std::move(changed);
}

}  // namespace

// Returns true when a split round ran and another pass is needed, false when checking is finished.
// Broken faces are reported before any region is checked, and without a following volume the
// region checks are skipped altogether.
quellon::Result<bool, SurfaceError> check_pass(const SurfacePass& pass, const CheckInputs& in, CheckState& state) {
  // Broken faces among those meshed or changed since the last check.
  std::vector<std::uint64_t> roots;
  for (const auto* list : {&state.pending, &state.rounds.extra})
    for (std::uint64_t f : *list) {
      QUELLON_ASSERT(f < in.groups.size(), "face id beyond the groups");
      roots.push_back(in.groups[f]);
    }
  sort_unique(roots);
  if (std::optional<SurfaceError> broken = broken_face(pass, roots, in)) return quellon::fail(std::move(*broken));
  if (!in.volume_follows) return false;
  // The regions of those faces against their tetrahedralisations.
  const SegmentCheckResult missing = run_segment_checks(pass, in, state);
  // Where most is missing.
  std::vector<Near> spots = missing_spots(missing.edges, pass, in);
  log::record(log::Level::Debug, "surface.round",
              std::to_string(state.rounds.round) + ": " + std::to_string(state.pending.size()) + " faces, " +
                  std::to_string(missing.segments.size()) + " segments, " + std::to_string(missing.edges.size()) +
                  " edges inside missing; most on " + debug_text(spots));
  // Go on, stop, or give up.
  std::uint64_t points = 0;
  for (const auto& list : state.samples) points += list.size();
  for (const auto& list : state.extra_points) points += list.size();
  const bool nothing_missing = missing.segments.empty() && missing.edges.empty();
  // Too many points is a failure only while something is still missing; a pass that misses nothing
  // is left to the normal decision.
  const bool run_away = splits_run_away(state.rounds, points) && !nothing_missing;
  switch (run_away ? RoundDecision::Fail : decide_round(state.rounds, missing.total, nothing_missing)) {
    case RoundDecision::Fail:
      return quellon::fail(SurfaceError{SurfaceError::RegionsMissEdges{missing.total, std::move(spots)}});
    case RoundDecision::Done:
      log::metric("surface.split_rounds", static_cast<double>(state.rounds.round));
      log::metric("surface.segments_missing", static_cast<double>(missing.total));
      return false;
    case RoundDecision::Split:
      break;
  }
  // E.
  split_round(pass, in, state, missing, missing.total);
  // By now pending names the faces to mesh again and rounds.extra those edited in place; the next
  // call checks both.
  return true;
}

}  // namespace tessark::surface
