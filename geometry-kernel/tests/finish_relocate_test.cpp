// Point relocation and boundary smoothing on a point inside an octahedron of neighbours
// (the centre is the best place) and on a boundary point inside a triangle fan.
#include <gtest/gtest.h>

#include <cmath>

#include "geometry-kernel/tests/finish_support.hpp"
#include "geometry-kernel/tet/finish/relocate.hpp"
#include "geometry-kernel/tet/quality.hpp"

namespace tessark {
namespace {

using finish_test::FakeSnap;
using finish_test::make_mesh;

// The result points into `plan` and is null when the plan holds another alternative. A caller that
// reads through it must keep the plan in a named variable; a temporary is only good for a null
// test within the same expression.
const ImprovePlan::Move* as_move(const ImprovePlan& plan) { return std::get_if<ImprovePlan::Move>(&plan.value); }

// Point 0 at `v`, points 1..6 the octahedron (+x, -x, +y, -y, +z, -z) pinned, eight
// tetrahedra around point 0.
BlockMesh octahedron_star(const Vec3& v) {
  std::vector<TetCorners> tets;
  // One end of each axis per tetrahedron gives 2 * 2 * 2 = 8, one per octant, so every tetrahedron
  // has point 0 as a corner.
  for (std::uint32_t x : {1u, 2u})
    for (std::uint32_t y : {3u, 4u})
      for (std::uint32_t z : {5u, 6u}) tets.push_back({0, x, y, z});
  BlockMesh mesh = make_mesh({v, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}, tets);
  for (std::uint32_t p = 1; p < 7; ++p) mesh.point_classes[p] = {0, 0};
  return mesh;
}

// Works on a copy, so trial positions never disturb the caller's mesh. It takes the minimum over
// all tetrahedra of the mesh, which in the star is the same as those around point 0.
double worst_around(const BlockMesh& mesh, std::uint32_t v, const Vec3& at) {
  BlockMesh moved = mesh;
  moved.points[v] = at;
  double worst = INFINITY;
  for (const TetCorners& t : moved.tets) worst = std::fmin(worst, finish::tet_quality(moved.points, t));
  return worst;
}

// Counts geometric work between construction and a call of geometry(). Build it after index_mesh,
// since the constructor zeroes both counters. The predicate counter is a global switch that the
// destructor turns off again, so two of these must not overlap.
struct Counters {
  explicit Counters(FakeSnap& snap) : snap(snap) {
    predicates::call_count::enable(true);
    predicates::call_count::reset();
    snap.count_calls = true;
    snap.calls = 0;
  }
  ~Counters() { predicates::call_count::enable(false); }
  // Sums exact orientation tests and snap calls only; evaluating a tetrahedron's quality does not
  // show up here.
  std::uint64_t geometry() const { return predicates::call_count::orient3d() + snap.calls; }
  FakeSnap& snap;
};

// Each refusal is isolated in turn on one state, and the last step lifts both to show that the
// same point does have a move and that the counters do register work.
TEST(FinishRelocate, RefusedWithoutGeometry) {
  FakeSnap snap;
  BlockMesh mesh = octahedron_star({0.2, 0.1, 0});
  FinishState state = finish::index_mesh(mesh, &snap, {});
  ASSERT_EQ(state.mobility[0], MOBILITY_FREE);
  const Counters count(snap);

  state.failure_stamp[0] = 5;
  state.change_stamp[0] = 5;  // nothing changed since planning last failed
  EXPECT_TRUE(std::holds_alternative<ImprovePlan::NoPlan>(improve::plan_move(state, 0).value));
  EXPECT_EQ(count.geometry(), 0u);
  // The change stamp rises to 6, above the failure stamp 5, so the stamps no longer refuse the
  // point and only its fixed mobility can.
  state.mobility[0] = MOBILITY_FIXED;
  state.change_stamp[0] = 6;
  EXPECT_TRUE(std::holds_alternative<ImprovePlan::NoPlan>(improve::plan_move(state, 0).value));
  EXPECT_EQ(count.geometry(), 0u);
  state.mobility[0] = MOBILITY_FREE;
  EXPECT_TRUE(as_move(improve::plan_move(state, 0)));
  EXPECT_GT(count.geometry(), 0u);
}

TEST(FinishRelocate, AtMost512AliveTetrahedra) {
  BlockMesh mesh = octahedron_star({0.2, 0.1, 0});
  // Copies of one tetrahedron are enough, because only the number around point 0 matters here. The
  // tags are resized along with them to stay parallel to the slots.
  mesh.tets.assign(513, mesh.tets[0]);
  mesh.tet_tags.assign(513, 0);
  FinishState state = finish::index_mesh(mesh, nullptr, {});
  // Point 0 is free and the state has no snap, so all counted work comes from orientation tests;
  // this snap only satisfies the constructor of Counters.
  FakeSnap unused;
  const Counters count(unused);
  improve::plan_move(state, 0);
  EXPECT_EQ(count.geometry(), 0u);
  // Killing one slot leaves 512 alive of 513 listed, so the limit is inclusive and counts living
  // tetrahedra, not the slots of the mesh.
  improve::kill_tet(state, 7);
  improve::plan_move(state, 0);
  EXPECT_GT(count.geometry(), 0u);
}

TEST(FinishRelocate, FreePointSearch) {
  // At the centre nothing is gained; off the centre along direction 1 of the
  // icosahedron, by 0.184 h, the step 0.3 h already gains and ends the search although
  // the step 0.15 h would gain more.
  BlockMesh centre = octahedron_star({0, 0, 0});
  const FinishState at_centre = finish::index_mesh(centre, nullptr, {});
  EXPECT_TRUE(std::holds_alternative<ImprovePlan::NoPlan>(improve::plan_move(at_centre, 0).value));

  const Vec3 d = improve::ICOSAHEDRON[1];
  // The centre is 0.16 away along d and h is about 0.87. The step 0.3 h = 0.26 overshoots it by
  // 0.10, while 0.15 h = 0.13 would stop only 0.03 short, hence the better quality at the untried
  // step.
  const Vec3 v = vec3::scale(d, -0.16);
  BlockMesh mesh = octahedron_star(v);
  const FinishState state = finish::index_mesh(mesh, nullptr, {});
  // h is the distance from point 0 to its nearest neighbour, the length that scales the search
  // steps.
  double h = INFINITY;
  for (std::uint32_t p = 1; p < 7; ++p) h = std::fmin(h, vec3::norm(vec3::sub(mesh.points[p], v)));
  const ImprovePlan plan = improve::plan_move(state, 0);
  const auto* move = as_move(plan);
  ASSERT_TRUE(move);
  EXPECT_NEAR(vec3::norm(vec3::sub(move->position, v)), 0.3 * h, 1e-12);
  const double q0 = worst_around(mesh, 0, v);
  const double q_move = worst_around(mesh, 0, move->position);
  EXPECT_GT(q_move, q0 + 0.001);
  EXPECT_GT(worst_around(mesh, 0, vec3::add(v, vec3::scale(d, 0.15 * h))), q_move);
  ASSERT_EQ(move->tets.size(), 8u);
  // Each entry pairs a tetrahedron slot with its quality after the move, compared bit for bit with
  // a fresh evaluation. The entries are ordered by the quality before the move, worst first, with
  // ties allowed.
  for (std::size_t k = 0; k < move->tets.size(); ++k) {
    BlockMesh moved = mesh;
    moved.points[0] = move->position;
    EXPECT_EQ(move->tets[k].second, finish::tet_quality(moved.points, moved.tets[move->tets[k].first]));
    if (k > 0) { EXPECT_LE(state.tet_quality[move->tets[k - 1].first], state.tet_quality[move->tets[k].first]); }
  }
}

TEST(FinishRelocate, CurvePoint) {
  // Point 0 on the x axis (curve 0) between its curve neighbours 1 and 2.
  struct Case {
    const char* name;
    bool edges, foot_fails;
    bool moves;
  };
  for (const Case& c : {Case{"moves along its curve", true, false, true},
                        Case{"no curve neighbours, no direction", false, false, false},
                        Case{"final projection fails", true, true, false}}) {
    SCOPED_TRACE(c.name);
    BlockMesh mesh = octahedron_star({0.3, 0, 0});
    mesh.point_classes[0] = {1, 0};
    // Both edges carry curve id 0, the curve of point 0. They supply its curve neighbours, from
    // which the search direction is taken; without them the point still counts as a curve point
    // but has nowhere to go.
    if (c.edges) mesh.boundary_edges = {{{0, 1}, 0}, {{0, 2}, 0}};
    FakeSnap snap;
    snap.lines[0] = {{0, 0, 0}, {1, 0, 0}};
    snap.curve_foot_fails = c.foot_fails;
    const FinishState state = finish::index_mesh(mesh, &snap, {});
    ASSERT_EQ(state.mobility[0], MOBILITY_CURVE);
    const ImprovePlan plan = improve::plan_move(state, 0);
    const auto* move = as_move(plan);
    ASSERT_EQ(move != nullptr, c.moves);
    if (!move) continue;
    // The axis passes through the centre, so a projected position has y and z exactly zero and an
    // improvement can only show as a smaller |x|.
    EXPECT_EQ(move->position[1], 0.0);
    EXPECT_EQ(move->position[2], 0.0);
    EXPECT_LT(std::abs(move->position[0]), 0.3);
  }
}

TEST(FinishRelocate, FacePointKeepsItsTrianglesNearTheFace) {
  // Point 0 on the plane z = 0 (face 0). A boundary triangle (0, 7, 8) with its other
  // corners above the plane deviates by 0.34 of its longest edge, more as 0 moves
  // toward the centre: the move is refused.
  for (const bool with_triangle : {false, true}) {
    SCOPED_TRACE(with_triangle);
    BlockMesh mesh = octahedron_star({0.3, 0, 0});
    // Points 7 and 8 are added in both runs and belong to no tetrahedron, so they leave the star's
    // quality alone and the triangle is the only difference between the runs.
    mesh.points.push_back({-0.2, 0.1, 0.3});
    mesh.points.push_back({-0.2, -0.1, 0.3});
    mesh.point_classes.push_back({0, 0});
    mesh.point_classes.push_back({0, 0});
    mesh.point_classes[0] = {2, 0};
    // The centroid is 0.2 above the plane and the longest edge is sqrt(0.35) = 0.59, which gives
    // 0.34. With point 0 at the centre the edge shrinks to sqrt(0.14) = 0.37 and the deviation
    // grows to 0.53.
    if (with_triangle) mesh.boundary_triangles = {{0, 1, {0, 7, 8}, 0}};
    FakeSnap snap;
    snap.planes[0] = {{0, 0, 0}, {0, 0, 1}};
    const FinishState state = finish::index_mesh(mesh, &snap, {});
    ASSERT_EQ(state.mobility[0], MOBILITY_FACE);
    const ImprovePlan plan = improve::plan_move(state, 0);
    const auto* move = as_move(plan);
    ASSERT_EQ(move != nullptr, !with_triangle);
    if (move) { EXPECT_EQ(move->position[2], 0.0); }
  }
}

// Point 0 on face 0 (z = 0) inside the fan of triangles (0, 1, 2), (0, 2, 3), (0, 3, 1),
// with tetrahedra up to apex 4.
BlockMesh fan() {
  BlockMesh mesh = make_mesh({{0.3, 0.1, 0}, {1, 0, 0}, {-0.5, 0.866, 0}, {-0.5, -0.866, 0}, {0, 0, 1}},
                             {{0, 1, 2, 4}, {0, 2, 3, 4}, {0, 3, 1, 4}});
  for (std::uint32_t p = 1; p < 5; ++p) mesh.point_classes[p] = {0, 0};
  mesh.point_classes[0] = {2, 0};
  // Each triple is the base of one tetrahedron with its last two corners swapped, so the triangle
  // normals point down, away from apex 4.
  for (const std::array<std::uint32_t, 3>& t : {std::array<std::uint32_t, 3>{0, 2, 1}, {0, 3, 2}, {0, 1, 3}})
    mesh.boundary_triangles.push_back({0, 1, t, 0});
  return mesh;
}

TEST(FinishRelocate, PlanSmooth) {
  struct Case {
    const char* name;
    bool kill_triangle, unprojectable, fixed;
    bool smooths;
  };
  for (const Case& c : {Case{"three triangles", false, false, false, true},
                        Case{"two alive triangles", true, false, false, false},
                        Case{"first candidate unprojectable", false, true, false, false},
                        Case{"on a fixed face", false, false, true, false}}) {
    SCOPED_TRACE(c.name);
    BlockMesh mesh = fan();
    FakeSnap snap;
    snap.count_calls = true;
    snap.planes[0] = {{0, 0, 0}, {0, 0, 1}};
    // The key is a pair of kind and id: kind 2 is a face, here face 0.
    if (c.unprojectable) snap.unprojectable.insert({2, 0});
    std::vector<std::uint32_t> fixed_faces;
    if (c.fixed) fixed_faces.push_back(0);
    FinishState state = finish::index_mesh(mesh, &snap, fixed_faces);
    // Cleared after indexing, so the slot is still listed around point 0 and the planner has to
    // skip it by its alive flag.
    if (c.kill_triangle) state.triangle_alive[1] = 0;
    // Indexing may call the snap too; resetting here makes the count below that of plan_smooth
    // alone.
    snap.calls = 0;
    const std::optional<Vec3> y = improve::plan_smooth(state, 0, BAD_TET_DEG);
    ASSERT_EQ(y.has_value(), c.smooths);
    if (c.unprojectable) { EXPECT_EQ(snap.calls, 1u); }  // the smaller factors are not tried
    if (!y) continue;
    EXPECT_EQ((*y)[2], 0.0);
    const std::array<std::uint32_t, 3> a{0, 2, 1}, b{0, 3, 2}, d{0, 1, 3};
    const std::vector<std::array<std::uint32_t, 3>> triples{a, b, d};
    // Planning leaves the mesh untouched, so mesh.points[0] is still the old position here. The
    // smallest angle of the fan must grow by more than 0.001, not merely be no worse.
    EXPECT_GT(improve::min_face_angle(mesh.points, triples, 0, *y),
              improve::min_face_angle(mesh.points, triples, 0, mesh.points[0]) + 0.001);

    // Applying it moves the point, refreshes the cache and marks the point dirty again.
    const TetList tets = improve::collect_alive_inline(state, state.point_tets[0]);
    // The list is measured before applying because point 0 may already be in it; a repeat is
    // appended all the same. The 0u expected at its back is the point's index, not a count.
    const std::size_t dirty = state.dirty.size();
    improve::apply_smooth(state, 0, tets, *y);
    EXPECT_EQ(mesh.points[0], *y);
    EXPECT_EQ(state.dirty.size(), dirty + 1);
    EXPECT_EQ(state.dirty.back(), 0u);
    for (std::uint32_t s : tets) EXPECT_EQ(state.tet_quality[s], finish::tet_quality(mesh.points, mesh.tets[s]));
    // Smoothing is not counted as a move, so the statistics of moves stay those of plan_move's
    // plans.
    EXPECT_EQ(state.move_count, 0u);
  }
}

// Overwriting the mobility while the class stays on face 0 shows that the mobility picks the rule:
// fixed gives no position, free returns x unchanged, and face drops (0.1, 0.2, 0.5) to z = 0.
TEST(FinishRelocate, ProjectToConstraintByMobility) {
  BlockMesh mesh = fan();
  FakeSnap snap;
  snap.planes[0] = {{0, 0, 0}, {0, 0, 1}};
  FinishState state = finish::index_mesh(mesh, &snap, {});
  const Vec3 x{0.1, 0.2, 0.5};
  struct Case {
    std::uint8_t mobility;
    std::optional<Vec3> expected;
  };
  for (const Case& c : {Case{MOBILITY_FIXED, std::nullopt}, Case{MOBILITY_FREE, x},
                        Case{MOBILITY_FACE, Vec3{0.1, 0.2, 0}}}) {
    state.mobility[0] = c.mobility;
    EXPECT_EQ(improve::project_to_constraint(state, 0, x), c.expected);
  }
}

}  // namespace
}  // namespace tessark
