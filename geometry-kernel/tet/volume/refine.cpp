/*
 * Refines one region's tetrahedra by inserting points, first at circumcentres of those too large
 * for the size field, then beside slivers that touch the boundary. The region gets compact local
 * vertex numbers, is glued into a mesh with flagged boundary faces, refined in place and mapped
 * back to global corners. A candidate point is normally located by a walk and then inserted by
 * replacing a cavity; either step may refuse it, leaving the tetrahedra as they were. Insertions
 * share the mesh's scratch lists and visit counter, so they must run one after another.
 */
#include "geometry-kernel/tet/volume/refine.hpp"

#include <algorithm>
#include <cmath>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/volume/ratio_queue.hpp"

namespace tessark {
namespace {

// Sorted corners are a key without orientation, so a face matches from either side and in any
// corner order. {7, 5, 2} becomes {5, 7, 2}, {5, 2, 7}, then {2, 5, 7}.
SortedTriple sorted_triple(SortedTriple t) {
  if (t[0] > t[1]) std::swap(t[0], t[1]);
  if (t[1] > t[2]) std::swap(t[1], t[2]);
  if (t[0] > t[1]) std::swap(t[0], t[1]);
  return t;
}

Vec3 centroid(const RefineMesh& mesh, const TetCorners& c) {
  Vec3 s{0.0, 0.0, 0.0};
  for (std::uint32_t v : c) s = vec3::add(s, mesh.points[v]);
  return vec3::scale(s, 0.25);
}

std::optional<Vec3> circumcentre(const RefineMesh& mesh, const TetCorners& c) {
  return quality::tet_circumcenter(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]);
}

double min_dihedral(const RefineMesh& mesh, const TetCorners& c) {
  return quality::tet_min_dihedral_deg(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]);
}

double distance(const Vec3& a, const Vec3& b) { return vec3::norm(vec3::sub(a, b)); }

// The minimum of two sizes where a NaN yields the other value.
double min_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

std::uint32_t local_of(const absl::flat_hash_map<std::uint32_t, std::uint32_t>& map, std::uint32_t global) {
  const auto it = map.find(global);
  QUELLON_ASSERT(it != map.end(), "no entry found for key");
  return it->second;
}

// (circumradius / size > 0.9, that ratio) of a tetrahedron with the given circumcentre.
std::pair<bool, double> size_ratio(const RefineMesh& mesh, const TetCorners& c, const Vec3& centre,
                                   const RefineSize& size) {
  // A circumcentre is equally far from all four corners, so one distance is the radius. A radius
  // of 0.95 at size 1 counts as too big; a ratio of exactly 0.9 does not.
  const double radius = distance(centre, mesh.points[c[0]]);
  // fmax: a NaN size gives the floor.
  const double ratio = radius / std::fmax(refine::local_size(size, centre), 1e-300);
  return {ratio > refine::TOO_BIG_RATIO, ratio};
}

// The sum of the unit normals of the slot's boundary faces, each turned toward the
// opposite corner, i.e. into the region.
Vec3 inward_normal(const RefineMesh& mesh, std::uint32_t slot) {
  const TetCorners& c = mesh.store.corners[slot];
  Vec3 sum{0.0, 0.0, 0.0};
  for (unsigned f = 0; f < 4; ++f) {
    if (!mesh.is_boundary_face(slot, f)) continue;
    const auto [a, b, cc] = tets::face_corners(c, f);
    const Vec3 &A = mesh.points[a], &P = mesh.points[c[f]];
    // The direction of the cross product depends on the corner order, so its dot product with the
    // way to the opposite corner decides whether to add or subtract. A face of zero area
    // contributes a zero vector, the floor keeping the division finite.
    const Vec3 m = vec3::cross(vec3::sub(mesh.points[b], A), vec3::sub(mesh.points[cc], A));
    const Vec3 u = vec3::scale(m, 1.0 / std::max(vec3::norm(m), 1e-300));
    sum = vec3::dot(m, vec3::sub(P, A)) > 0 ? vec3::add(sum, u) : vec3::sub(sum, u);
  }
  return sum;
}

double shortest_edge(const RefineMesh& mesh, const TetCorners& c) {
  const auto l2 = quality::squared_edge_lengths(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]],
                                                mesh.points[c[3]]);
  return std::sqrt(*std::min_element(l2.begin(), l2.end()));
}

