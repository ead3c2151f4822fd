// Sheet booleans against shapely on the same rings: area, shape and hole counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/tests/support/source_dir.hpp"
#include "geom/geometry.hpp"
#include "geom/sheet_outline.hpp"

using namespace quellon;
using tessark::Sheet;

namespace {

ObjectShape shapely_plate(Vec3 corner, Vec3 u, Vec3 v) { return {Sheet{Sheet::Plate{corner, u, v}}}; }
// The last argument, 24, gives an outline of 96 points, so areas follow the polygon and not the
// true circle.
ObjectShape shapely_disc(double r, Vec3 centre) { return {Sheet{Sheet::Disc{r, centre, {0, 0, 1}, 24}}}; }
ObjectShape shapely_polygon(tessark::Ring2 outer, std::vector<tessark::Ring2> holes) {
  return {Sheet{Sheet::Polygon{std::move(outer), std::move(holes), {0, 0, 0}}}};
}
// Starts counter-clockwise from (lo, lo); reversing the ring keeps the same region and changes
// only the winding.
tessark::Ring2 shapely_square(double lo, double hi, bool clockwise = false) {
  tessark::Ring2 r{{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
  if (clockwise) std::reverse(r.begin(), r.end());
  return r;
}

// The shapes of sheets lying in z = 0, as JSON rings.
nlohmann::json shapes_json(const std::vector<SheetOutline>& outlines) {
  nlohmann::json shapes = nlohmann::json::array();
  for (const SheetOutline& o : outlines) {
    nlohmann::json shape = nlohmann::json::array();
    auto ring = [](const tessark::Ring3& r) {
      nlohmann::json j = nlohmann::json::array();
      // Drops z, which loses nothing for sheets in z = 0. In each shape the outer ring comes first
      // and the holes follow.
      for (const Vec3& p : r) j.push_back({p[0], p[1]});
      return j;
    };
    shape.push_back(ring(o.outer));
    for (const auto& h : o.holes) shape.push_back(ring(h));
    shapes.push_back(shape);
  }
  return shapes;
}

// Flattens the objects into one list of shapes. An object made of several pieces adds one shape
// per piece, so the length of the list is the piece count.
nlohmann::json outlines_of(const Geometry& g, const std::vector<ObjectId>& ids) {
  std::vector<SheetOutline> all;
  for (ObjectId id : ids) {
    auto pieces = g.sheet_pieces(id);
    auto outlines = sheet_outlines(pieces.value());
    all.insert(all.end(), outlines->begin(), outlines->end());
  }
  return shapes_json(all);
}

struct ShapelyCase {
  const char* what;
  std::vector<ObjectShape> target;  // several: united first
  std::vector<ObjectShape> tools;
  size_t pieces_difference;
  size_t pieces_intersection;
};

}  // namespace

TEST(SheetBooleanShapely, AgreesOnAreaShapeAndHoles) {
  // The counts follow from the geometry. The bar covers x from 0.45 to 0.55 of a unit plate, which
  // leaves two strips and cuts out one. In the fourth case the frame is 1 wide: the plate removes
  // its lower left corner, and the disc of radius 1.2 at (3, 3) cuts both arms but misses (4, 4),
  // about 1.41 away, so two arms and a small corner remain.
  const std::vector<ShapelyCase> cases = {
      {"split by a bar", {shapely_plate({0, 0, 0}, {1, 0, 0}, {0, 1, 0})}, {shapely_plate({0.45, -1, 0}, {0.1, 0, 0}, {0, 3, 0})}, 2, 1},
      {"island in a hole", {shapely_plate({0, 0, 0}, {4, 0, 0}, {0, 4, 0})},
       {shapely_polygon(shapely_square(0.5, 3.5), {shapely_square(1.5, 2.5)})}, 2, 1},
      {"overlapping tools",
       {shapely_plate({0, 0, 0}, {2, 0, 0}, {0, 2, 0})},
       {shapely_disc(0.6, {0.7, 0.7, 0}), shapely_disc(0.6, {1.1, 0.9, 0}), shapely_plate({1.5, 1.5, 0}, {1, 0, 0}, {0, 1, 0})},
       1, 2},
      {"target with a hole, tools across its rim",
       {shapely_polygon(shapely_square(0, 4), {shapely_square(1, 3, true)})},
       {shapely_disc(1.2, {3, 3, 0}), shapely_plate({-1, -1, 0}, {2.2, 0, 0}, {0, 2.2, 0})},
       3, 2},
      {"two target pieces, overlapping, wound both ways",
       {shapely_polygon(shapely_square(0, 2), {}), shapely_polygon(shapely_square(1, 3, true), {})},
       {shapely_disc(0.4, {1.5, 1.5, 0})},
       1, 1},
  };
  nlohmann::json input = nlohmann::json::array();
  std::vector<std::pair<std::string, size_t>> expected_pieces;
  for (const ShapelyCase& c : cases) {
    for (SheetBooleanOp op : {SheetBooleanOp::Difference, SheetBooleanOp::Intersection}) {
      // Each operation gets a fresh Geometry, because a boolean rewrites its target and uses up
      // its tools.
      Geometry g;
      std::vector<ObjectId> target, tools;
      for (const ObjectShape& s : c.target) target.push_back(g.push_sheet(s, std::nullopt));
      for (const ObjectShape& s : c.tools) tools.push_back(g.push_sheet(s, std::nullopt));
      nlohmann::json item;
      item["op"] = op == SheetBooleanOp::Difference ? "difference" : "intersection";
      // The inputs are recorded before any boolean runs, while the target and tools still have
      // their own outlines.
      item["target"] = outlines_of(g, target);
      item["tools"] = outlines_of(g, tools);
      // sheet_boolean takes a single target, so several target sheets are first gathered under
      // target[0], the id that also holds the result.
      if (target.size() > 1) {
        ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Union, target[0], {target.begin() + 1, target.end()}).ok());
      }
      ASSERT_TRUE(g.sheet_boolean(op, target[0], tools).ok()) << c.what;
      item["result"] = outlines_of(g, {target[0]});
      input.push_back(item);
      expected_pieces.emplace_back(std::string(c.what) + ", " + item["op"].get<std::string>(),
                                   op == SheetBooleanOp::Difference ? c.pieces_difference : c.pieces_intersection);
    }
  }
  // mkdtemp writes the chosen name into this buffer, so it must be a writable array.
  char dir_tmpl[] = "/tmp/quellon_shapely_XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script reads it.
  std::ofstream(dir + "/in.json") << input.dump();
  const std::string cmd = std::string(QUELLON_PYTHON) + " " + quellon::test_support::source_dir() +
                          "/geom/tests/shapely_reference.py " + dir + "/in.json " + dir + "/out.json";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  nlohmann::json out = nlohmann::json::parse(std::ifstream(dir + "/out.json"));
  std::system(("rm -rf " + dir).c_str());
  ASSERT_EQ(out.size(), expected_pieces.size());
  // Results are matched to labels and counts by index, so the script's output must keep the order
  // of the input.
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(expected_pieces[i].first);
    const auto& r = out[i];
    EXPECT_GT(r["ref_area"].get<double>(), 0.0);
    EXPECT_NEAR(r["our_area"].get<double>(), r["ref_area"].get<double>(), 1e-8);
    // The shapes differ only by the grid rounding of the vertices along the outlines.
    EXPECT_LT(r["symdiff_area"].get<double>(), 1e-7);
    EXPECT_EQ(r["our_holes"], r["ref_holes"]);
    // The hole list has one entry per piece, zeros included, so its size is the number of pieces.
    EXPECT_EQ(r["our_holes"].size(), expected_pieces[i].second);
  }
}
