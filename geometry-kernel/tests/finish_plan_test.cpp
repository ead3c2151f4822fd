// Applying improvement plans: slot reuse of flips, the bookkeeping of moves and of
// tetrahedra without a plan, and the boundary cap removal on a sliver lying on a plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>

#include "geometry-kernel/tests/finish_property_check.hpp"
#include "geometry-kernel/tests/finish_support.hpp"
#include "geometry-kernel/tet/finish/plan.hpp"

namespace tessark {
namespace {

using finish_test::check_tet_index;
using finish_test::FakeSnap;
using finish_test::make_mesh;

// Sorts a copy, so a triangle is found in triangle_map whatever the order of its corners.
SortedTriple key(std::array<std::uint32_t, 3> t) {
  std::sort(t.begin(), t.end());
  return t;
}

bool on_dirty(const FinishState& state, std::uint32_t p) {
  return std::find(state.dirty.begin(), state.dirty.end(), p) != state.dirty.end();
}

TEST(FinishPlan, ThreeTwoFreesThreeSlotsAndTheNextFlipReusesTheLast) {
  // Three tetrahedra around the long edge 3-4 through the wide triangle 0 1 2.
  BlockMesh mesh = make_mesh({{2, 0, 0}, {-1, 2, 0}, {-1, -2, 0}, {0, 0, 2.8}, {0, 0, -2.8}},
                             {{3, 4, 0, 1}, {3, 4, 1, 2}, {3, 4, 2, 0}});
  // A copy, because the flips overwrite the slots; it also supplies the corners for the flip back.
  const std::vector<TetCorners> ring = mesh.tets;
  FinishState state = finish::index_mesh(mesh, nullptr, {});
  const ImprovePlan plan = improve::plan_for_tet(state, 90.0, 0);
  const auto* flip = std::get_if<ImprovePlan::Flip>(&plan.value);
  ASSERT_TRUE(flip);
  ASSERT_EQ(flip->kind, FlipKind::ThreeTwo);
  EXPECT_TRUE(improve::apply_plan(state, 0, plan));
  // Killed 0, 1, 2: the created tetrahedra take 2 and 1; 0 stays free.
  EXPECT_EQ(mesh.tets.size(), 3u);
  EXPECT_EQ(mesh.tets[2], flip->created_tets[0].corners);
  EXPECT_EQ(mesh.tets[1], flip->created_tets[1].corners);
  EXPECT_EQ(state.tet_alive, (std::vector<std::uint8_t>{0, 1, 1}));
  EXPECT_EQ(state.free_tets, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(state.flip_counts[1], 1u);
  check_tet_index(state);
  for (const CreatedTet& c : flip->created_tets)
    for (std::uint32_t p : c.corners) EXPECT_TRUE(on_dirty(state, p)) << p;

  // Back by a two-to-three flip: three slots, none appended.
  ImprovePlan::Flip back{FlipKind::TwoThree, {2, 1}, {}};
  for (const TetCorners& t : ring) back.created_tets.push_back({t, finish::tet_quality(mesh.points, t)});
  // Slot 0 is still free and slots 2 and 1 are freed on top of it. The first two created
  // tetrahedra take those, the third gets slot 0, and the free list ends empty.
  EXPECT_TRUE(improve::apply_plan(state, 2, ImprovePlan{back}));
  EXPECT_EQ(mesh.tets.size(), 3u);
  EXPECT_EQ(state.free_tets.size(), 0u);
  EXPECT_EQ(mesh.tets[0], ring[2]);  // the slot freed first is used last
  check_tet_index(state);

  // A two-to-three flip with nothing free appends its third tetrahedron.
  BlockMesh pair = make_mesh({{2, 0, 0}, {-1, 2, 0}, {-1, -2, 0}, {0, 0, 0.4}, {0, 0, -0.4}},
                             {{0, 1, 2, 3}, {0, 2, 1, 4}});
  FinishState pair_state = finish::index_mesh(pair, nullptr, {});
  // Both killed slots are reused and the third tetrahedron goes to a new slot 2; tet_tags has to
  // grow with tets, since the two are read by the same index.
  EXPECT_TRUE(improve::flip_then_apply(pair_state, 0));
  EXPECT_EQ(pair.tets.size(), 3u);
  EXPECT_EQ(pair.tet_tags.size(), 3u);
  EXPECT_EQ(pair_state.tet_alive, (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_EQ(pair_state.flip_counts[0], 1u);
  check_tet_index(pair_state);
}

TEST(FinishPlan, SkipNoPlanAndMoveBookkeeping) {
  auto lattice = finish_test::jittered_lattice(4, 0.3, 7);
  FinishState state = finish::index_mesh(lattice->mesh, &lattice->snap, {});
  const BlockMesh& mesh = lattice->mesh;
  // Skip: a quality equal to the threshold, and a dead slot.
  EXPECT_TRUE(std::holds_alternative<ImprovePlan::Skip>(improve::plan_for_tet(state, state.tet_quality[3], 3).value));
  // The flag is cleared by hand just for this question and set back, so the later index check
  // still sees a consistent state.
  state.tet_alive[4] = 0;
  EXPECT_TRUE(std::holds_alternative<ImprovePlan::Skip>(improve::plan_for_tet(state, 180.0, 4).value));
  state.tet_alive[4] = 1;
  EXPECT_FALSE(improve::apply_plan(state, 3, ImprovePlan{ImprovePlan::Skip{}}));

  // Move: the first point with a move.
  std::uint32_t v = 0;
  ImprovePlan plan;
  // The plan is assigned inside the condition, so when the loop stops it belongs to v. If no point
  // can move, v runs off the end and the plan is not a Move, which the ASSERT below catches.
  while (v < mesh.points.size() && !std::holds_alternative<ImprovePlan::Move>(
                                       (plan = improve::plan_move(state, v)).value))
    ++v;
  const auto* move = std::get_if<ImprovePlan::Move>(&plan.value);
  ASSERT_TRUE(move);
  ASSERT_EQ(move->point, v);
  state.batch_number = 9;
  state.dirty.clear();
  const std::uint64_t counter = state.change_counter;
  EXPECT_TRUE(improve::apply_plan(state, 0, plan));
  EXPECT_EQ(mesh.points[v], move->position);
  EXPECT_EQ(state.dirty, (std::vector<std::uint32_t>{v}));  // corners are stamped, not listed
  // One stamp is for the moved point and four are for each tetrahedron in the plan, so shared
  // corners count again each time: 6 tetrahedra would raise the counter by 1 + 24 = 25.
  EXPECT_EQ(state.change_counter, counter + 1 + 4 * move->tets.size());
  for (const auto& [s, q] : move->tets)
    for (std::uint32_t c : mesh.tets[s]) EXPECT_EQ(state.batch_mark[c], 9u);
  EXPECT_EQ(state.move_count, 1u);
  check_tet_index(state);

  // NoPlan: one new change stamp, given to all four corners as failure stamp.
  const std::uint64_t before = state.change_counter;
  EXPECT_FALSE(improve::apply_plan(state, 5, ImprovePlan{ImprovePlan::NoPlan{}}));
  EXPECT_EQ(state.change_counter, before + 1);
  for (std::uint32_t c : mesh.tets[5]) EXPECT_EQ(state.failure_stamp[c], before + 1);
}

// A sliver cap on the plane z = 0 (face 5): p = 0, q = 1 on the plane, o1 = 2 and o2 = 3
// raised by h. Its two lower faces are the surface of region 1 (side0) against `other`
// (side1). Below, when `other` is not 0, two tetrahedra of region `other` meet at point 4.
struct Cap {
  // The state keeps pointers to the mesh and the snap, so both live together in one heap object
  // that must outlive the state.
  BlockMesh mesh;
  FakeSnap snap;
};

std::unique_ptr<Cap> cap(double h, std::uint32_t other, const Vec3& below = {0.5, 0.5, -1}) {
  auto c = std::make_unique<Cap>();
  std::vector<Vec3> points{{0, 0, 0}, {1, 1, 0}, {1, 0, h}, {0, 1, h}};
  std::vector<TetCorners> tets{{0, 1, 2, 3}};
  std::vector<std::uint32_t> tags{1};
  if (other != 0) {
    points.push_back(below);
    tets.push_back({0, 1, 2, 4});
    tets.push_back({0, 1, 3, 4});
    tags.insert(tags.end(), {other, other});
  }
  c->mesh = make_mesh(points, tets, tags);
  // Both triangles are wound so that their normals point up, into region 1 on side0: for h = 0.05
  // the first has the normal (0.05, -0.05, 1). They share the edge 0-1, which the cap removal
  // replaces with the edge 2-3.
  c->mesh.boundary_triangles = {{1, other, {0, 1, 3}, 5}, {1, other, {0, 2, 1}, 5}};
  c->snap.planes[5] = {{0, 0, 0}, {0, 0, 1}};
  // Face 6 is the same plane as face 5, so in the case with two model faces only the face number
  // differs.
  c->snap.planes[6] = {{0, 0, 0}, {0, 0, 1}};
  return c;
}

TEST(FinishPlan, CapOnTheOutsideIsDeleted) {
  auto c = cap(0.05, 0);
  BlockMesh& mesh = c->mesh;
  FinishState state = finish::index_mesh(mesh, &c->snap, {});
  EXPECT_TRUE(std::holds_alternative<ImprovePlan::BoundaryCap>(improve::plan_for_tet(state, 25.0, 0).value));
  EXPECT_TRUE(improve::apply_plan(state, 0, ImprovePlan{ImprovePlan::BoundaryCap{}}));
  EXPECT_EQ(state.tet_alive[0], 0);
  ASSERT_EQ(mesh.boundary_triangles.size(), 4u);
  // The old records die in place and the new ones are appended, so indices into boundary_triangles
  // stay valid; triangle_map holds the living two.
  EXPECT_EQ(state.triangle_alive, (std::vector<std::uint8_t>{0, 0, 1, 1}));
  EXPECT_EQ(state.triangle_map.size(), 2u);
  EXPECT_EQ(state.triangle_map.at(key({0, 2, 3})), 2u);
  EXPECT_EQ(state.triangle_map.at(key({1, 2, 3})), 3u);
  const Vec3 up{0, 0, 1};
  for (std::uint32_t i : {2u, 3u}) {
    const BoundaryTriangle& t = mesh.boundary_triangles[i];
    EXPECT_EQ(t.face, 5u);
    EXPECT_EQ(t.side0, 1u);
    EXPECT_EQ(t.side1, 0u);
    // The replacements must be wound like the triangles they replace, or side0 and side1 would
    // change places.
    EXPECT_GT(vec3::dot(improve::triangle_normal(mesh, t.corners[0], t.corners[1], t.corners[2]), up), 0);
    for (std::uint32_t p : t.corners) EXPECT_EQ(std::count(state.point_triangles[p].begin(), state.point_triangles[p].end(), i), 1);
  }
  for (std::uint32_t p = 0; p < 4; ++p) EXPECT_TRUE(on_dirty(state, p));
  check_tet_index(state);
}

// Each case starts from a cap like the one deleted in the test above and breaks one condition, so
// a refusal can be traced to it. A refusal must leave the mesh and the index as they were.
TEST(FinishPlan, CapsThatAreKept) {
  struct Case {
    const char* name;
    double h = 0.05;
    std::function<void(BlockMesh&)> change = [](BlockMesh&) {};
    std::vector<std::uint32_t> fixed;
  };
  const Case cases[] = {
      {"two model faces", 0.05, [](BlockMesh& m) { m.boundary_triangles[1].face = 6; }, {}},
      {"fixed face", 0.05, [](BlockMesh&) {}, {5}},
      {"on no single face",
       0.05,
       [](BlockMesh& m) {
         // The two triangles still agree with each other; what refuses the cap is that this value
         // names no single face to measure against.
         for (auto& t : m.boundary_triangles) t.face = FACE_SEVERAL;
       },
       {}},
      {"on no face",
       0.05,
       [](BlockMesh& m) {
         for (auto& t : m.boundary_triangles) t.face = FACE_NONE;
       },
       {}},
      {"regions differ on the far side", 0.05, [](BlockMesh& m) { m.boundary_triangles[1].side1 = 7; }, {}},
      {"region on both sides", 0.05, [](BlockMesh& m) { m.boundary_triangles[1].side1 = 1; }, {}},
      {"region on neither side", 0.05, [](BlockMesh& m) { m.boundary_triangles[1].side0 = 8; }, {}},
      {"shared edge is a feature edge", 0.05, [](BlockMesh& m) { m.boundary_edges = {{{1, 0}, 0}}; }, {}},
      {"new surface edge exists",
       0.05,
       [](BlockMesh& m) {
         // Triangle 2 3 4 already uses the edge 2-3 that the removal would create. The point needs
         // its class pushed as well, because points and point_classes are read by the same index.
         m.points.push_back({0.5, 0.5, 1});
         m.point_classes.push_back({3, 0});
         m.boundary_triangles.push_back({1, 0, {2, 3, 4}, 5});
       },
       {}},
      {"new triangles stray from the face", 0.5, [](BlockMesh&) {}, {}},
      {"a third boundary face",
       0.05,
       [](BlockMesh& m) { m.boundary_triangles.push_back({1, 0, {0, 2, 3}, 5}); }, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = cap(k.h, 0);
    // The change has to come before index_mesh, which builds triangle_map from the mesh.
    k.change(c->mesh);
    FinishState state = finish::index_mesh(c->mesh, &c->snap, k.fixed);
    const auto triangles = c->mesh.boundary_triangles;
    const auto map = state.triangle_map;
    EXPECT_FALSE(improve::remove_boundary_cap(state, 0));
    EXPECT_EQ(state.tet_alive[0], 1);
    EXPECT_EQ(c->mesh.tet_tags[0], 1u);
    EXPECT_EQ(c->mesh.boundary_triangles.size(), triangles.size());
    EXPECT_EQ(state.triangle_map, map);
    EXPECT_TRUE(state.dirty.empty());
  }
  // Without a snap interface no tetrahedron counts as a cap.
  auto c = cap(0.05, 0);
  FinishState state = finish::index_mesh(c->mesh, nullptr, {});
  EXPECT_FALSE(improve::has_two_boundary_faces(state, 0));
  EXPECT_TRUE(std::holds_alternative<ImprovePlan::NoPlan>(improve::plan_for_tet(state, 25.0, 0).value));
}

// Between two regions the cap is not deleted but given to the region on the other side, and that
// is kept only if a flip can then use it.
TEST(FinishPlan, CapBetweenRegionsMovesOnlyWhenAFlipFollows) {
  {
    SCOPED_TRACE("flipped away in region 2");
    auto c = cap(0.05, 2);
    BlockMesh& mesh = c->mesh;
    FinishState state = finish::index_mesh(mesh, &c->snap, {});
    // With the cap in region 2, three tetrahedra surround the edge 0-1. It crosses the triangle 2
    // 3 4 at (0.5, 0.5, 0), so a three-to-two flip leaves two tetrahedra and the edge is gone.
    EXPECT_TRUE(improve::remove_boundary_cap(state, 0));
    EXPECT_EQ(state.flip_counts[static_cast<int>(FlipKind::ThreeTwo)], 1u);
    std::size_t alive = 0;
    for (std::uint32_t s = 0; s < mesh.tets.size(); ++s)
      if (state.tet_alive[s]) {
        ++alive;
        EXPECT_EQ(mesh.tet_tags[s], 2u);
      }
    EXPECT_EQ(alive, 2u);
    EXPECT_EQ(state.triangle_alive, (std::vector<std::uint8_t>{0, 0, 1, 1}));
    // side1 stays 2 although no tetrahedron of region 1 is left in this small mesh: the new
    // triangles carry over the sides of the ones they replace.
    for (std::uint32_t i : {2u, 3u}) EXPECT_EQ(mesh.boundary_triangles[i].side1, 2u);
    check_tet_index(state);
  }
  {
    SCOPED_TRACE("no flip in region 2: undone");
    // With point 4 at (3, 3, -0.1) the triangle 2 3 4 meets the diagonal at about (1.33, 1.33, 0),
    // beyond point 1 at (1, 1, 0). The edge 0-1 does not cross it, so the three-to-two flip is not
    // possible.
    auto c = cap(0.05, 2, {3, 3, -0.1});
    BlockMesh& mesh = c->mesh;
    FinishState state = finish::index_mesh(mesh, &c->snap, {});
    const auto map = state.triangle_map;
    EXPECT_FALSE(improve::remove_boundary_cap(state, 0));
    EXPECT_EQ(mesh.tet_tags[0], 1u);
    EXPECT_EQ(state.tet_alive[0], 1);
    EXPECT_EQ(state.triangle_map, map);
    // Two dead records stay behind, still listed at their corners.
    ASSERT_EQ(mesh.boundary_triangles.size(), 4u);
    // The trial appended records 2 and 3; undoing it marks them dead and revives 0 and 1 rather
    // than shrinking the list.
    EXPECT_EQ(state.triangle_alive, (std::vector<std::uint8_t>{1, 1, 0, 0}));
    // Readers of point_triangles therefore have to test triangle_alive for each entry.
    EXPECT_EQ(state.point_triangles[2].back(), 3u);
    EXPECT_EQ(std::accumulate(state.flip_counts.begin(), state.flip_counts.end(), 0ull), 0ull);
    check_tet_index(state);
  }
}

}  // namespace
}  // namespace tessark
