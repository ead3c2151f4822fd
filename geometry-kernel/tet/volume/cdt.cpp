/*
 * Fills a region by renumbering its vertices from 0, taking their Delaunay tetrahedra, marking
 * those that cut through the boundary, and then closing open faces from a stack until none is
 * left. The steps share one CdtFront: the marking fills `removed`, the cavity grouping reads it,
 * and the loop relies on both. An open face tries its Delaunay apex, then a searched apex, a new
 * point and finally a refill. A front that gets stuck or exceeds its limits is replaced by a star
 * of tetrahedra around one point, if such a point is found.
 */
#include "geometry-kernel/tet/volume/cdt.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/tet/volume/cdt_apex.hpp"
#include "geometry-kernel/tet/volume/cdt_front.hpp"
#include "geometry-kernel/tet/volume/cdt_refill.hpp"
#include "geometry-kernel/tet/volume/cdt_star.hpp"
#include "geometry-kernel/tet/volume/delaunay.hpp"

namespace tessark::cdt {

namespace {

// The region's vertices in the check's order when the check's points are exactly their
// points, each matched once by coordinate bits; none otherwise. Two region vertices at
// one position would map two check points to one number, so such a check is dropped.
std::optional<std::vector<std::uint32_t>> check_numbering(std::span<const Vec3> points,
                                                          const std::vector<std::uint32_t>& used,
                                                          const CheckTets& check) {
  // Equal counts, together with the once-only matching below, make the numbering one-to-one.
  if (check.points.size() != used.size()) return std::nullopt;
  CoordMap by_coords;
  by_coords.reserve(used.size());
  // Of two vertices at one position the later overwrites the earlier, so a second check point
  // there finds its number already taken and the check is refused.
  for (std::uint32_t g : used) by_coords[coord_bits(points[g])] = g;
  std::vector<std::uint32_t> numbering;
  numbering.reserve(used.size());
  absl::flat_hash_set<std::uint32_t> taken;
  for (const Vec3& p : check.points) {
    const auto it = by_coords.find(coord_bits(p));
    if (it == by_coords.end() || !taken.insert(it->second).second) return std::nullopt;
    numbering.push_back(it->second);
  }
  return numbering;
}

// Marks the exported tetrahedra that cross a boundary triangle which is not one of
// their faces: from the tetrahedra at its corners through conflicting neighbours.
void mark_removed(CdtFront& front, const ExportedTets& ex, std::span<const Triple> local_triangles) {
  // A face of the export has a tetrahedron on at least one of its sides.
  auto is_face = [&](const Triple& t) {
    return front.delaunay_apex(t).has_value() || front.delaunay_apex({t[0], t[2], t[1]}).has_value();
  };
  front.removed.assign(ex.corners.size(), 0);
  // Holds the last triangle that visited a tetrahedron, so nothing needs clearing between
  // triangles.
  std::vector<std::uint32_t> stamp(ex.corners.size(), NONE);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t t = 0; t < local_triangles.size(); ++t) {
    const Triple& tri = local_triangles[t];
    if (is_face(tri)) continue;
    stack.clear();
    // The tetrahedra around vertex v occupy the range from first_at[v] up to first_at[v + 1] in
    // tets_at.
    for (std::uint32_t v : tri)
      stack.insert(stack.end(), front.tets_at.begin() + front.first_at[v], front.tets_at.begin() + front.first_at[v + 1]);
    while (!stack.empty()) {
      const std::uint32_t k = stack.back();
      stack.pop_back();
      // The stamp, not `removed`, stops repeat visits: a tetrahedron removed for an earlier
      // triangle must still pass the search on to its neighbours for this one.
      if (stamp[k] == t) continue;
      stamp[k] = t;
      // Tetrahedra without a conflict are not expanded, which keeps the search close to the
      // triangle.
      if (!tet_conflicts(front.points, ex.corners[k], tri)) continue;
      front.removed[k] = 1;
      for (std::uint32_t nb : ex.neighbours[k])
        if (nb != NONE) stack.push_back(nb);
    }
  }
}

// Groups the removed tetrahedra into cavities (connected through removed neighbours)
// and lists each cavity's vertices.
void group_cavities(CdtFront& front, const ExportedTets& ex) {
  std::vector<std::uint32_t> cavity_of(ex.corners.size(), NONE);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t s = 0; s < ex.corners.size(); ++s) {
    if (!front.removed[s] || cavity_of[s] != NONE) continue;
    // The index this cavity gets when its vertex list is appended below.
    const auto k = static_cast<std::uint32_t>(front.cavity_vertices.size());
    std::vector<std::uint32_t> vertices;
    cavity_of[s] = k;
    stack.assign(1, s);
    while (!stack.empty()) {
      const std::uint32_t t = stack.back();
      stack.pop_back();
      vertices.insert(vertices.end(), ex.corners[t].begin(), ex.corners[t].end());
      for (std::uint32_t nb : ex.neighbours[t])
        if (nb != NONE && front.removed[nb] && cavity_of[nb] == NONE) {
          // Assigned when pushed, not when popped, so a tetrahedron enters the stack once.
          cavity_of[nb] = k;
          stack.push_back(nb);
        }
    }
    // Neighbouring tetrahedra share corners, so repeats are dropped; unique needs them adjacent,
    // hence the sort.
    std::sort(vertices.begin(), vertices.end());
    vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
    front.cavity_vertices.push_back(std::move(vertices));
  }
  // The reverse lookup, from a vertex to its cavities. A vertex can belong to several cavities, or
  // to none.
  front.vertex_cavities.assign(front.n, {});
  for (std::uint32_t k = 0; k < front.cavity_vertices.size(); ++k)
    for (std::uint32_t v : front.cavity_vertices[k]) front.vertex_cavities[v].push_back(k);
}

