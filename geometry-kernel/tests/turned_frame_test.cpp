// The frame of solids turned together: which solids choose it, that their common planes
// are exact in it, and that the boolean and scene assembly of a turned model give the
// unturned result turned, where the turned coordinates alone cut coincident faces into
// slivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "geometry-kernel/geom/faceted_boolean.hpp"
#include "geometry-kernel/geom/scene/assemble.hpp"
#include "geometry-kernel/geom/turned_frame.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/scene_test_support.hpp"
#include "geometry-kernel/transform_op.hpp"

using namespace tessark;
using tessark::testing::box_solid;

namespace {

const TransformOp kFramedTurn{TransformOp::Rotate{0.4, {1, 2, 3}, {0.3, 0.2, 0.1}}};

FacetedSolid framed_moved(FacetedSolid s, const TransformOp& op) {
  auto out = FacetedSolid::transform(std::move(s), op);
  EXPECT_TRUE(out.ok());
  return out.ok() ? std::move(out).value() : FacetedSolid{};
}

FacetedSolid framed_turned(FacetedSolid s) { return framed_moved(std::move(s), kFramedTurn); }

std::optional<TurnedFrame> framed_frame_of(const std::vector<FacetedSolid>& solids) {
  std::vector<const FacetedSolid*> members;
  for (const FacetedSolid& s : solids) members.push_back(&s);
  return turned_frame(members);
}

// The distance from p to the nearest of `points`.
double framed_nearest(const Vec3& p, const std::vector<Vec3>& points) {
  double best = std::numeric_limits<double>::infinity();
  for (const Vec3& q : points) best = std::min(best, vec3::norm(vec3::sub(p, q)));
  return best;
}

// Per region, its enclosed volume: the triangles' signed volumes to the origin, added
// behind each triangle and taken off in front of it.
std::map<std::uint32_t, double> framed_region_volumes(const Plc& plc) {
  std::map<std::uint32_t, double> out;
  for (std::size_t i = 0; i < plc.triangles.size(); ++i) {
    const auto& t = plc.triangles[i];
    const double v =
        vec3::dot(plc.vertices[t[0]], vec3::cross(plc.vertices[t[1]], plc.vertices[t[2]])) / 6.0;
    out[plc.triangle_regions[i].back] += v;
    out[plc.triangle_regions[i].front] -= v;
  }
  out.erase(0);
  return out;
}

}  // namespace

TEST(TurnedFrame, ChosenWhereSolidsTurnedAlikeMeet) {
  const FacetedSolid a = box_solid({0, 0, 0}, {1, 1, 1});
  const FacetedSolid beside = box_solid({1, 0, 0}, {2, 1, 1});
  const FacetedSolid over = box_solid({0.55, 0, 0}, {1.55, 1, 1});
  const FacetedSolid apart = box_solid({3, 0, 0}, {4, 1, 1});
  const FacetedSolid air = box_solid({-3, -3, -3}, {5, 5, 5});
  const FacetedSolid air_beside = box_solid({5, -3, -3}, {6, 5, 5});
  // Turned a quarter about its own z axis first: still alike with `a` turned.
  const FacetedSolid quarter = framed_moved(beside, {TransformOp::Rotate{std::numbers::pi / 2, {0, 0, 1}, {1.5, 0.5, 0.5}}});
  const TransformOp other_turn{TransformOp::Rotate{0.5, {1, 2, 3}, {0.3, 0.2, 0.1}}};
  const TransformOp mirror{TransformOp::Mirror{{1, -2, 0.5}, {0.1, 0.1, 0.1}}};
  const struct {
    std::string name;
    std::vector<FacetedSolid> solids;
    bool framed;
  } cases[] = {
      {"unturned pair", {a, beside}, false},
      {"touching pair", {framed_turned(a), framed_turned(beside)}, true},
      {"overlapping pair", {framed_turned(a), framed_turned(over)}, true},
      {"pair apart", {framed_turned(a), framed_turned(apart)}, false},
      {"lone solid", {framed_turned(a)}, false},
      {"turned unalike", {framed_turned(a), framed_moved(beside, other_turn)}, false},
      {"in an unturned air box", {air, framed_turned(a), framed_turned(over)}, true},
      {"beside an unturned pair that meets", {air, air_beside, framed_turned(a), framed_turned(over)}, false},
      {"one turned about a frame axis too", {framed_turned(a), framed_turned(quarter)}, true},
      {"mirrored together", {framed_moved(framed_turned(a), mirror), framed_moved(framed_turned(over), mirror)}, true},
  };
  for (const auto& c : cases) {
    const std::optional<TurnedFrame> frame = framed_frame_of(c.solids);
    EXPECT_EQ(frame.has_value(), c.framed) << c.name;
    if (!frame) continue;
    const auto& m = frame->to_scene.linear;
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    EXPECT_NEAR(det, 1.0, 1e-12) << c.name;
  }
}

