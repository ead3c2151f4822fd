/*
 * Compares the planner's output with answers worked out by slower, simpler means. check_plans
 * leaves the state alone: for each bad tetrahedron it plans a flip, compares it with the
 * brute-force search and hands it to check_flip, then plans a move for each corner and hands it to
 * check_move. check_greedy_rounds does change the state: it lets greedy_round apply plans and
 * inspects the whole mesh between rounds. Both need a state whose tables match its mesh, and they
 * report through EXPECT, so one mismatch does not stop the rest.
 */
#pragma once
// Checks of flip and move plans against independent truth: exact volumes in GMP
// rationals, outer faces of the replaced set, a brute-force flip search over all
// tetrahedra, and the mesh invariants after plans are applied.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <cstdio>
#include <string>

#include "geometry-kernel/tests/finish_support.hpp"

namespace tessark::finish_test {

inline bool positive(const BlockMesh& mesh, const TetCorners& c) {
  const auto& p = mesh.points;
  return predicates::orient3d_sign(p[c[0]], p[c[1]], p[c[2]], p[c[3]]) > 0;
}

// Six times the signed volume, exactly.
inline mpq_class exact_volume6(const BlockMesh& mesh, const TetCorners& c) {
  std::array<std::array<mpq_class, 3>, 3> m;
  // Each double converts to a rational exactly, but the conversion must come before the
  // subtraction, which would round in doubles. Coordinates must be finite. The corners (0,0,0),
  // (1,0,0), (0,1,0), (0,0,1) give 1, for a volume of 1/6.
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) m[r][k] = mpq_class(mesh.points[c[r + 1]][k]) - mpq_class(mesh.points[c[0]][k]);
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

inline std::string describe_point(const Vec3& p) {
  char text[96];
  // %a prints a double without loss, so the texts tell apart values that differ in the last bit,
  // and also -0.0 from 0.0.
  std::snprintf(text, sizeof text, " (%a %a %a)", p[0], p[1], p[2]);
  return text;
}

// The plan's kind and payload, doubles in hexadecimal: equal texts are equal plans.
inline std::string describe(const ImprovePlan& plan) {
  std::string s;
  if (const auto* f = std::get_if<ImprovePlan::Flip>(&plan.value)) {
    s = "flip " + std::to_string(int(f->kind));
    for (std::uint32_t r : f->removed_tets) s += " -" + std::to_string(r);
    for (const CreatedTet& c : f->created_tets) {
      for (std::uint32_t p : c.corners) s += " " + std::to_string(p);
      s += describe_point({c.quality, 0, 0});
    }
  } else if (const auto* m = std::get_if<ImprovePlan::Move>(&plan.value)) {
    s = "move " + std::to_string(m->point) + describe_point(m->position);
    for (const auto& [slot, q] : m->tets) s += " " + std::to_string(slot) + describe_point({q, 0, 0});
  } else {
    // Skip, NoPlan and BoundaryCap all read as none and cannot be told apart by their text.
    s = "none";
  }
  return s;
}

// The first acceptable 2-3 or 3-2 flip of t, neighbours and rings found by scanning
// every slot; none when only a 4-4 flip (or nothing) can be the answer.
inline std::optional<ImprovePlan> brute_force_flip(const FinishState& state, std::uint32_t t) {
  const BlockMesh& mesh = *state.mesh;
  const auto has = [](const TetCorners& c, std::uint32_t p) { return std::find(c.begin(), c.end(), p) != c.end(); };
  const auto on_boundary = [&](std::array<std::uint32_t, 3> f) {
    std::sort(f.begin(), f.end());
    for (std::uint32_t i = 0; i < mesh.boundary_triangles.size(); ++i) {
      auto k = mesh.boundary_triangles[i].corners;
      std::sort(k.begin(), k.end());
      if (state.triangle_alive[i] && k == f) return true;
    }
    return false;
  };
  const TetCorners c = mesh.tets[t];
  for (unsigned i = 0; i < 4; ++i) {
    // The corners other than i in cyclic order, as i ^ 2 equals (i + 2) % 4: for i = 1 they are 2,
    // 3 and 0.
    const std::array<std::uint32_t, 3> f{c[(i + 1) % 4], c[i ^ 2], c[(i + 3) % 4]};
    if (on_boundary(f)) continue;
    for (std::uint32_t n = 0; n < mesh.tets.size(); ++n) {
      const TetCorners& nc = mesh.tets[n];
      if (n == t || !state.tet_alive[n] || !has(nc, f[0]) || !has(nc, f[1]) || !has(nc, f[2])) continue;
      if (mesh.tet_tags[n] == mesh.tet_tags[t]) {
        // The index sum minus the face leaves the corner opposite it: {0, 2, 1, 4} on face 0 1 2
        // gives 7 - 3 = 4. This holds because the neighbour has all three face corners.
        const std::uint32_t e = nc[0] + nc[1] + nc[2] + nc[3] - f[0] - f[1] - f[2];
        // The new edge must pass through the shared face; otherwise the three tetrahedra would not
        // fill the same space as the two.
        if (improve::segment_crosses_triangle(mesh.points, c[i], e, f, 0)) {
          const std::array<TetCorners, 3> created{
              {{f[0], f[1], c[i], e}, {f[1], f[2], c[i], e}, {f[2], f[0], c[i], e}}};
          const std::array<std::uint32_t, 2> removed{t, n};
          // Acceptance is left to the planner's own evaluate_flip, so what is independent here is
          // the search. A NoPlan moves on to the next face.
          ImprovePlan plan = improve::evaluate_flip(state, removed, created, FlipKind::TwoThree);
          if (!std::holds_alternative<ImprovePlan::NoPlan>(plan.value)) return plan;
        }
      }
      // At most one other living tetrahedron shares a face, so the scan ends at the first match
      // even if it gave no flip.
      break;
    }
  }
  for (const auto& [i, j] : std::array<std::array<int, 2>, 6>{{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}}) {
    const std::uint32_t a = c[i], b = c[j];
    const auto joins = [&](const BoundaryEdge& e) {
      return (e.points[0] == a && e.points[1] == b) || (e.points[0] == b && e.points[1] == a);
    };
    const bool constrained = std::any_of(mesh.boundary_edges.begin(), mesh.boundary_edges.end(), joins);
    if (constrained) continue;
    std::vector<std::uint32_t> ring, w;
    for (std::uint32_t s = 0; s < mesh.tets.size(); ++s)
      if (state.tet_alive[s] && has(mesh.tets[s], a) && has(mesh.tets[s], b)) ring.push_back(s);
    if (ring.size() != 3 ||
        std::any_of(ring.begin(), ring.end(), [&](std::uint32_t s) { return mesh.tet_tags[s] != mesh.tet_tags[t]; }))
      continue;
    for (std::uint32_t s : ring)
      for (std::uint32_t p : mesh.tets[s])
        if (p != a && p != b && std::find(w.begin(), w.end(), p) == w.end()) w.push_back(p);
    // Three tetrahedra that close around the edge have three outer points; an open fan of three
    // has four and is rejected here. The faces through the edge would vanish, so none may be a
    // boundary triangle.
    if (w.size() != 3 || on_boundary({a, b, w[0]}) || on_boundary({a, b, w[1]}) || on_boundary({a, b, w[2]})) continue;
    if (!improve::segment_crosses_triangle(mesh.points, a, b, {w[0], w[1], w[2]}, 1)) continue;
    const std::array<TetCorners, 2> created{{{w[0], w[1], w[2], a}, {w[0], w[1], w[2], b}}};
    ImprovePlan plan = improve::evaluate_flip(state, ring, created, FlipKind::ThreeTwo);
    if (!std::holds_alternative<ImprovePlan::NoPlan>(plan.value)) return plan;
  }
  return std::nullopt;
}

inline void check_flip(const FinishState& state, std::uint32_t t, const ImprovePlan::Flip& flip) {
  const BlockMesh& mesh = *state.mesh;
  std::vector<TetCorners> removed, created;
  double worst_removed = INFINITY, worst_created = INFINITY;
  mpq_class volume_removed = 0, volume_created = 0;
  for (std::uint32_t s : flip.removed_tets) {
    EXPECT_TRUE(state.tet_alive[s]);
    EXPECT_EQ(mesh.tet_tags[s], mesh.tet_tags[t]);
    removed.push_back(mesh.tets[s]);
    worst_removed = std::fmin(worst_removed, state.tet_quality[s]);
    volume_removed += exact_volume6(mesh, mesh.tets[s]);
  }
  EXPECT_NE(std::find(flip.removed_tets.begin(), flip.removed_tets.end(), t), flip.removed_tets.end());
  for (const CreatedTet& c : flip.created_tets) {
    EXPECT_TRUE(positive(mesh, c.corners));
    created.push_back(c.corners);
    worst_created = std::fmin(worst_created, c.quality);
    volume_created += exact_volume6(mesh, c.corners);
  }
  EXPECT_GT(worst_created, worst_removed + improve::FLIP_GAIN_DEG);
  EXPECT_EQ(volume_removed, volume_created);
  // Equal volume alone could hide a different shape. With positive tetrahedra and the same outer
  // faces, it shows that the new set fills the space of the old one.
  EXPECT_EQ(outer_faces(removed), outer_faces(created));
}

// v's distance from its face plane or curve line (0 for a free point).
inline double off_entity(const FinishState& state, std::uint32_t v) {
  const std::uint8_t mobility = state.mobility[v];
  if (mobility != MOBILITY_FACE && mobility != MOBILITY_CURVE) return 0.0;
  const PointClass cls = state.mesh->point_classes[v];
  const Vec3& p = state.mesh->points[v];
  const auto foot = state.snap->project(cls.kind, cls.id, p);
  // A projection that fails becomes INFINITY, so a caller's upper bound fails rather than passing
  // unnoticed.
  return foot ? vec3::norm(vec3::sub(*foot, p)) : INFINITY;
}

inline void check_move(const FinishState& state, const ImprovePlan::Move& move) {
  BlockMesh moved = *state.mesh;
  const std::uint32_t v = move.point;
  moved.points[v] = move.position;
  double worst_before = INFINITY, worst_after = INFINITY;
  std::size_t alive = 0;
  for (std::uint32_t s : state.point_tets[v]) {
    if (!state.tet_alive[s]) continue;
    ++alive;
    EXPECT_TRUE(positive(moved, moved.tets[s]));
    // The value before is the stored quality; the one after is computed from the moved points, not
    // taken from the plan.
    worst_before = std::fmin(worst_before, state.tet_quality[s]);
    worst_after = std::fmin(worst_after, finish::tet_quality(moved.points, moved.tets[s]));
  }
  // The plan must have one entry for each living tetrahedron around v; point_tets may also hold
  // dead slots, hence the test above.
  EXPECT_EQ(move.tets.size(), alive);
  EXPECT_GT(worst_after, worst_before + 0.001);
  for (std::uint32_t i : state.point_triangles[v]) {
    if (!state.triangle_alive[i]) continue;
    const auto& c = moved.boundary_triangles[i].corners;
    // A positive dot product means the surface triangle has turned by less than 90 degrees, so the
    // move did not fold the surface over.
    EXPECT_GT(vec3::dot(improve::triangle_normal(*state.mesh, c[0], c[1], c[2]),
                        improve::triangle_normal(moved, c[0], c[1], c[2])),
              0.0);
  }
  // off_entity reads the point through state.mesh, so the copied state has to point at the moved
  // mesh to measure the new position.
  FinishState at_new = state;
  at_new.mesh = &moved;
  EXPECT_LE(off_entity(at_new, v), 1e-12);
}

struct CheckCounts {
  std::size_t bad = 0, flips = 0, moves = 0;
};

// Plans a flip for every bad tetrahedron and a move for each of its corners; checks each.
inline CheckCounts check_plans(const FinishState& state) {
  CheckCounts counts;
  for (std::uint32_t t = 0; t < state.mesh->tets.size(); ++t) {
    if (!state.tet_alive[t] || !(state.tet_quality[t] < BAD_TET_DEG)) continue;
    ++counts.bad;
    const ImprovePlan plan = improve::plan_flip(state, t);
    const auto* flip = std::get_if<ImprovePlan::Flip>(&plan.value);
    // The search covers 2-3 flips before 3-2 flips, so the planner must try them in the same order
    // and come to 4-4 flips last. If the search finds nothing, only no flip or a 4-4 flip is
    // accepted.
    if (const auto brute = brute_force_flip(state, t)) EXPECT_EQ(describe(plan), describe(*brute)) << "slot " << t;
    else EXPECT_TRUE(!flip || flip->kind == FlipKind::FourFour) << "slot " << t;
    if (flip) {
      ++counts.flips;
      check_flip(state, t, *flip);
    }
    for (std::uint32_t v : state.mesh->tets[t]) {
      const ImprovePlan move = improve::plan_move(state, v);
      if (const auto* m = std::get_if<ImprovePlan::Move>(&move.value)) {
        ++counts.moves;
        check_move(state, *m);
      }
    }
  }
  return counts;
}

// Runs greedy rounds; after each the invariants hold, the domain's exact volume and
// outer surface are unchanged, and the worst quality has not dropped.
inline void check_greedy_rounds(FinishState& state, int rounds) {
  const BlockMesh& mesh = *state.mesh;
  const auto alive_tets = [&] {
    std::vector<TetCorners> tets;
    for (std::uint32_t s = 0; s < mesh.tets.size(); ++s)
      if (state.tet_alive[s]) tets.push_back(mesh.tets[s]);
    return tets;
  };
  const auto total_volume = [&] {
    mpq_class v = 0;
    for (const TetCorners& t : alive_tets()) v += exact_volume6(mesh, t);
    return v;
  };
  const auto worst = [&] {
    double q = INFINITY;
    for (std::uint32_t s = 0; s < mesh.tets.size(); ++s)
      if (state.tet_alive[s]) q = std::fmin(q, state.tet_quality[s]);
    return q;
  };
  // Taken once before the first round, so small changes cannot add up unseen from round to round.
  const mpq_class volume = total_volume();
  const auto surface = outer_faces(alive_tets());
  double previous = worst();
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE(r);
    if (greedy_round(state) == 0) break;
    for (std::uint32_t s = 0; s < mesh.tets.size(); ++s) {
      if (!state.tet_alive[s]) continue;
      EXPECT_TRUE(positive(mesh, mesh.tets[s]));
      // Compared without tolerance: a stored quality must be exactly what a fresh computation
      // gives.
      EXPECT_EQ(state.tet_quality[s], finish::tet_quality(mesh.points, mesh.tets[s]));
      for (std::uint32_t c : mesh.tets[s])
        EXPECT_EQ(std::count(state.point_tets[c].begin(), state.point_tets[c].end(), s), 1);
    }
    for (std::uint32_t v = 0; v < mesh.points.size(); ++v) EXPECT_LE(off_entity(state, v), 1e-12);
    EXPECT_EQ(total_volume(), volume);
    EXPECT_EQ(outer_faces(alive_tets()), surface);
    // Measured against the round before, not the start, so a later round may not give back what an
    // earlier one gained.
    EXPECT_GE(worst(), previous);
    previous = worst();
  }
}

}  // namespace tessark::finish_test