// Pushes a sliver's centroid off its boundary faces into the region; the centroid
// itself as the last resort. True when a point went in.
bool treat_sliver(RefineMesh& mesh, std::uint32_t s, const RefineSize& size) {
  const TetCorners c = mesh.store.corners[s];
  const Vec3 g = centroid(mesh, c);
  const Vec3 sum = inward_normal(mesh, s);
  const double h = refine::local_size(size, g);
  const double q = min_dihedral(mesh, c);
  const double len = vec3::norm(sum);
  // The sum vanishes when the slot has no boundary face or the normals cancel, and then there is
  // no direction to push in. The negated test also stops a NaN length.
  if (!(len > 1e-12)) return false;
  const Vec3 d = vec3::scale(sum, 1.0 / len);
  // New tetrahedra must beat twice the sliver's own smallest angle: a 2 degree sliver asks for
  // more than 4 degrees, or more than SLIVER_DEG where that is less.
  const double bound = std::min(2.0 * q, refine::SLIVER_DEG);
  for (const double a : {0.5, 0.3, 0.8}) {
    const Vec3 x = vec3::add(g, vec3::scale(d, a * h));
    const auto [found, at] = refine::walk(mesh, s, x);
    if (found && refine::insert(mesh, at, x, 0.2 * h, bound)) return true;
  }
  // The centroid lies in s itself, so no walk is needed, and its distance limit follows the
  // sliver's own edges instead of the local size.
  return refine::insert(mesh, s, g, 0.2 * shortest_edge(mesh, c), bound).has_value();
}

}  // namespace

// Bit f stands for face f: flags of binary 1010 mark faces 1 and 3. A slot beyond the array counts
// as unflagged, which also covers a mesh that keeps no flags.
bool RefineMesh::is_boundary_face(std::uint32_t slot, unsigned f) const {
  return slot < boundary_flags.size() && (boundary_flags[slot] >> f & 1u) != 0;
}

namespace refine {

double local_size(const RefineSize& size, const Vec3& x) {
  return min_ignoring_nan(size.field->leaf_size_at(x), size.cap);
}

std::pair<bool, double> too_big(const RefineMesh& mesh, std::uint32_t slot, const RefineSize& size) {
  const TetCorners& c = mesh.store.corners_at(slot);
  const std::optional<Vec3> centre = circumcentre(mesh, c);
  if (!centre) return {false, 0.0};
  return size_ratio(mesh, c, *centre, size);
}

// Follows the straight line from the start's centroid to the target, leaving each tetrahedron by a
// face the line crosses, and returns true with the slot where no face qualifies. It returns false
// when the exit is a hull or boundary face, or once WALK_LIMIT tetrahedra have been examined.
std::pair<bool, std::uint32_t> walk(const RefineMesh& mesh, std::uint32_t start, const Vec3& target) {
  const Vec3 origin = centroid(mesh, mesh.store.corners_at(start));
  std::uint32_t t = start, previous = NONE, visited = 1;
  for (;;) {
    const TetCorners& c = mesh.store.corners[t];
    const auto& nb = mesh.store.neighbours[t];
    int crossed = -1;
    for (unsigned f = 0; f < 4 && crossed < 0; ++f) {
      if (nb[f] != NONE && nb[f] / 4 == previous) continue;
      const auto [a, b, cc] = tets::face_corners(c, f);
      const Vec3 &A = mesh.points[a], &B = mesh.points[b], &C = mesh.points[cc];
      // Only a face with the target strictly beyond it can be an exit; a target on the face needs
      // no further step.
      if (!(predicates::orient3d(A, B, C, target) < 0)) continue;
      const int s1 = predicates::orient3d_sign(origin, target, A, B);
      const int s2 = predicates::orient3d_sign(origin, target, B, C);
      const int s3 = predicates::orient3d_sign(origin, target, C, A);
      // The line passes through the triangle when its orientations against the three edges agree
      // in sign; a zero admits a line through an edge or corner. Three zeros decide nothing, so
      // such a face is passed over.
      const bool same_side = (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
      if (same_side && (s1 | s2 | s3) != 0) crossed = static_cast<int>(f);
    }
    if (crossed < 0) return {true, t};
    if (nb[crossed] == NONE || mesh.is_boundary_face(t, static_cast<unsigned>(crossed))) return {false, t};
    previous = t;
    t = nb[crossed] / 4;
    if (visited == WALK_LIMIT) return {false, t};
    ++visited;
  }
}

// Grows a cavity around p, checks all the faces bounding it, and only then joins them to p. Every
// refusal comes before the tetrahedra change, so undo just drops the point; stale stamps are
// harmless because the next call takes a new epoch. p must not refer into mesh.points, which may
// reallocate here. The returned span views mesh.created and holds only until the next insertion.
std::optional<std::span<const std::uint32_t>> insert(RefineMesh& mesh, std::uint32_t start, const Vec3& p,
                                                     double min_distance, double min_dihedral_deg) {
  const auto id = static_cast<std::uint32_t>(mesh.points.size());
  mesh.points.push_back(p);
  const std::uint32_t epoch = ++mesh.epoch;
  TetStore& store = mesh.store;
  auto too_close = [&](std::uint32_t v) { return distance(mesh.points[v], p) < min_distance; };
  auto undo = [&]() -> std::optional<std::span<const std::uint32_t>> {
    mesh.points.pop_back();
    return std::nullopt;
  };
  for (std::uint32_t v : store.corners_at(start))
    if (too_close(v)) return undo();

  // The start slot joins without a circumsphere test. The list doubles as the queue: slots
  // appended in the loop are visited later by the same loop, hence the index.
  mesh.cavity.assign(1, start);
  store.stamp[start] = epoch;
  for (std::size_t i = 0; i < mesh.cavity.size(); ++i) {
    const std::uint32_t t = mesh.cavity[i];
    for (unsigned f = 0; f < 4; ++f) {
      const FaceHandle nb = store.neighbours[t][f];
      // Growth stops at boundary faces, yet the cavity may still reach both sides of one by a way
      // around, which the second pass catches.
      if (nb == NONE || store.stamp[nb / 4] == epoch || mesh.is_boundary_face(t, f)) continue;
      const std::uint32_t u = nb / 4;
      const TetCorners& c = store.corners[u];
      if (!predicates::insphere(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]], p))
        continue;
      for (std::uint32_t v : c)
        if (too_close(v)) return undo();
      store.stamp[u] = epoch;
      mesh.cavity.push_back(u);
    }
  }

