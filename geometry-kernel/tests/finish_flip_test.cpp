// The flip search on small configurations whose better side is known: two tetrahedra
// on a wide triangle (2-3), three around a long edge (3-2), four around an edge with a
// rhombus equator (4-4).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "geometry-kernel/tests/finish_support.hpp"
#include "geometry-kernel/tet/finish/flip.hpp"

namespace tessark {
namespace {

using finish_test::make_mesh;

// The pointer leads into plan and is null when plan holds another alternative, so the plan must
// outlive the pointer's use. On a temporary plan the result serves just as a yes or no.
const ImprovePlan::Flip* as_flip(const ImprovePlan& plan) { return std::get_if<ImprovePlan::Flip>(&plan.value); }

bool has(const TetCorners& t, std::uint32_t p) { return std::find(t.begin(), t.end(), p) != t.end(); }

// Orientation must be strictly positive, so a flat tetrahedron fails too. The stored quality must
// equal exactly what tet_quality gives for the same corner order.
void expect_positive(const BlockMesh& mesh, const ImprovePlan::Flip& flip) {
  for (const CreatedTet& c : flip.created_tets) {
    const auto& p = mesh.points;
    EXPECT_GT(predicates::orient3d_sign(p[c.corners[0]], p[c.corners[1]], p[c.corners[2]], p[c.corners[3]]), 0);
    EXPECT_EQ(c.quality, finish::tet_quality(p, c.corners));
  }
}

// Triangle c0 c1 c2 (points 0..2) at z = 0 with apexes 3 and 4 at `above` and `below`.
const std::vector<Vec3> WIDE{{2, 0, 0}, {-1, 2, 0}, {-1, -2, 0}};

// The second tetrahedron lists the shared face the other way round because its apex lies on the
// other side; with above over the plane and below under it, both have the same orientation.
BlockMesh bipyramid(const Vec3& above, const Vec3& below) {
  return make_mesh({WIDE[0], WIDE[1], WIDE[2], above, below}, {{0, 1, 2, 3}, {0, 2, 1, 4}});
}

BlockMesh edge_ring3(const Vec3& a, const Vec3& b) {
  return make_mesh({WIDE[0], WIDE[1], WIDE[2], a, b}, {{3, 4, 0, 1}, {3, 4, 1, 2}, {3, 4, 2, 0}});
}

TEST(FinishFlip, TwoThreeAcrossAWideFace) {
  BlockMesh mesh = bipyramid({0, 0, 0.4}, {0, 0, -0.4});
  const FinishState state = finish::index_mesh(mesh, nullptr, {});
  const ImprovePlan plan = improve::plan_flip(state, 0);
  const auto* flip = as_flip(plan);
  ASSERT_TRUE(flip);
  EXPECT_EQ(flip->kind, FlipKind::TwoThree);
  EXPECT_EQ(std::vector<std::uint32_t>(flip->removed_tets.begin(), flip->removed_tets.end()),
            (std::vector<std::uint32_t>{0, 1}));
  ASSERT_EQ(flip->created_tets.size(), 3u);
  for (const CreatedTet& c : flip->created_tets) EXPECT_TRUE(has(c.corners, 3) && has(c.corners, 4));
  expect_positive(mesh, *flip);
}

// Each blocker alone turns the improving 2-3 flip of the case above into NoPlan.
TEST(FinishFlip, TwoThreeBlockers) {
  const Vec3 m{(WIDE[0][0] + WIDE[1][0]) / 2, (WIDE[0][1] + WIDE[1][1]) / 2, 0};  // on edge c0 c1
  struct Case {
    const char* name;
    Vec3 above, below;
    bool boundary_face, other_region;
  };
  // A boundary face or region border between the two tetrahedra would be removed by the flip. In
  // the last case the apexes stand over (0.5, 1, 0) on edge c0 c1, so a new tetrahedron on points
  // 0, 1, 3, 4 would be flat.
  for (const Case& c : {Case{"boundary face", {0, 0, 0.4}, {0, 0, -0.4}, true, false},
                        Case{"other region", {0, 0, 0.4}, {0, 0, -0.4}, false, true},
                        Case{"new edge through a face edge", {m[0], m[1], 0.4}, {m[0], m[1], -0.4}, false, false}}) {
    SCOPED_TRACE(c.name);
    BlockMesh mesh = bipyramid(c.above, c.below);
    // The corners are a rotation of the shared face 0 1 2, so finding it must not depend on the
    // starting corner.
    if (c.boundary_face) mesh.boundary_triangles = {{0, 0, {1, 2, 0}, 3}};
    if (c.other_region) mesh.tet_tags[1] = 1;
    const FinishState state = finish::index_mesh(mesh, nullptr, {});
    EXPECT_TRUE(std::holds_alternative<ImprovePlan::NoPlan>(improve::plan_flip(state, 0).value));
    EXPECT_TRUE(std::holds_alternative<ImprovePlan::NoPlan>(improve::plan_flip(state, 1).value));
  }
}

TEST(FinishFlip, ThreeTwoAroundALongEdge) {
  const Vec3 m{(WIDE[0][0] + WIDE[1][0]) / 2, (WIDE[0][1] + WIDE[1][1]) / 2, 0};
  struct Case {
    const char* name;
    Vec3 a, b;
    bool constrained, boundary;
    bool flips;
  };
  // The flip drops edge 3-4 and leaves triangle 0 1 2 with one tetrahedron on either side. In the
  // second case the edge passes through (0.5, 1, 0), so the old tetrahedron 3 4 0 1 is flat; it
  // may be removed, while the 2-3 flip that would create it is refused above. A constrained edge,
  // or a boundary triangle on the edge, would vanish with the flip, so both block it.
  for (const Case& c : {Case{"long edge", {0, 0, 2.8}, {0, 0, -2.8}, false, false, true},
                        Case{"edge through a ring edge (flat member)", {m[0], m[1], 2.8}, {m[0], m[1], -2.8}, false,
                             false, true},
                        Case{"constrained edge", {0, 0, 2.8}, {0, 0, -2.8}, true, false, false},
                        Case{"boundary fin", {0, 0, 2.8}, {0, 0, -2.8}, false, true, false}}) {
    SCOPED_TRACE(c.name);
    BlockMesh mesh = edge_ring3(c.a, c.b);
    // The edge is given as 4, 3 while the tetrahedra list 3, 4: the match has to ignore direction.
    if (c.constrained) mesh.boundary_edges = {{{4, 3}, 0}};
    if (c.boundary) mesh.boundary_triangles = {{0, 0, {0, 3, 4}, 1}};
    const FinishState state = finish::index_mesh(mesh, nullptr, {});
    const ImprovePlan plan = improve::plan_flip(state, 0);
    const auto* flip = as_flip(plan);
    ASSERT_EQ(flip != nullptr, c.flips);
    if (!flip) continue;
    EXPECT_EQ(flip->kind, FlipKind::ThreeTwo);
    ASSERT_EQ(flip->created_tets.size(), 2u);
    for (const CreatedTet& t : flip->created_tets)
      EXPECT_TRUE(has(t.corners, 0) && has(t.corners, 1) && has(t.corners, 2));
    expect_positive(mesh, *flip);
  }
}

// Four tetrahedra around edge (a, b) = points (4, 5) with equator w = points 0..3.
BlockMesh edge_ring4(const std::array<Vec3, 4>& w) {
  BlockMesh mesh = make_mesh({w[0], w[1], w[2], w[3], {0, 0, 1}, {0, 0, -1}}, {});
  for (std::uint32_t i = 0; i < 4; ++i) {
    TetCorners t{4, 5, i, (i + 1) % 4};  // keeps w_i before w_(i+1) in corner order
    const auto& p = mesh.points;
    // Swapping the ends of the edge corrects the sign without touching the order of the equator
    // points.
    if (predicates::orient3d_sign(p[t[0]], p[t[1]], p[t[2]], p[t[3]]) < 0) std::swap(t[0], t[1]);
    mesh.tets.push_back(t);
    mesh.tet_tags.push_back(0);
  }
  return mesh;
}

TEST(FinishFlip, FourFourDiagonalOrder) {
  // Here w0 w2 measures 1.4 and w1 w3 measures 3; long_first exchanges the two. The diagonal from
  // w0 is tried first, so the pair shows both an immediate success and a fall back to the second
  // one.
  const std::array<Vec3, 4> short_first{{{0.7, 0, 0}, {0, 1.5, 0}, {-0.7, 0, 0}, {0, -1.5, 0}}};
  const std::array<Vec3, 4> long_first{{{1.5, 0, 0}, {0, 0.7, 0}, {-1.5, 0, 0}, {0, -0.7, 0}}};
  struct Case {
    const char* name;
    std::array<Vec3, 4> w;
    std::vector<BoundaryTriangle> boundary;
    std::array<std::uint32_t, 2> diagonal;  // {0, 0}: no flip
  };
  // In the third case (w0, w2) is refused as before, and the other diagonal would put the boundary
  // triangle 1 3 2 between two new tetrahedra, so nothing is left. In the fourth the blocked
  // diagonal is the first, and the search goes on to (w1, w3).
  for (const Case& c : {Case{"short diagonal (w0, w2) first", short_first, {}, {0, 2}},
                        Case{"(w0, w2) refused, (w1, w3) taken", long_first, {}, {1, 3}},
                        Case{"boundary on a new face of (w1, w3) ends the edge", long_first,
                             {{0, 0, {1, 3, 2}, 0}}, {0, 0}},
                        Case{"boundary on a new face of (w0, w2) moves on", long_first,
                             {{0, 0, {0, 2, 1}, 0}}, {1, 3}}}) {
    SCOPED_TRACE(c.name);
    BlockMesh mesh = edge_ring4(c.w);
    mesh.boundary_triangles = c.boundary;
    const FinishState state = finish::index_mesh(mesh, nullptr, {});
    const ImprovePlan plan = improve::plan_flip(state, 0);
    const auto* flip = as_flip(plan);
    ASSERT_EQ(flip != nullptr, c.diagonal[1] != 0);
    if (!flip) continue;
    EXPECT_EQ(flip->kind, FlipKind::FourFour);
    EXPECT_EQ(flip->removed_tets.size(), 4u);
    for (const CreatedTet& t : flip->created_tets)
      EXPECT_TRUE(has(t.corners, c.diagonal[0]) && has(t.corners, c.diagonal[1]));
    expect_positive(mesh, *flip);
  }
}

TEST(FinishFlip, EvaluateNeedsAGainAboveOneThousandthDegree) {
  BlockMesh mesh = bipyramid({0, 0, 0.4}, {0, 0, -0.4});
  FinishState state = finish::index_mesh(mesh, nullptr, {});
  const std::array<std::uint32_t, 2> removed{0, 1};
  const std::array<TetCorners, 3> created{{{0, 1, 3, 4}, {1, 2, 3, 4}, {2, 0, 3, 4}}};
  // The plan is kept: the flip points into it.
  const ImprovePlan plan = improve::evaluate_flip(state, removed, created, FlipKind::TwoThree);
  const auto* flip = as_flip(plan);
  ASSERT_TRUE(flip);
  double q_new = INFINITY;
  for (const CreatedTet& c : flip->created_tets) q_new = std::fmin(q_new, c.quality);
  // The largest old quality whose threshold old + 0.001 still lies below q_new.
  double old = q_new - improve::FLIP_GAIN_DEG;
  while (old + improve::FLIP_GAIN_DEG < q_new) old = std::nextafter(old, INFINITY);
  while (old + improve::FLIP_GAIN_DEG >= q_new) old = std::nextafter(old, -INFINITY);
  // Setting the second removed tetrahedron one degree higher makes the first the worse of the two,
  // and so the one the gain is measured from.
  state.tet_quality = {old, old + 1.0};
  EXPECT_TRUE(as_flip(improve::evaluate_flip(state, removed, created, FlipKind::TwoThree)));
  // One representable step up brings old + 0.001 to q_new or above, and the gain must be strictly
  // greater.
  state.tet_quality[0] = std::nextafter(old, INFINITY);  // gain of 0.001 or less
  EXPECT_FALSE(as_flip(improve::evaluate_flip(state, removed, created, FlipKind::TwoThree)));
  EXPECT_FALSE(as_flip(improve::evaluate_flip(state, {}, created, FlipKind::TwoThree)));  // no removed slot
}

TEST(FinishFlip, EvaluateReordersNegativeAndRefusesFlatQuadruples) {
  BlockMesh mesh = bipyramid({0, 0, 0.4}, {0, 0, -0.4});
  mesh.points.push_back({0, 0, 0});  // point 5 in the plane of c0 c1 c2
  // Point classes run parallel to the points, so the added point needs its own entry before
  // indexing.
  mesh.point_classes.push_back({3, 0});
  const FinishState state = finish::index_mesh(mesh, nullptr, {});
  const std::array<std::uint32_t, 2> removed{0, 1};
  const auto sign = [&](const TetCorners& t) {
    const auto& p = mesh.points;
    return predicates::orient3d_sign(p[t[0]], p[t[1]], p[t[2]], p[t[3]]);
  };
  TetCorners first{0, 1, 3, 4};
  // Forcing the sign makes the test independent of which order counts as positive; the expected
  // result is the same quadruple with its last two corners swapped back.
  if (sign(first) > 0) std::swap(first[2], first[3]);  // give it negative orientation
  const std::array<TetCorners, 3> created{{first, {1, 2, 3, 4}, {2, 0, 3, 4}}};
  const ImprovePlan plan = improve::evaluate_flip(state, removed, created, FlipKind::TwoThree);
  const auto* flip = as_flip(plan);
  ASSERT_TRUE(flip);
  const TetCorners stored{first[0], first[1], first[3], first[2]};
  EXPECT_EQ(flip->created_tets[0].corners, stored);
  EXPECT_EQ(flip->created_tets[0].quality, finish::tet_quality(mesh.points, stored));

  // Points 0, 1, 2 and 5 all lie in z = 0. No corner order gives them volume, so this one
  // quadruple refuses the plan although the other two have volume.
  const std::array<TetCorners, 3> with_flat{{{1, 2, 3, 4}, {0, 1, 2, 5}, {2, 0, 3, 4}}};
  EXPECT_FALSE(as_flip(improve::evaluate_flip(state, removed, with_flat, FlipKind::TwoThree)));
}

TEST(FinishFlip, SegmentCrossesTriangle) {
  // Triangle (0, 1, 2) in z = 0; the segment runs from point 3 to point 4.
  struct Case {
    const char* name;
    Vec3 p, q;
    bool interior_only, through_edge;
  };
  // The last argument of the call decides about touching an edge: with 0 the crossing must be
  // strictly inside, with 1 a point on one edge is accepted, as (0.5, 0, 0) on edge 0-1. A corner
  // lies on two edges and is refused both ways, as is a segment that merely ends in the plane.
  for (const Case& c : {Case{"interior", {0.2, 0.2, 1}, {0.2, 0.2, -1}, true, true},
                        Case{"through an edge", {0.5, 0, 1}, {0.5, 0, -1}, false, true},
                        Case{"through a corner", {0, 0, 1}, {0, 0, -1}, false, false},
                        Case{"one side", {0.2, 0.2, 1}, {0.2, 0.2, 2}, false, false},
                        Case{"ends in the plane", {0.2, 0.2, 0}, {0.2, 0.2, 1}, false, false},
                        Case{"misses", {2, 2, 1}, {2, 2, -1}, false, false}}) {
    SCOPED_TRACE(c.name);
    const std::vector<Vec3> points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, c.p, c.q};
    EXPECT_EQ(improve::segment_crosses_triangle(points, 3, 4, {0, 1, 2}, 0), c.interior_only);
    EXPECT_EQ(improve::segment_crosses_triangle(points, 3, 4, {0, 1, 2}, 1), c.through_edge);
    // Reversing the segment and the triangle's winding together must not change the answer.
    EXPECT_EQ(improve::segment_crosses_triangle(points, 4, 3, {0, 2, 1}, 1), c.through_edge);
  }
}

TEST(FinishFlip, PickVertexScansShortListsOnlyPastTheLimit) {
  FinishState state;
  const auto with_lengths = [&](std::array<std::size_t, 3> n) {
    state.point_tets.assign(3, {});
    for (std::uint32_t p = 0; p < 3; ++p) state.point_tets[p].resize(n[p]);
  };
  struct Case {
    std::array<std::size_t, 3> lengths;
    std::uint32_t of_two, of_three;
  };
  // A first list of 256 entries is taken at once, though the others hold a single entry. At 257
  // the shortest list wins, and a tie keeps the earlier point: 300, 300, 299 gives point 0 of two
  // and point 2 of three.
  for (const Case& c : {Case{{256, 1, 1}, 0, 0}, Case{{257, 256, 300}, 1, 1}, Case{{300, 200, 100}, 1, 2},
                        Case{{300, 300, 299}, 0, 2}, Case{{300, 400, 350}, 0, 0}}) {
    with_lengths(c.lengths);
    EXPECT_EQ(improve::pick_vertex(state, 0, 1), c.of_two);
    EXPECT_EQ(improve::pick_vertex(state, 0, 1, 2), c.of_three);
  }
}

}  // namespace
}  // namespace tessark
