// KernelModel::add_sheet: faceting of plates, discs, polygons and NURBS patches (the
// patch's grid against geomdl), sheet sizes, sources, and refusals that change nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "geometry-kernel/model/kernel_model.hpp"
#include "geometry-kernel/tests/python_reference.hpp"

using namespace tessark;
using nlohmann::json;

namespace {

// These tests add sheets to a KernelModel and compare the facets, carriers, sizes and sources it
// then holds with values worked out by hand or, for a NURBS patch, by geomdl. The helpers at the
// top build the disc and the patch and sum facet areas. The tests share no state, since each
// builds its own models. Within a test the order of adds matters, because sheets are read back by
// position and the refusal test expects an untouched model until its first accepted sheet.
double area(const FacetedSolid& s) {
  double a = 0.0;
  // Half the length of the edge cross product ignores winding, so a facet turned over still adds
  // its full area; direction has to be checked separately.
  for (const Tri& t : s.triangles) a += 0.5 * vec3::norm(vec3::cross(vec3::sub(t.v[1], t.v[0]), vec3::sub(t.v[2], t.v[0])));
  return a;
}

// The axis need not have unit length, and the default of 12 segments gives steps of 30°, on which
// the expected area and sample count rest.
Sheet disc(const Vec3& axis, std::uint64_t segments = 12) { return Sheet{Sheet::Disc{2.0, {1, 2, 3}, axis, segments}}; }

// A bicubic-by-quadratic patch (4 × 3 controls, weights off 1) whose first row of
// controls collapses into one point, a pole.
Sheet::Nurbs pole_patch() {
  // Controls are stored with j running fastest, so control (i, j) sits at 3i + j. Equal controls
  // in row i = 0 make the whole edge u = 0 one point whatever the weights are.
  Sheet::Nurbs n;
  n.degrees = {3, 2};
  n.counts = {4, 3};
  n.knots_u = {0, 0, 0, 0, 1, 1, 1, 1};
  n.knots_v = {0, 0, 0, 2, 2, 2};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) {
      n.control_points.push_back(i == 0 ? Vec3{0, 0, 1} : Vec3{double(i), double(j) - 1.0, 0.3 * i * j});
      n.weights.push_back(1.0 + 0.25 * ((i + j) % 3));
    }
  // These match knot positions: knots_u[3] = 0 to knots_u[4] = 1, and knots_v[2] = 0 to knots_v[3]
  // = 2, the parameter ranges the geomdl comparison samples.
  n.domain = {3, 4, 2, 3};
  n.segments = {4, 3};
  return n;
}