  mesh.cavity_boundary.clear();
  for (const std::uint32_t t : mesh.cavity) {
    for (unsigned f = 0; f < 4; ++f) {
      const FaceHandle nb = store.neighbours[t][f];
      if (nb != NONE && store.stamp[nb / 4] == epoch) {
        // A boundary triangle inside the cavity would be lost.
        if (mesh.is_boundary_face(t, f)) return undo();
        continue;
      }
      // p strictly on the inner side of every bounding face means the whole cavity is visible from
      // it, so no new tetrahedron is flat or inverted.
      const auto [a, b, c] = tets::face_corners(store.corners[t], f);
      const Vec3 &A = mesh.points[a], &B = mesh.points[b], &C = mesh.points[c];
      // Not "<= 0": a point with a NaN coordinate must not get in.
      if (!(predicates::orient3d(A, B, C, p) > 0)) return undo();
      if (too_close(a) || too_close(b) || too_close(c)) return undo();
      if (min_dihedral_deg > 0 && quality::tet_min_dihedral_deg(A, B, C, p) <= min_dihedral_deg) return undo();
      mesh.cavity_boundary.push_back({t, static_cast<std::uint8_t>(f)});
    }
  }
  mesh.created.clear();
  store.fill_cavity(mesh.cavity_boundary, id, mesh.created);
  // Each new tetrahedron's face 3 is the cavity face it was built on; its other faces
  // hold the new point, which no boundary triangle has.
  if (!mesh.boundary_flags.empty()) {
    mesh.boundary_flags.resize(store.slot_count(), 0);
    for (std::size_t i = 0; i < mesh.created.size(); ++i) {
      const CavityFace& cf = mesh.cavity_boundary[i];
      mesh.boundary_flags[mesh.created[i]] = static_cast<std::uint8_t>(mesh.is_boundary_face(cf.slot, cf.face) << 3);
    }
  }
  // Removed last, because the flag copy above still looks up the old slots.
  for (const std::uint32_t t : mesh.cavity) store.remove(t);
  return std::span<const std::uint32_t>(mesh.created);
}

