/*
 * Chooses a repair for one bad tetrahedron and carries repairs out on the shared finish state. A
 * flip is preferred; failing that, a cap with two surface faces is marked, and applying that mark
 * first tries to hand the cap to the region across the surface, then to move one of its corners.
 * Tetrahedra, tags, qualities and the surface lookup map are rewritten together because later
 * planning reads them all. The stamps set here decide whether plan_move looks at a point again.
 */
#include "geometry-kernel/tet/finish/plan.hpp"

#include <algorithm>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/finish/flip.hpp"
#include "geometry-kernel/tet/finish/relocate.hpp"

namespace tessark::improve {
namespace {

// The faces of a tetrahedron as the cap removal walks them: face i is opposite corner i.
constexpr std::array<std::array<std::uint8_t, 3>, 4> OPPOSITE_FACES{{{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}}};

// Gives a triangle one key whatever its winding or first corner: {7, 2, 5} and {5, 2, 7} both
// become {2, 5, 7}. Lookups in triangle_map depend on this.
SortedTriple sorted(const std::array<std::uint32_t, 3>& t) {
  SortedTriple s = t;
  std::sort(s.begin(), s.end());
  return s;
}

SortedTriple face_key(const TetCorners& c, unsigned i) {
  const auto& f = OPPOSITE_FACES[i];
  return sorted({c[f[0]], c[f[1]], c[f[2]]});
}

const TetCorners& corners_of(const FinishState& state, std::uint32_t t) {
  QUELLON_ASSERT(t < state.tet_alive.size() && t < state.mesh->tets.size(), "improve: slot out of range");
  return state.mesh->tets[t];
}

void apply_flip(FinishState& state, const ImprovePlan::Flip& flip) {
  BlockMesh& mesh = *state.mesh;
  QUELLON_ASSERT(!flip.removed_tets.empty(), "improve::apply_plan: flip without removed slots");
  // Every created tetrahedron gets the region of the first removed one, so a flip must stay within
  // one region.
  const std::uint32_t region = mesh.tet_tags.at(flip.removed_tets[0]);
  for (std::uint32_t s : flip.removed_tets) kill_tet(state, s);
  for (const CreatedTet& created : flip.created_tets) {
    std::uint32_t s;
    if (!state.free_tets.empty()) {
      s = state.free_tets.back();
      state.free_tets.pop_back();
      mesh.tets[s] = created.corners;
      mesh.tet_tags[s] = region;
      state.tet_alive[s] = 1;
      state.tet_quality[s] = created.quality;
    } else {
      s = std::uint32_t(mesh.tets.size());
      mesh.tets.push_back(created.corners);
      mesh.tet_tags.push_back(region);
      state.tet_alive.push_back(1);
      state.tet_quality.push_back(created.quality);
    }
    for (std::uint32_t c : created.corners) {
      QUELLON_ASSERT(c < state.point_tets.size(), "improve::apply_plan: corner out of range");
      state.point_tets[c].push_back(s);
      touch(state, c);
    }
  }
  ++state.flip_counts[static_cast<std::size_t>(flip.kind)];
}

void apply_move(FinishState& state, const ImprovePlan::Move& move) {
  QUELLON_ASSERT(move.point < state.mesh->points.size(), "improve::apply_plan: point out of range");
  state.mesh->points[move.point] = move.position;
  touch(state, move.point);
  // The planned qualities are written as they are, so they hold only while the surrounding corners
  // are where planning saw them. Every corner of an affected tetrahedron gets a change stamp newer
  // than its failure stamp, which lets plan_move try it again.
  for (const auto& [s, q] : move.tets) {
    state.tet_quality.at(s) = q;
    for (std::uint32_t c : corners_of(state, s)) {
      state.batch_mark.at(c) = state.batch_number;
      state.change_stamp.at(c) = ++state.change_counter;
    }
  }
  ++state.move_count;
}

// Keeps flag and map in step. The map entry is erased by corner key, not by index, so two alive
// records must not share the same three corners.
void set_triangle(FinishState& state, std::uint32_t index, bool alive) {
  state.triangle_alive[index] = alive ? 1 : 0;
  const SortedTriple key = sorted(state.mesh->boundary_triangles[index].corners);
  if (alive) state.triangle_map[key] = index;
  else state.triangle_map.erase(key);
}

void append_triangle(FinishState& state, const BoundaryTriangle& record) {
  const std::uint32_t index = std::uint32_t(state.mesh->boundary_triangles.size());
  state.mesh->boundary_triangles.push_back(record);
  state.triangle_alive.push_back(0);
  set_triangle(state, index, true);
  for (std::uint32_t c : record.corners) state.point_triangles.at(c).push_back(index);
}

// The new surface triangle (apex, o1, o2), turned to face the same way as the old surface.
std::array<std::uint32_t, 3> cap_triangle(const BlockMesh& mesh, std::uint32_t apex, std::uint32_t other,
                                          std::uint32_t o1, std::uint32_t o2, bool d_positive) {
  // The cap passes from one side of the surface to the other. If F1's normal pointed into it, it
  // must end up behind the new triangle, so `other` has to be below; if it lay behind F1, `other`
  // has to be in front. Otherwise swapping o1 and o2 reverses the normal.
  const Vec3 m = triangle_normal(mesh, apex, o1, o2);
  const bool other_below = vec3::dot(vec3::sub(point_at(mesh, other), point_at(mesh, apex)), m) < 0;
  return d_positive == other_below ? std::array{apex, o1, o2} : std::array{apex, o2, o1};
}

}  // namespace

ImprovePlan plan_for_tet(const FinishState& state, double threshold, std::uint32_t t) {
  corners_of(state, t);
  // The negated comparison also skips a NaN quality.
  if (!state.tet_alive[t] || !(state.tet_quality[t] < threshold)) return {ImprovePlan::Skip{}};
  ImprovePlan plan = plan_flip(state, t);
  if (std::holds_alternative<ImprovePlan::Flip>(plan.value)) return plan;
  if (has_two_boundary_faces(state, t)) return {ImprovePlan::BoundaryCap{}};
  return {ImprovePlan::NoPlan{}};
}

bool apply_plan(FinishState& state, std::uint32_t subject, const ImprovePlan& plan) {
  if (const auto* flip = std::get_if<ImprovePlan::Flip>(&plan.value)) {
    apply_flip(state, *flip);
    return true;
  }
  if (const auto* move = std::get_if<ImprovePlan::Move>(&plan.value)) {
    apply_move(state, *move);
    return true;
  }
  if (std::holds_alternative<ImprovePlan::BoundaryCap>(plan.value)) {
    // The plan carries no data, so the cap is tested again on the present state. A failed removal
    // leaves the tetrahedra as they were, and the first corner that yields a move is then taken
    // without comparing the rest.
    if (has_two_boundary_faces(state, subject) && remove_boundary_cap(state, subject)) return true;
    const TetCorners corners = corners_of(state, subject);
    for (std::uint32_t c : corners) {
      const ImprovePlan corner_plan = plan_move(state, c);
      if (const auto* move = std::get_if<ImprovePlan::Move>(&corner_plan.value)) {
        apply_move(state, *move);
        return true;
      }
    }
    return false;
  }
  if (std::holds_alternative<ImprovePlan::NoPlan>(plan.value)) {
    const TetCorners corners = corners_of(state, subject);
    // One new stamp serves all four corners: with the counter at 41 each gets 42, and plan_move
    // turns a corner down until a change stamps it 43 or higher.
    ++state.change_counter;
    for (std::uint32_t c : corners) state.failure_stamp.at(c) = state.change_counter;
  }
  return false;
}

bool flip_then_apply(FinishState& state, std::uint32_t t) {
  const ImprovePlan plan = plan_flip(state, t);
  if (!std::holds_alternative<ImprovePlan::Flip>(plan.value)) return false;
  return apply_plan(state, t, plan);
}

bool has_two_boundary_faces(const FinishState& state, std::uint32_t t) {
  if (!state.snap) return false;
  const TetCorners& c = corners_of(state, t);
  int count = 0;
  for (unsigned i = 0; i < 4; ++i) count += state.triangle_map.contains(face_key(c, i)) ? 1 : 0;
  return count == 2;
}

// Exchanges the surface edge p q for o1 o2, using the cap's other two faces. Every refusal up to
// step 9 comes before the first write, so only a failed flip in step 11 needs undoing.
bool remove_boundary_cap(FinishState& state, std::uint32_t t) {
  BlockMesh& mesh = *state.mesh;
  const TetCorners c = corners_of(state, t);
  const std::uint32_t r = mesh.tet_tags.at(t);

  // Step 1: exactly two boundary faces, F1 and F2, with their opposite corners.
  std::array<std::uint32_t, 2> index{}, opposite{};
  int found = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const auto it = state.triangle_map.find(face_key(c, i));
    if (it == state.triangle_map.end()) continue;
    if (found == 2) return false;
    index[found] = it->second;
    // With corners {10, 11, 12, 13} and boundary faces 0 and 2, the opposite corners are 10 and
    // 12, which leaves p = 11 and q = 13 as the shared edge.
    opposite[found] = c[i];
    ++found;
  }
  if (found != 2) return false;
  const BoundaryTriangle f1 = mesh.boundary_triangles[index[0]];
  const BoundaryTriangle f2 = mesh.boundary_triangles[index[1]];
  const auto [o1, o2] = opposite;

