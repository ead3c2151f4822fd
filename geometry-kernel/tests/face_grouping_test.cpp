// The face grouping on sheets of unit squares: which small faces merge into which
// neighbour, which face stays root, and which edges end up inside a group.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "geometry-kernel/tests/atlas_support.hpp"
#include "geometry-kernel/tests/labelled_sheet.hpp"
#include "geometry-kernel/tet/surface/topology.hpp"

using namespace tessark;
using tessark::testing::SheetFaceSpec;

namespace {

SheetFaceSpec discrete_face() { return {}; }
SheetFaceSpec plane_face() { return {tessark::testing::plane_surface()}; }

// The edge whose polyline has a segment with midpoint p.
std::size_t edge_through(const BrepModel& m, const Vec3& p) {
  for (std::size_t e = 0; e < m.edges.size(); ++e)
    for (std::size_t i = 1; i < m.edges[e].points.size(); ++i) {
      const Vec3 mid = vec3::scale(vec3::add(m.edges[e].points[i - 1], m.edges[e].points[i]), 0.5);
      if (vec3::norm(vec3::sub(mid, p)) < 1e-12) return e;
    }
  ADD_FAILURE() << "no edge through the point";
  return 0;
}

// A (discrete, 1 × 2) shares 2.0 with B (plane, 4 × 2, to its left) and 1.0 with C
// (plane, 1 × 3, below it); B and C meet at a point only.
const std::vector<std::string> SIDES_1_AND_2 = {"BBBBA", "BBBBA", "....C", "....C", "....C"};
// A (discrete, 2 × 2) shares 2.0 with B (4 × 2) and with C (2 × 3).
const std::vector<std::string> SIDES_2_AND_2 = {"BBBBAA", "BBBBAA", "....CC", "....CC", "....CC"};

}  // namespace