bool is_sliver(const RefineMesh& mesh, std::uint32_t n, std::uint32_t slot) {
  if (!mesh.store.live.at(slot)) return false;
  const TetCorners& c = mesh.store.corners[slot];
  for (std::uint32_t v : c)
    if (v >= n) return false;
  return min_dihedral(mesh, c) < SLIVER_DEG;
}

std::optional<std::uint32_t> face_tag(const TetCorners& corners, const FaceTags& tags, unsigned f) {
  const auto it = tags.find(sorted_triple(tets::face_corners(corners, f)));
  if (it == tags.end()) return std::nullopt;
  return it->second;
}

// With n = 10, local corner 4 becomes used[4], while 12 is the third inserted point and becomes
// base + 2.
TetCorners global_corners(const TetCorners& local, std::uint32_t n, std::span<const std::uint32_t> used,
                          std::uint32_t base) {
  TetCorners out{};
  for (int k = 0; k < 4; ++k) {
    const std::uint32_t d = local[k];
    if (d < n) {
      QUELLON_ASSERT(d < used.size(), "index out of range: local corner");
      out[k] = used[d];
    } else {
      out[k] = base + (d - n);
    }
  }
  return out;
}

RefineMesh build_mesh(std::vector<Vec3> points, std::span<const TetCorners> tets,
                      std::span<const Triangle> boundary) {
  RefineMesh mesh;
  mesh.points = std::move(points);
  TetStore& store = mesh.store;
  // The handles t * 4 + f below rely on slot numbers equal to the positions in tets, the store
  // being empty before this loop.
  for (const TetCorners& t : tets) store.add(t);
  // Faces met twice are glued; faces met once are the region's hull.
  absl::flat_hash_map<SortedTriple, FaceHandle> open;
  open.reserve(2 * tets.size() + 4);
  for (std::uint32_t t = 0; t < tets.size(); ++t)
    for (unsigned f = 0; f < 4; ++f) {
      const FaceHandle h = t * 4 + f;
      const auto [it, inserted] = open.try_emplace(sorted_triple(tets::face_corners(store.corners[t], f)), h);
      if (inserted) continue;
      store.link(h, it->second);
      open.erase(it);
    }
  mesh.boundary_faces.reserve(boundary.size());
  for (const Triangle& tri : boundary) mesh.boundary_faces.insert(sorted_triple(tri));
  mesh.boundary_flags.assign(store.slot_count(), 0);
  // Each tetrahedron's faces are tested, so a boundary triangle between two of them is flagged on
  // both sides and blocks a walk or cavity from either.
  if (!mesh.boundary_faces.empty())
    for (std::uint32_t t = 0; t < store.slot_count(); ++t)
      for (unsigned f = 0; f < 4; ++f)
        if (mesh.boundary_faces.contains(sorted_triple(tets::face_corners(store.corners[t], f))))
          mesh.boundary_flags[t] |= static_cast<std::uint8_t>(1u << f);
  return mesh;
}