// Turns the front's local corner numbers back into global ones for the caller.
CdtStuck stuck(const CdtFront& front, const Triple& face) {
  return {to_global(face, front.n, front.used), front.points[face[0]]};
}

}  // namespace

RegionCdt tetrahedralize(std::span<const Vec3> points, std::span<const Triple> triangles,
                         std::optional<CheckTets> check) {
  RegionCdt result;
  CdtFront front;

  // Region vertices and the Delaunay tetrahedralisation of them.
  std::vector<std::uint32_t> used;
  used.reserve(triangles.size() * 3);
  for (const Triple& t : triangles) used.insert(used.end(), t.begin(), t.end());
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  // Must run before the coordinates are read through these numbers, in check_numbering or below.
  for (std::uint32_t g : used) QUELLON_ASSERT(g < points.size(), "index out of range: triangle corner");
  QUELLON_ASSERT(used.size() < NEW_POINT_BASE, "index out of range: too many region vertices");
  const auto n = static_cast<std::uint32_t>(used.size());
  std::optional<RegionTets> delaunay;
  if (check) {
    if (std::optional<std::vector<std::uint32_t>> numbering = check_numbering(points, used, *check)) {
      // Adopting the check's order makes local number i its point i, so its tetrahedra can be used
      // without renumbering.
      used = std::move(*numbering);
      delaunay = std::move(check->delaunay);
    }
    check.reset();
  }
  // Local number i stands for global vertex used[i], and front.points follows that order. New
  // points come after the first n.
  front.points.reserve(n);
  for (std::uint32_t g : used) front.points.push_back(points[g]);
  result.log.debug("volume.cdt", std::to_string(n) + " points, " +
                                     (delaunay ? "the check's tetrahedralization" : "tetrahedralized afresh"));
  if (!delaunay) delaunay = RegionTets::build(front.points);
  // `used` is moved from here on; the lookup below reads front.used.
  front.used = std::move(used);
  front.n = n;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> local_of;
  local_of.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) local_of[front.used[i]] = i;

  const ExportedTets ex = delaunay->export_tets();
  delaunay.reset();
  std::vector<Triple> local_triangles;
  local_triangles.reserve(triangles.size());
  for (const Triple& t : triangles) {
    Triple l;
    for (int k = 0; k < 3; ++k) {
      const auto it = local_of.find(t[k]);
      QUELLON_ASSERT(it != local_of.end(), "no entry found for key");
      l[k] = it->second;
    }
    local_triangles.push_back(l);
  }

  // The order matters: mark_removed reads the front's vertex-to-tetrahedra lists and apex lookup,
  // and group_cavities reads the marks it leaves.
  front.set_delaunay(ex.corners);
  mark_removed(front, ex, local_triangles);
  group_cavities(front, ex);

  front.set_grid();
  front.tree = PointTree::build(front.points);
  // Limits the work counted in `examined`; 100 vertices allow 475136. The 64-bit factor keeps the
  // product from overflowing.
  front.budget = 4096 * std::uint64_t{n} + 65536;
  for (const Triple& t : local_triangles) {
    front.inputs.insert(tets::rotated_key(t));
    front.open_face(t);
  }

  const std::uint64_t tet_limit = 64 * std::uint64_t{n} + 64;
  std::vector<std::string> stuck_records;
  while (!front.stack.empty()) {
    quellon::cancel::check();
    const Triple face = front.stack.back();
    front.stack.pop_back();
    // Tested before each face, so a front that keeps adding tetrahedra or searching without
    // finishing ends as stuck. For 100 vertices the limit is 6464 tetrahedra.
    if (front.tets.size() > tet_limit || front.examined > front.budget) {
      result.outcome = stuck(front, face);
      break;
    }
    // The stack can still hold faces that have been closed meanwhile; open_faces decides what is
    // really open.
    if (!front.open_faces.contains(tets::rotated_key(face))) continue;
    if (const std::optional<DelaunayApex> d = front.delaunay_apex(face)) {
      const auto [p, tet] = *d;
      // A kept tetrahedron goes in untested unless a tetrahedron built on a searched
      // apex or a new point may reach into it (its box meets theirs, or one holds one
      // of its sides); the kept ones never overlap each other.
      const bool untested = !front.removed[tet] && front.sides_unfilled(face, p) && !front.near_searched(face, p);
      // A removed tetrahedron is not ruled out: it fails the shortcut, but may still be used if
      // tet_is_free accepts it.
      if (untested || front.tet_is_free(face, p)) {
        front.close_face(face, p);
        continue;
      }
    }
    // Counts faces the Delaunay apex did not close, including those that end with a new point or a
    // refill.
    ++front.searched;
    if (const std::optional<std::uint32_t> apex = search_apex(front, face)) {
      // Recorded so that the near_searched test above makes later Delaunay tetrahedra close to
      // this one go through tet_is_free.
      front.mark_searched(face, *apex);
      front.close_face(face, *apex);
      continue;
    }
    const std::optional<std::uint32_t> steiner = steiner_point(front, face, stuck_records);
    // Logged whether or not a point was found, then cleared so the next face starts with an empty
    // list.
    for (std::string& r : stuck_records) result.log.debug("volume.cdt", std::move(r));
    stuck_records.clear();
    if (steiner) {
      front.mark_searched(face, *steiner);
      front.close_face(face, *steiner);
      continue;
    }
    // A successful refill lets the loop go on with whatever the stack then holds; a failed one
    // ends it.
    if (!refill_around(front, face)) {
      result.outcome = stuck(front, face);
      break;
    }
  }
  // The outcome starts as an empty CdtTets, so a CdtStuck here means that the loop broke off
  // early.
  if (const CdtStuck* at = std::get_if<CdtStuck>(&result.outcome)) {
    const std::optional<Vec3> centre = star_centre(points, triangles);
    // Without a centre the caller receives the stuck face as the outcome.
    if (!centre) return result;
    // Every tetrahedron the front built is dropped: the star alone fills the region.
    result.log.debug("volume.cdt", "front stuck at the open face " + bracketed(at->face) + " at " +
                                       bracketed(at->at) + ", filled from one new point at " + bracketed(*centre));
    std::vector<TetCorners> star;
    star.reserve(triangles.size());
    // Works on the input triangles, so the corners are already global. The apex number stands for
    // new point 0, the single entry stored below.
    for (const Triple& t : triangles) star.push_back({t[0], t[1], t[2], NEW_POINT_BASE});
    result.log.metric("volume.cdt_searched", static_cast<double>(front.searched));
    // Overwrites the variant `at` points into, so `at` must not be read after this.
    result.outcome = CdtTets{std::move(star), {*centre}};
    return result;
  }
  result.log.metric("volume.cdt_searched", static_cast<double>(front.searched));
  // The first n points are the region's own vertices; those after them were added by the front.
  result.outcome = CdtTets{std::move(front.tets), std::vector<Vec3>(front.points.begin() + n, front.points.end())};
  return result;
}

}  // namespace tessark::cdt