TEST(TurnedFrame, CommonPlanesAreExactInTheFrame) {
  const std::vector<FacetedSolid> pair{framed_turned(box_solid({0, 0, 0}, {1, 1, 1})), framed_turned(box_solid({1, 0, 0}, {2, 1, 1}))};
  const std::optional<TurnedFrame> frame = framed_frame_of(pair);
  ASSERT_TRUE(frame.has_value());
  // Turned, the corners of the touching faces (+x of the first, -x of the second) lie on
  // the common plane only to round-off; in the frame they share one coordinate.
  std::set<double> common;
  for (const auto& t : pair[0].triangles)
    for (const Vec3& p : t.v) {
      const Vec3 q = frame->into(p);
      EXPECT_LE(vec3::norm(vec3::sub(frame->out(q), p)), 1e-15);
      if (std::fabs(std::fabs(q[0]) - 1.0) < 1e-9) common.insert(q[0]);
    }
  for (const auto& t : pair[1].triangles)
    for (const Vec3& p : t.v) {
      const Vec3 q = frame->into(p);
      if (std::fabs(std::fabs(q[0]) - 1.0) < 1e-9) common.insert(q[0]);
    }
  EXPECT_EQ(common.size(), 1u);
}

// Intersection and difference of a box and one overlapping it (an edge of the second
// on the first's faces): turned, the result is the unturned one turned, piece for piece.
TEST(TurnedFrame, BooleanOfTurnedSolidsIsTheUnturnedOneTurned) {
  const FacetedSolid a = box_solid({0, 0, 0}, {1, 1, 1});
  for (const FacetedSolid& b : {box_solid({0.55, 0, 0}, {1.55, 1, 1}), box_solid({0.5, 0.25, 0}, {1.5, 0.75, 1})})
    for (const BooleanOp op : {BooleanOp::Intersection, BooleanOp::Difference}) {
      auto plain = boolean_faceted(a, b, op);
      auto turned_result = boolean_faceted(framed_turned(a), framed_turned(b), op);
      ASSERT_TRUE(plain.ok() && turned_result.ok());
      const FacetedSolid& u = *plain;
      const FacetedSolid& t = *turned_result;
      EXPECT_EQ(t.triangles.size(), u.triangles.size());
      EXPECT_EQ(std::set<std::uint32_t>(t.triangle_faces.begin(), t.triangle_faces.end()),
                std::set<std::uint32_t>(u.triangle_faces.begin(), u.triangle_faces.end()));
      EXPECT_NEAR(tessark::testing::volume(t), tessark::testing::volume(u), 1e-14);
      std::vector<Vec3> expected;
      for (const auto& tri : u.triangles)
        for (const Vec3& p : tri.v) expected.push_back(kFramedTurn.apply_point(p));
      for (const auto& tri : t.triangles)
        for (const Vec3& p : tri.v) EXPECT_LE(framed_nearest(p, expected), 1e-14);
    }
}