TEST(FaceGrouping, SmallFacesJoinTheirLongestSharedNeighbour) {
  const double root5 = std::sqrt(5.0);  // A's box diagonal in SIDES_1_AND_2
  struct Case {
    const char* what;
    std::vector<std::string> rows;
    std::string letters;  // face id of each letter
    std::vector<SheetFaceSpec> faces;
    double size;
    std::function<void(MeshSizing&)> sizing;
    std::vector<std::uint64_t> group;
  };
  const auto none = [](MeshSizing&) {};
  const std::vector<SheetFaceSpec> dpp = {discrete_face(), plane_face(), plane_face()};
  std::vector<SheetFaceSpec> b_elsewhere = dpp, b_other_sheet = dpp;
  b_elsewhere[1].regions = {2, 0};
  b_other_sheet[1].sheet = 3;
  const Case cases[] = {
      {"the 2.0 neighbour wins", SIDES_1_AND_2, "ABC", dpp, 3.0, none, {1, 1, 2}},
      {"periodic pairs keep every face alone", SIDES_1_AND_2, "ABC", dpp, 3.0,
       [](MeshSizing& s) { s.periodic_pairs.push_back({{0, 0, 1}, 1, 2}); }, {0, 1, 2}},
      {"small planes without a discrete face stay apart", SIDES_1_AND_2, "ABC",
       {plane_face(), plane_face(), plane_face()}, 10.0, none, {0, 1, 2}},
      {"a face with its own size is no candidate", SIDES_1_AND_2, "ABC", dpp, 3.0,
       [](MeshSizing& s) { s.face_sizes.push_back({0, 0.5}); }, {0, 1, 2}},
      {"a face with its own curvature is no neighbour", SIDES_1_AND_2, "ABC", dpp, 3.0,
       [](MeshSizing& s) { s.face_curvature.push_back({1, 0.5}); }, {2, 1, 2}},
      {"a neighbour between other regions", SIDES_1_AND_2, "ABC", b_elsewhere, 3.0, none, {2, 1, 2}},
      {"a neighbour of another sheet", SIDES_1_AND_2, "ABC", b_other_sheet, 3.0, none, {2, 1, 2}},
      {"a diagonal equal to the size", SIDES_1_AND_2, "ABC", dpp, root5, none, {0, 1, 2}},
      {"a diagonal just below the size", SIDES_1_AND_2, "ABC", dpp, std::nextafter(root5, 10.0), none, {1, 1, 2}},
      {"equal lengths: the smaller id (B)", SIDES_2_AND_2, "ABC", dpp, 3.0, none, {1, 1, 2}},
      {"equal lengths: the smaller id (C)", SIDES_2_AND_2, "ACB", dpp, 3.0, none, {1, 1, 2}},
      {"the larger diagonal is root", {"ABB"}, "AB", {discrete_face(), discrete_face()}, 10.0, none, {1, 1}},
      {"the larger diagonal is root, ids swapped", {"ABB"}, "BA", {discrete_face(), discrete_face()}, 10.0, none, {0, 0}},
      {"equal diagonals: the first candidate stays root", {"AB"}, "AB", {discrete_face(), discrete_face()}, 10.0, none,
       {0, 0}},
      {"equal diagonals, ids swapped", {"AB"}, "BA", {discrete_face(), discrete_face()}, 10.0, none, {0, 0}},
      {"a planar face joins through a discrete one", {"PDQ"}, "PDQ", {plane_face(), discrete_face(), plane_face()}, 10.0,
       none, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto sheet = tessark::testing::square_sheet(c.rows, c.letters, c.faces);
    MeshSizing sizing;
    c.sizing(sizing);
    const SizeField field = tessark::testing::constant_size(c.size);
    const surface::FaceGroups groups = surface::group_faces(sheet.plc, sheet.model, field, sizing);
    EXPECT_EQ(groups.group, c.group) << c.what;
    ASSERT_EQ(groups.interior.size(), sheet.model.edges.size()) << c.what;
    for (std::size_t e = 0; e < sheet.model.edges.size(); ++e)
      if (sheet.model.edges[e].coedges.size() < 2) {
        EXPECT_EQ(groups.interior[e], 0) << c.what << ": edge " << e;
      }
  }
}

TEST(FaceGrouping, EdgesInsideAGroupAreInterior) {
  const auto sheet = tessark::testing::square_sheet(SIDES_1_AND_2, "ABC", {discrete_face(), plane_face(), plane_face()});
  const surface::FaceGroups groups =
      surface::group_faces(sheet.plc, sheet.model, tessark::testing::constant_size(3.0), MeshSizing{});
  ASSERT_EQ(groups.group, (std::vector<std::uint64_t>{1, 1, 2}));
  std::vector<std::uint8_t> expected(sheet.model.edges.size(), 0);
  expected[edge_through(sheet.model, {4, -0.5, 0})] = 1;  // A–B, inside the group
  EXPECT_EQ(groups.interior, expected);
  EXPECT_EQ(groups.interior[edge_through(sheet.model, {4.5, -2, 0})], 0);  // A–C, across groups

  // All three in one group: B–C never meet along an edge, A–B and A–C are inside.
  const auto all = tessark::testing::square_sheet(SIDES_1_AND_2, "ABC",
                                                  {discrete_face(), discrete_face(), discrete_face()});
  const surface::FaceGroups one = surface::group_faces(all.plc, all.model, tessark::testing::constant_size(5.0), {});
  EXPECT_EQ(one.group, (std::vector<std::uint64_t>{1, 1, 1}));
  std::vector<std::uint8_t> inside(all.model.edges.size(), 0);
  inside[edge_through(all.model, {4, -0.5, 0})] = inside[edge_through(all.model, {4.5, -2, 0})] = 1;
  EXPECT_EQ(one.interior, inside);
}

TEST(FaceGrouping, PlanarCreasesStayBetweenGroups) {
  // P and Q are planar and meet along x = 2, where the sheet folds by `angle`; D, below
  // them, is discrete and folds with them. Both small planes share their longest side
  // with D, but joining both would bury the fold between them inside one composite face.
  struct Case {
    const char* what;
    double degrees;
    SheetFaceSpec p, q;
    std::vector<std::uint64_t> group;
  };
  const Case cases[] = {
      {"a 45-degree fold between planes stays an edge", 45, plane_face(), plane_face(), {2, 1, 2}},
      {"a 20-degree fold is smooth enough to group", 20, plane_face(), plane_face(), {2, 2, 2}},
      {"between discrete faces the remesher keeps folds", 45, discrete_face(), discrete_face(), {2, 2, 2}},
      {"a plane and a discrete face across a fold", 45, plane_face(), discrete_face(), {2, 1, 2}},
  };
  for (const Case& c : cases) {
    const double slope = std::tan(c.degrees * std::numbers::pi / 180);
    const auto sheet = tessark::testing::square_sheet({"PPQQ", "DDDD"}, "PQD", {c.p, c.q, discrete_face()},
                                                      [&](double x, double) { return std::max(0.0, x - 2) * slope; });
    const surface::FaceGroups groups =
        surface::group_faces(sheet.plc, sheet.model, tessark::testing::constant_size(10.0), MeshSizing{});
    EXPECT_EQ(groups.group, c.group) << c.what;
    const std::size_t fold = edge_through(sheet.model, {2, -0.5, 0});
    EXPECT_EQ(groups.interior[fold], c.group[0] == c.group[1] ? 1 : 0) << c.what;
  }
}