TEST(Sheets, SizesKeepTheSmallestAndSourcesAreKept) {
  // Both orders are tried, so neither "first wins" nor "last wins" would pass; 0.1 must remain
  // either way.
  for (const auto& sizes : {std::pair{0.2, 0.1}, std::pair{0.1, 0.2}}) {
    KernelModel model;
    const Sheet plate{Sheet::Plate{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
    auto first = model.add_sheet(plate, 7, sizes.first);
    auto second = model.add_sheet(plate, 7, sizes.second);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.value(), (std::pair<std::uint32_t, std::uint32_t>{0, 7}));
    // Reusing id 7 still adds a separate sheet: the first number advances to 1 while the id stays.
    EXPECT_EQ(second.value(), (std::pair<std::uint32_t, std::uint32_t>{1, 7}));
    EXPECT_EQ(model.sheet_sizes.at(7), 0.1);
    ASSERT_EQ(model.sheet_sources.size(), 2u);
    EXPECT_EQ(model.sheet_sources[1].sheet, plate);
    EXPECT_TRUE(model.sheet_sources[1].ops.empty());
  }
  KernelModel model;
  ASSERT_TRUE(model.add_sheet(disc({0, 0, 1}), 3, std::nullopt).ok());
  EXPECT_TRUE(model.sheet_sizes.empty());
}

TEST(Sheets, PlateAndDisc) {
  KernelModel model;
  ASSERT_TRUE(model.add_sheet(Sheet{Sheet::Plate{{1, 1, 1}, {2, 0, 0}, {0.5, 3, 0}}}, 1, std::nullopt).ok());
  const FacetedSolid& plate = model.sheets[0].sheet;
  ASSERT_EQ(plate.triangles.size(), 2u);
  EXPECT_EQ(plate.triangles[0].v, (std::array<Vec3, 3>{Vec3{1, 1, 1}, {3, 1, 1}, {3.5, 4, 1}}));
  EXPECT_DOUBLE_EQ(area(plate), 6.0);
  // The normal is the plain cross product (2, 0, 0) × (0.5, 3, 0) = (0, 0, 6), not scaled to unit
  // length.
  EXPECT_EQ(std::get<Carrier::Plane>(plate.carriers.at(0).value).normal, (Vec3{0, 0, 6}));
  ASSERT_EQ(plate.face_loops.size(), 1u);
  // Its corners are kept: nothing else need meet its outline there.
  EXPECT_EQ(plate.points, (std::vector<Vec3>{{1, 1, 1}, {3, 1, 1}, {3.5, 4, 1}, {1.5, 4, 1}}));

  for (const Vec3& axis : {Vec3{0, 0, 5}, Vec3{3, 0.1, 0}, Vec3{1, -1, 2}}) {
    ASSERT_TRUE(model.add_sheet(disc(axis), 2, std::nullopt).ok());
    const FacetedSolid& d = model.sheets.back().sheet;
    EXPECT_EQ(d.triangles.size(), 12u);
    EXPECT_NEAR(area(d), 3.0 * 2.0 * 2.0, 1e-12);  // 12 · ½ r² sin 30°
    ASSERT_EQ(d.edge_curves.size(), 1u);
    const auto& circle = std::get<EdgeCurve::Circle>(d.edge_curves[0].curve);
    ASSERT_EQ(d.edge_curves[0].samples.size(), 13u);
    EXPECT_EQ(d.edge_curves[0].samples.front(), d.edge_curves[0].samples.back());
    const Vec3 unit = vec3::scale(axis, 1.0 / vec3::norm(axis));
    for (int i = 0; i < 12; ++i) {
      // Sample i at angle 2πi/12 from the circle's x axis, square to the axis.
      const Vec3 r = vec3::sub(d.edge_curves[0].samples[i], circle.centre);
      // The cosine is the same for samples i and 12 − i, so this line fixes the spacing but not
      // the sense of turning.
      EXPECT_NEAR(vec3::dot(r, circle.x_axis), 2.0 * std::cos(M_PI * i / 6), 1e-12);
      EXPECT_NEAR(vec3::dot(r, unit), 0.0, 1e-12);
      // Triangles face along the axis.
      const Tri& t = d.triangles[i];
      EXPECT_GT(vec3::dot(vec3::cross(vec3::sub(t.v[1], t.v[0]), vec3::sub(t.v[2], t.v[0])), unit), 0.0);
    }
  }
}

TEST(Sheets, RefusalsChangeNothing) {
  KernelModel model;
  // The cell is filled with a recognisable error first, so that a refused add which cleared or
  // rebuilt it would show.
  model.brep_cell.get_or_init([] { return BrepValue{quellon::Error::value("kept")}; });
  // Taken in this order, the edges (0, 0)–(2, 2) and (2, 0)–(0, 2) cross at (1, 1).
  const Sheet eight{Sheet::Polygon{{{0, 0}, {2, 2}, {2, 0}, {0, 2}}, {}, {0, 0, 1}}};
  // The hole's corner (5, 2) lies outside the square, so two hole edges cross the side x = 4, at y
  // = 1.75 and y = 2.25.
  const Sheet crossing_hole{Sheet::Polygon{{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{{1, 1}, {5, 2}, {1, 3}}}, {}}};
  const std::pair<Sheet, std::string> cases[] = {
      {disc({0, 0, 0}), "axis must be nonzero"},
      {disc({0, 1e-200, 0}), "axis must be nonzero"},
      {eight, "sheet 4: the polygon's edges cross each other"},
      {crossing_hole, "sheet 4: the polygon's edges cross each other"},
  };
  for (const auto& [sheet, want] : cases) {
    // A size is passed along so that one recorded before validation would be left behind in
    // sheet_sizes.
    auto r = model.add_sheet(sheet, 4, 0.5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, want);
  }
  Sheet::Nurbs broken = pole_patch();
  // Index 5 is control (1, 2), away from the pole; one negative weight is enough for the patch to
  // be refused.
  broken.weights[5] = -1.0;
  auto r = model.add_sheet(Sheet{broken}, 4, 0.5);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_TRUE(model.sheets.empty() && model.sheet_sources.empty() && model.sheet_sizes.empty());
  ASSERT_NE(model.brep_cell.get(), nullptr);
  ASSERT_TRUE(std::holds_alternative<quellon::Error>(*model.brep_cell.get()));
  EXPECT_EQ(std::get<quellon::Error>(*model.brep_cell.get()).message, "kept");
  // A square with a square hole, and loops that only touch, are taken.
  const Sheet holed{Sheet::Polygon{{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{{1, 1}, {1, 3}, {3, 3}, {3, 1}}}, {0, 0, 2}}};
  ASSERT_TRUE(model.add_sheet(holed, 5, std::nullopt).ok());
  // 16 for the square less 4 for the hole.
  EXPECT_DOUBLE_EQ(area(model.sheets[0].sheet), 12.0);
  // An accepted sheet empties the cell, so a B-rep held from before the add is not served for the
  // changed model.
  EXPECT_EQ(model.brep_cell.get(), nullptr);
  // The hole shares the corner (0, 0) with the outline, and its other corners lie inside.
  const Sheet touching{Sheet::Polygon{{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{{0, 0}, {1, 2}, {2, 1}}}, {}}};
  EXPECT_TRUE(model.add_sheet(touching, 6, std::nullopt).ok());
}

TEST(Sheets, NurbsGridMatchesGeomdl) {
  KernelModel model;
  const Sheet::Nurbs n = pole_patch();
  auto r = model.add_sheet(Sheet{n}, 9, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const FacetedSolid& s = model.sheets[0].sheet;
  // 24 cell halves less the 3 that touch the pole with two corners.
  EXPECT_EQ(s.triangles.size(), 21u);
  EXPECT_EQ(s.carriers.at(0).kind(), CarrierKind::Nurbs);
  EXPECT_EQ(s.points.size(), 3u);  // the pole's two corners are one point

  json surface{{"degrees", {3, 2}}, {"counts", {4, 3}}, {"knots_u", n.knots_u}, {"knots_v", n.knots_v},
               {"weights", n.weights}};
  surface["points"] = json::array();
  for (const Vec3& p : n.control_points) surface["points"].push_back({p[0], p[1], p[2]});
  surface["params"] = json::array();
  // The order is u outer, v inner, 5 × 4 = 20 parameter pairs, which makes grid[0] the point S(0,
  // 0) at the pole.
  for (int i = 0; i <= 4; ++i)
    for (int j = 0; j <= 3; ++j) surface["params"].push_back({i / 4.0, 2.0 * j / 3.0});
  const json answer = tessark::testing::python_reference("geomdl_nurbs_reference.py", json{{"surfaces", {surface}}});
  ASSERT_TRUE(answer.is_object()) << "geomdl reference failed";
  const json& points = answer["surfaces"][0];
  // Every triangle corner is a grid point S(i/4, 2j/3); geomdl's grid point of the same
  // parameters agrees to rounding.
  std::vector<Vec3> grid;
  for (const json& p : points) grid.push_back({p[0][0].get<double>(), p[0][1].get<double>(), p[0][2].get<double>()});
  for (const Tri& t : s.triangles)
    for (const Vec3& corner : t.v) {
      // Triangles carry coordinates and no grid index, so each corner is matched to its nearest
      // grid point. This shows that no corner lies off the grid, not that every grid point is
      // used.
      double best = 1e300;
      for (const Vec3& g : grid) best = std::min(best, vec3::norm(vec3::sub(g, corner)));
      EXPECT_LT(best, 1e-12);
    }
  EXPECT_LT(vec3::norm(vec3::sub(s.points[0], grid[0])), 1e-12);
}

}  // namespace