RefinedRegion refine_region(std::span<const Vec3> points, std::span<const TetCorners> tets,
                            std::span<const Triangle> triangles, std::span<const std::uint32_t> tags,
                            const RefineSize& size, std::uint64_t budget) {
  RefinedRegion out;
  if (tets.empty()) return out;

  // Compact local numbering: local point i is the i-th smallest global corner.
  std::vector<std::uint32_t> used;
  used.reserve(tets.size() * 4);
  for (const TetCorners& t : tets) used.insert(used.end(), t.begin(), t.end());
  // After sorting and dropping duplicates, the position in used is the local number: corners 12,
  // 5, 12, 9 give 5, 9, 12, so 12 becomes local 2.
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  const auto n = static_cast<std::uint32_t>(used.size());
  absl::flat_hash_map<std::uint32_t, std::uint32_t> local;
  local.reserve(n);
  std::vector<Vec3> local_points;
  local_points.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    local.emplace(used[i], i);
    QUELLON_ASSERT(used[i] < points.size(), "index out of range: tetrahedron corner");
    local_points.push_back(points[used[i]]);
  }

  auto local_triple = [&](const Triangle& tri) {
    return sorted_triple({local_of(local, tri[0]), local_of(local, tri[1]), local_of(local, tri[2])});
  };
  std::vector<TetCorners> local_tets;
  local_tets.reserve(tets.size());
  for (const TetCorners& t : tets) local_tets.push_back({local.at(t[0]), local.at(t[1]), local.at(t[2]), local.at(t[3])});
  std::vector<Triangle> boundary;
  boundary.reserve(triangles.size());
  for (const Triangle& tri : triangles) boundary.push_back(local_triple(tri));
  RefineMesh mesh = build_mesh(std::move(local_points), local_tets, boundary);
  TetStore& store = mesh.store;
  const auto count = static_cast<std::uint32_t>(tets.size());
  FaceTags face_tags;
  // Triangles beyond the tag list stay boundary but go untagged; a triangle listed twice keeps its
  // last tag.
  const std::size_t tagged = std::min(triangles.size(), tags.size());
  face_tags.reserve(tagged);
  for (std::size_t k = 0; k < tagged; ++k) face_tags[local_triple(triangles[k])] = tags[k];

  std::uint64_t inserted = 0;
  // Refinement to the size field, largest circumradius ratio first.
  RatioQueue queue;
  // The circumcentre of every slot's present tetrahedron: every tetrahedron of this
  // phase passes here when it is made, so a popped live slot finds its own.
  std::vector<std::optional<Vec3>> centres(count);
  auto push_if_too_big = [&](std::uint32_t slot) {
    const TetCorners& c = store.corners[slot];
    std::optional<Vec3>& centre = centres[slot];
    centre = circumcentre(mesh, c);
    if (!centre) return;
    const auto [big, ratio] = size_ratio(mesh, c, *centre, size);
    if (big) queue.push(ratio, slot);
  };
  for (std::uint32_t t = 0; t < count; ++t) push_if_too_big(t);
  while (!queue.empty()) {
    quellon::cancel::check();
    const std::uint32_t slot = queue.pop();
    if (inserted >= budget) break;
    // Entries are not withdrawn when an insertion removes their tetrahedron, so dead slots turn up
    // here.
    if (!store.live[slot]) continue;
    const std::optional<Vec3> centre = centres[slot];
    if (!centre) continue;
    const auto [found, at] = walk(mesh, slot, *centre);
    if (!found) continue;
    // The queued tetrahedron's own corners lie beyond this distance, as its ratio exceeded
    // TOO_BIG_RATIO; a refusal for closeness comes from other vertices. A refused tetrahedron is
    // not queued again.
    const auto created = insert(mesh, at, *centre, TOO_BIG_RATIO * local_size(size, *centre), 0.0);
    if (!created) continue;
    centres.resize(store.slot_count());
    for (const std::uint32_t s : *created) push_if_too_big(s);
    ++inserted;
  }

  // Slivers of input points only; the list is fixed before any of them is treated.
  std::vector<std::uint32_t> slivers;
  for (std::uint32_t t = 0; t < store.slot_count(); ++t)
    if (is_sliver(mesh, n, t)) slivers.push_back(t);
  for (const std::uint32_t s : slivers) {
    // Both phases draw on one budget, so refinement that uses it up leaves the slivers untreated.
    if (inserted >= budget) break;
    if (!store.live[s]) continue;
    // A sliver against boundary faces toward two different regions stays.
    std::array<std::uint32_t, 4> found{};
    std::size_t count_tags = 0;
    for (unsigned f = 0; f < 4; ++f)
      if (const auto tag = face_tag(store.corners[s], face_tags, f)) found[count_tags++] = *tag;
    const auto tags_end = found.begin() + count_tags;
    // A conflict takes at least two tags, and the count test also keeps the range from the second
    // entry valid.
    if (count_tags >= 2 && std::any_of(found.begin() + 1, tags_end, [&](std::uint32_t t) { return t != found[0]; }))
      continue;
    if (treat_sliver(mesh, s, size)) ++inserted;
  }

  // Insertions append and a refused one removes its own point, so the points from n on are the new
  // ones in insertion order, matching the numbering from NEW_POINT_BASE in the corners below.
  out.new_points.assign(mesh.points.begin() + n, mesh.points.end());
  for (std::uint32_t t = 0; t < store.slot_count(); ++t)
    if (store.live[t]) out.tets.push_back(global_corners(store.corners[t], n, used, NEW_POINT_BASE));
  return out;
}

}  // namespace refine
}  // namespace tessark
