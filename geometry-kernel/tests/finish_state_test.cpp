// The finish stage's bookkeeping: index building, touch, kill, alive lists, projections
// through the snap and the deviation measure.
#include <gtest/gtest.h>

#include <cmath>

#include "geometry-kernel/tests/finish_support.hpp"
#include "geometry-kernel/tet/finish/state.hpp"

namespace tessark {
namespace {

using finish_test::FakeSnap;
using finish_test::make_mesh;

// Two tetrahedra sharing face (0, 1, 2); triangles on faces 5 and 7.
BlockMesh two_tets() {
  // The second tetrahedron lists the shared face in reverse, (0, 2, 1), because its apex lies on
  // the other side; both then have the same orientation. Only three of the six outer faces get a
  // triangle, and the face ids are labels that need not match the geometry.
  BlockMesh mesh = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}}, {{0, 1, 2, 3}, {0, 2, 1, 4}});
  mesh.boundary_triangles = {{0, 1, {0, 1, 3}, 5}, {0, 1, {1, 2, 3}, 5}, {0, 1, {0, 2, 4}, 7}};
  return mesh;
}

// Indexing writes the promoted classes back into the mesh, which is why the classes are read from
// `mesh` and not from the state. A point already on a curve keeps that class, even when its
// triangles lie on a single face, as those of point 1 do.
TEST(FinishState, IndexPromotesFacePointsAndSetsMobility) {
  BlockMesh mesh = two_tets();
  mesh.point_classes[1] = {1, 9};  // on curve 9
  mesh.boundary_edges = {{{1, 3}, 9}};
  FakeSnap snap;
  snap.planes[5] = {{0, 0, 0}, {0, -1, 0}};
  snap.lines[9] = {{0, 0, 0}, {1, 0, 0}};
  const FinishState state = finish::index_mesh(mesh, &snap, {});
  // Point 0 lies on faces 5 and 7 (stays kind 3, fixed), 3 only on 5 (now on it), 4 only on 7.
  struct Case {
    std::uint32_t point, kind, id;
    std::uint8_t mobility;
  };
  for (const Case& c : {Case{0, 3, 0, MOBILITY_FIXED}, Case{1, 1, 9, MOBILITY_CURVE}, Case{2, 3, 0, MOBILITY_FIXED},
                        Case{3, 2, 5, MOBILITY_FACE}, Case{4, 2, 7, MOBILITY_FACE}}) {
    SCOPED_TRACE(c.point);
    EXPECT_EQ(mesh.point_classes[c.point].kind, c.kind);
    // The id has no meaning for kind 3, so it is compared only for points on a curve or a face.
    if (c.kind != 3) { EXPECT_EQ(mesh.point_classes[c.point].id, c.id); }
    EXPECT_EQ(state.mobility[c.point], c.mobility);
  }
  EXPECT_EQ(state.point_tets[0].size(), 2u);
  EXPECT_EQ(state.point_triangles[1].size(), 2u);
  // The keys are sorted corner indices, so a lookup must sort its corners first.
  EXPECT_TRUE(state.triangle_map.contains(SortedTriple{1, 2, 3}));
  EXPECT_TRUE(state.edge_set.contains(SortedPair{1, 3}));
  ASSERT_TRUE(state.curve_neighbours.contains(1));
  // Point 3 counts as a neighbour of 1 through their shared edge although it is not on the curve
  // itself; the relation is not symmetric.
  EXPECT_EQ(state.curve_neighbours.at(1).size(), 1u);
  EXPECT_FALSE(state.curve_neighbours.contains(3));  // 3 is not on curve 9
  EXPECT_DOUBLE_EQ(state.tet_quality[0], finish::tet_quality(mesh.points, mesh.tets[0]));

  // A fixed face pins its points; without a snap nothing moves on faces or curves.
  BlockMesh again = two_tets();
  again.point_classes[1] = {1, 9};
  // Point 4 touches only face 7, so fixing that face alone is enough to pin it.
  EXPECT_EQ(finish::index_mesh(again, &snap, {7}).mobility[4], MOBILITY_FIXED);
  const FinishState no_snap = finish::index_mesh(again, nullptr, {});
  EXPECT_EQ(no_snap.mobility[1], MOBILITY_FIXED);
  EXPECT_EQ(no_snap.mobility[3], MOBILITY_FIXED);
}

// The counter is raised first and then copied, so the stamps run 1, 2 and the point keeps the
// latest. The marks take the current pass and batch, 4 and 2. The dirty list is not deduplicated,
// so its readers must expect repeats.
TEST(FinishState, TouchTwiceAppendsTwice) {
  BlockMesh mesh = two_tets();
  FinishState state = finish::index_mesh(mesh, nullptr, {});
  state.pass_number = 4;
  state.batch_number = 2;
  improve::touch(state, 3);
  improve::touch(state, 3);
  EXPECT_EQ(state.dirty, (std::vector<std::uint32_t>{3, 3}));
  EXPECT_EQ(state.change_counter, 2u);
  EXPECT_EQ(state.change_stamp[3], 2u);
  EXPECT_EQ(state.pass_mark[3], 4u);
  EXPECT_EQ(state.batch_mark[3], 2u);
}