// Scenes of boxes that meet face to face, overlap as regions (the later one owns the
// overlap), or carry a strip and a sheet: turned as a whole, each assembles to the
// unturned complex turned, and the input corners keep their own coordinates.
TEST(TurnedFrame, AssemblyOfATurnedSceneIsTheUnturnedOneTurned) {
  using tessark::testing::OwnedScene;
  auto covered_edge = [] {
    OwnedScene s;
    s.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
    s.solid(box_solid({0.55, 0, 0}, {1.55, 1, 1}), 2);
    return s;
  };
  auto fused_cubes = [] {
    OwnedScene s;
    s.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
    s.solid(box_solid({1, 0, 0}, {2, 1, 1}), 1);
    return s;
  };
  auto strip_with_sheet = [] {
    OwnedScene s;
    s.solid(box_solid({0, 0, 0}, {2, 1, 0.2}), 1);
    s.solid(box_solid({0.4, 0.4, 0.2}, {1.6, 0.6, 0.25}), 1);
    s.sheets.push_back({tessark::testing::plate(0.2, 0.1, 0.3), 7});
    return s;
  };
  for (const auto& make : {+covered_edge, +fused_cubes, +strip_with_sheet}) {
    const OwnedScene plain = make();
    OwnedScene turned_scene = plain;
    for (FacetedSolid& s : turned_scene.objects) s = framed_turned(s);
    for (SheetEntry& s : turned_scene.sheets) s.sheet = framed_turned(s.sheet);
    const Plc u = tessark::testing::assembled(plain);
    const Plc t = tessark::testing::assembled(turned_scene);
    ASSERT_EQ(t.triangles.size(), u.triangles.size());
    std::multiset<std::array<std::uint32_t, 3>> u_kinds, t_kinds;
    for (std::size_t i = 0; i < u.triangles.size(); ++i)
      u_kinds.insert({u.triangle_regions[i].front, u.triangle_regions[i].back, u.triangle_sheets[i]});
    for (std::size_t i = 0; i < t.triangles.size(); ++i)
      t_kinds.insert({t.triangle_regions[i].front, t.triangle_regions[i].back, t.triangle_sheets[i]});
    EXPECT_EQ(t_kinds, u_kinds);
    const auto u_volumes = framed_region_volumes(u), t_volumes = framed_region_volumes(t);
    ASSERT_EQ(t_volumes.size(), u_volumes.size());
    for (const auto& [region, v] : u_volumes) EXPECT_NEAR(t_volumes.at(region), v, 1e-13) << region;
    std::vector<Vec3> expected;
    for (const Vec3& p : u.vertices) expected.push_back(kFramedTurn.apply_point(p));
    for (const Vec3& p : t.vertices) EXPECT_LE(framed_nearest(p, expected), 1e-14);
    const std::set<Vec3> vertices(t.vertices.begin(), t.vertices.end());
    for (const FacetedSolid& s : turned_scene.objects)
      for (const auto& tri : s.triangles)
        for (const Vec3& p : tri.v) EXPECT_TRUE(vertices.contains(p));
    tessark::testing::expect_same_complex_on_any_thread_count(turned_scene);
  }
}

// A turned pair standing in an unturned slab: assembled in the pair's frame, and still
// the points where the pair's edges cross the slab's top lie on it exactly.
TEST(TurnedFrame, UnturnedFacesStayExact) {
  tessark::testing::OwnedScene s;
  s.solid(box_solid({-1, -1, -1}, {3, 2, 0.3}), 1);
  s.solid(framed_turned(box_solid({0, 0, 0}, {1, 1, 1})), 2);
  s.solid(framed_turned(box_solid({0.55, 0, 0}, {1.55, 1, 1})), 3);
  ASSERT_TRUE(scene::scene_frame(s.view()).has_value());
  const Plc plc = tessark::testing::assembled(s);
  std::size_t on_top = 0;
  for (const Vec3& p : plc.vertices)
    if (std::fabs(p[2] - 0.3) < 1e-9) {
      EXPECT_EQ(p[2], 0.3);
      ++on_top;
    }
  EXPECT_GT(on_top, 8u);  // the slab's corners and the crossings
}

// The mesher's cutting planes, unturned and crossing, do not pull a turned scene out of
// its frame; two ordinary sheets meeting as they do count like any pair of the axes.
TEST(TurnedFrame, CuttingPlanesTakeNoPartInTheChoice) {
  tessark::testing::OwnedScene s;
  s.solid(framed_turned(box_solid({0, 0, 0}, {1, 1, 1})), 1);
  s.solid(framed_turned(box_solid({0.55, 0, 0}, {1.55, 1, 1})), 2);
  FacetedSolid across = tessark::testing::plate(0.5, -2, 3);
  FacetedSolid upright = framed_moved(across, {TransformOp::Rotate{std::numbers::pi / 2, {1, 0, 0}, {0.5, 0.5, 0.5}}});
  for (const std::uint32_t number : {kCuttingPlaneSheet, 3u}) {
    s.sheets = {{across, number}, {upright, number}};
    EXPECT_EQ(scene::scene_frame(s.view()).has_value(), number == kCuttingPlaneSheet) << number;
  }
}