  // Step 2: one real model face (not "several" or "none"), r on one side of each, the
  // same region o on the other.
  const std::uint32_t s = f1.face;
  if (f2.face != s || s >= FACE_SEVERAL) return false;
  const auto other_side = [r](const BoundaryTriangle& f) -> std::optional<std::uint32_t> {
    // The two tests agree when r is on both sides or on neither, and then there is no single other
    // side. With r = 3 and sides 3 and 5 they differ, and the answer is 5.
    if ((f.side0 == r) == (f.side1 == r)) return std::nullopt;
    return f.side0 == r ? f.side1 : f.side0;
  };
  const auto other1 = other_side(f1), other2 = other_side(f2);
  if (!other1 || !other2 || *other1 != *other2) return false;
  const std::uint32_t o = *other1;
  // Step 3.
  if (std::binary_search(state.fixed_faces.begin(), state.fixed_faces.end(), s)) return false;
  // Step 4: the shared edge p q of F1 and F2 must not be a feature edge.
  std::uint32_t p = 0, q = 0;
  {
    int k = 0;
    for (std::uint32_t v : c)
      if (v != o1 && v != o2) (k++ == 0 ? p : q) = v;
  }
  if (state.edge_set.contains(SortedPair{std::min(p, q), std::max(p, q)})) return false;
  // Step 5: the new surface edge o1 o2 must not exist yet.
  for (std::uint32_t i : state.point_triangles.at(o1)) {
    if (!state.triangle_alive[i]) continue;
    const auto& tc = mesh.boundary_triangles[i].corners;
    // An alive triangle already on o1 o2 would share that edge with both new ones, giving it at
    // least three.
    if (std::find(tc.begin(), tc.end(), o2) != tc.end()) return false;
  }
  // Steps 6 to 8: the two new triangles face the way the old surface does.
  const Vec3 nf = triangle_normal(mesh, f1.corners[0], f1.corners[1], f1.corners[2]);
  const bool d_positive = vec3::dot(vec3::sub(point_at(mesh, o1), point_at(mesh, p)), nf) > 0;
  const auto a = cap_triangle(mesh, p, q, o1, o2, d_positive);
  // Written as a negation so that a flat new triangle, whose product is zero, and a NaN are
  // refused too.
  if (!(vec3::dot(nf, triangle_normal(mesh, a[0], a[1], a[2])) > 0)) return false;
  const auto b = cap_triangle(mesh, q, p, o1, o2, d_positive);
  if (!(vec3::dot(nf, triangle_normal(mesh, b[0], b[1], b[2])) > 0)) return false;
  // Step 9: the new triangles must not stray from the face much further than the old.
  if (state.snap) {
    const auto deviation = [&](const std::array<std::uint32_t, 3>& tri) {
      return triangle_deviation(state, tri, s, mesh.points[tri[0]], mesh.points[tri[1]], mesh.points[tri[2]]);
    };
    for (const auto& [fresh, old] : {std::pair{a, f1.corners}, std::pair{b, f2.corners}}) {
      const double dev = deviation(fresh);
      // A deviation of 0.15 passes if the old triangle had 0.2 and is refused if it had 0.12; at
      // 0.08 the old one is not even measured.
      if (dev > CAP_MAX_DEVIATION && dev > deviation(old)) return false;
    }
  }

  // Step 10: perform.
  if (o == 0) kill_tet(state, t);
  else mesh.tet_tags[t] = o;
  set_triangle(state, index[0], false);
  set_triangle(state, index[1], false);
  // Both records take F1's sides because both were turned to match F1's normal; F2 may list the
  // same two regions in the opposite order.
  append_triangle(state, {f1.side0, f1.side1, a, s});
  append_triangle(state, {f1.side0, f1.side1, b, s});
  // Step 11: a cap moved into a neighbouring region must be flipped away there.
  if (o == 0 || flip_then_apply(state, t)) {
    for (std::uint32_t v : c) touch(state, v);
    return true;
  }
  // Step 12: undo; the two new records stay behind as dead triangles.
  mesh.tet_tags[t] = r;
  // A failed flip_then_apply has applied nothing, so the two records appended above are still the
  // last ones. They are switched off before the old pair returns.
  const std::uint32_t last = std::uint32_t(mesh.boundary_triangles.size());
  set_triangle(state, last - 2, false);
  set_triangle(state, last - 1, false);
  set_triangle(state, index[0], true);
  set_triangle(state, index[1], true);
  return false;
}

}  // namespace tessark::improve