TEST(FinishState, KillTetToleratesAMissingEntry) {
  BlockMesh mesh = two_tets();
  FinishState state = finish::index_mesh(mesh, nullptr, {});
  // Emptying the list by hand makes it disagree with the tetrahedron's corners; the kill must
  // still finish its work on the other three corners.
  state.point_tets[3].clear();  // slot 0 missing from corner 3's list
  const TetCorners corners = mesh.tets[0];
  improve::kill_tet(state, 0);
  EXPECT_EQ(state.tet_alive[0], 0);
  EXPECT_TRUE(state.point_tets[3].empty());
  // Point 0 was in both tetrahedra, so its list shrinks from slots 0 and 1 to slot 1 alone.
  EXPECT_EQ(state.point_tets[0], TetList{1});
  EXPECT_EQ(state.free_tets, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(mesh.tets[0], corners);  // corners stay

  // A dead slot is dropped at each of its occurrences, so a list of repeats comes back empty.
  const std::vector<std::uint32_t> slots{0, 0};
  EXPECT_TRUE(improve::collect_alive(state, slots).empty());
  improve::kill_tet(state, 1);
  EXPECT_TRUE(improve::collect_alive_inline(state, std::vector<std::uint32_t>{1, 0}).empty());
  EXPECT_EQ(state.free_tets, (std::vector<std::uint32_t>{0, 1}));
}

TEST(FinishState, FacesAroundKeepsRepeatsAndSkipsDeadTriangles) {
  BlockMesh mesh = two_tets();
  FinishState state = finish::index_mesh(mesh, nullptr, {});
  // The arguments are triangle slots and the results are face ids: slots 0, 1, 2 lie on faces 5,
  // 5, 7. Once slot 1 is dead, one 5 remains because slot 0 still supplies it.
  EXPECT_EQ(improve::faces_around(state, std::vector<std::uint32_t>{0, 1, 2, 0}), (TriangleList{5, 5, 7, 5}));
  state.triangle_alive[1] = 0;
  EXPECT_EQ(improve::faces_around(state, std::vector<std::uint32_t>{0, 1, 2}), (TriangleList{5, 7}));
}

TEST(FinishState, ProjectHintedUsesOnlyItsOwnHint) {
  BlockMesh mesh = two_tets();
  FakeSnap snap;
  snap.spheres[5] = {{0, 0, 0}, 2.0};
  snap.spheres[7] = {{0, 0, 0}, 3.0};
  FinishState state = finish::index_mesh(mesh, &snap, {});
  // Indexing promoted point 3 to face 5, the only face of its triangles, so its stored hint
  // belongs to that face.
  ASSERT_TRUE(state.hints[3].valid);  // point 3 is on sphere face 5
  const Vec3 x{0, 0, 1.5};
  const auto own = improve::project_hinted(state, 2, 5, x, 3);
  const auto foreign = improve::project_hinted(state, 2, 7, x, 3);  // hint of face 5: plain projection
  ASSERT_TRUE(own && foreign);
  // The query is 1.5 from the common centre, so the radius tells which sphere answered: 2 for face
  // 5, 3 for face 7.
  EXPECT_NEAR((*own)[2], 2.0, 1e-15);
  EXPECT_NEAR((*foreign)[2], 3.0, 1e-15);
  // Point 3's hint is still stored, but without a snap there is no projection at all.
  state.snap = nullptr;
  EXPECT_FALSE(improve::project_hinted(state, 2, 5, x, 3));
}

TEST(FinishState, TriangleDeviation) {
  BlockMesh mesh = two_tets();
  FakeSnap snap;
  snap.planes[5] = {{0, 0, 0}, {0, 0, 1}};
  const FinishState state = finish::index_mesh(mesh, &snap, {});
  struct Case {
    Vec3 x0, x1, x2;
    double expected;
  };
  // The corner positions are passed in, so a planned position can be measured without writing it
  // to the mesh. In the first case the edges are 4, 3 and 5, giving 3 / 5; the second triangle
  // lies in the plane and gives 0.
  for (const Case& c : {Case{{0, 0, 3}, {4, 0, 3}, {0, 3, 3}, 3.0 / 5.0},  // centroid 3 above, longest edge 5
                        Case{{1, 1, 0}, {2, 1, 0}, {1, 3, 0}, 0.0}}) {
    EXPECT_DOUBLE_EQ(improve::triangle_deviation(state, {0, 1, 2}, 5, c.x0, c.x1, c.x2), c.expected);
  }
  // Three coincident corners: the edge length is floored, the result stays finite.
  const Vec3 p{0, 0, 1e-3};
  // The centroid is 0.001 off the plane and the longest edge is 0, so an unfloored quotient would
  // be infinite.
  const double coincident = improve::triangle_deviation(state, {0, 1, 2}, 5, p, p, p);
  EXPECT_TRUE(std::isfinite(coincident));
  EXPECT_GT(coincident, 0.0);
  // The corners are looked up in the mesh by index, and their order sets the sign: swapping two of
  // them would give (0, 0, -1).
  EXPECT_EQ(improve::triangle_normal(mesh, 0, 1, 2), (Vec3{0, 0, 1}));
}

}  // namespace
}  // namespace tessark
