// STEP curves written by gmsh (OpenCASCADE): circles, ellipses and B-splines, rational
// and not, in general position. Our points on a parameter grid must lie on gmsh's
// curve read back from the same file, and our inversion of gmsh's points must land on
// those points.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <numbers>
#include <string>
#include <vector>

#include "geometry-kernel/step/curve_entities.hpp"
#include "geometry-kernel/step/entities.hpp"
#include "geometry-kernel/tests/python_reference.hpp"

using namespace tessark;
using nlohmann::json;

namespace {

json gmsh_answers(const json& input) { return tessark::testing::python_reference("gmsh_step_curves.py", input); }

Vec3 vec_of(const json& j) { return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>()}; }

// The one curve of a file gmsh wrote, which it writes as a TRIMMED_CURVE.
StepCurve curve_of(const std::string& text) {
  auto file = part21::parse(text);
  EXPECT_TRUE(file.ok());
  const auto trimmed = file->ids_of_type("TRIMMED_CURVE");
  EXPECT_EQ(trimmed.size(), 1u);
  const StepDecoder decoder(*file);
  auto curve = step::read_curve(decoder, trimmed.at(0));
  EXPECT_TRUE(curve.ok()) << (curve ? "" : curve.error().message);
  return std::move(curve).value();
}

TEST(StepGmshCurves, PointsAndInversionMatchGmsh) {
  const json specs = json::array({
      {{"kind", "circle"}, {"centre", {1, 2, 3}}, {"radius", 2.5}, {"z", {1, 2, 2}}, {"x", {0, 1, -1}}},
      {{"kind", "circle"}, {"centre", {-4, 0, 1e3}}, {"radius", 0.01}, {"z", {0, -1, 0}}, {"x", {1, 0, 0}}},
      {{"kind", "ellipse"}, {"centre", {0, 0, 0}}, {"radii", {3, 1}}, {"z", {0, 0, 1}}, {"x", {1, 1, 0}}},
      {{"kind", "ellipse"}, {"centre", {5, -1, 2}}, {"radii", {40, 39}}, {"z", {-1, 3, 1}}, {"x", {3, 1, 0}}},
      {{"kind", "bspline"},
       {"points", {{0, 0, 0}, {1, 2, 0}, {2, -1, 1}, {3, 1, 0}, {4, 0, -1}}},
       {"degree", 3},
       {"weights", {1, 0.7, 1.5, 1, 1}},
       {"knots", {0, 0.4, 1}},
       {"multiplicities", {4, 1, 4}}},
      {{"kind", "bspline"},
       {"points", {{0, 0, 0}, {10, 5, 0}, {20, 0, 3}, {30, -5, 0}, {40, 0, 0}, {50, 8, 1}, {60, 0, 0}}},
       {"degree", 2},
       {"weights", {1, 1, 1, 1, 1, 1, 1}},
       {"knots", {0, 1, 2, 2.5, 3, 7}},
       {"multiplicities", {3, 1, 1, 1, 1, 3}}},
      {{"kind", "bspline"},
       {"points", {{1, 1, 1}, {2, 3, 1}, {4, 3, 2}, {5, 1, 2}}},
       {"degree", 1},
       {"weights", {1, 2, 0.5, 1}},
       {"knots", {0, 1, 2, 3}},
       {"multiplicities", {2, 1, 1, 2}}},
  });
  const json written = gmsh_answers({{"mode", "write"}, {"curves", specs}});
  ASSERT_EQ(written.size(), specs.size()) << "gmsh did not answer";

  json closest_input = {{"mode", "closest"}, {"curves", json::array()}};
  std::vector<double> sizes;
  for (std::size_t c = 0; c < specs.size(); ++c) {
    const StepCurve curve = curve_of(written[c]["step"]);
    const std::string kind = specs[c]["kind"];
    ASSERT_EQ(curve.kind(), kind == "circle"    ? StepCurve::Kind::Circle
                            : kind == "ellipse" ? StepCurve::Kind::Ellipse
                                                : StepCurve::Kind::BSpline);
    // The size: the largest distance between two of gmsh's points.
    std::vector<Vec3> theirs;
    for (const json& p : written[c]["points"]) theirs.push_back(vec_of(p));
    double size = 0;
    for (const Vec3& a : theirs)
      for (const Vec3& b : theirs) size = std::max(size, vec3::norm(vec3::sub(a, b)));
    sizes.push_back(size);
    // gmsh's points come back onto themselves through our inversion.
    for (std::size_t k = 0; k < theirs.size(); ++k)
      EXPECT_LE(vec3::norm(vec3::sub(curve.point_at(curve.param_of(theirs[k])), theirs[k])), 1e-9 * size)
          << "curve " << c << " gmsh point " << k;
    // Our points on a grid of the curve's own parameter range.
    double lo = 0, hi = 2 * std::numbers::pi;
    if (const auto* b = std::get_if<StepCurve::BSpline>(&curve.value)) {
      lo = b->curve.knots[b->curve.degree];
      hi = b->curve.knots[b->curve.control_points.size()];
    }
    json ours = json::array();
    for (int k = 0; k <= 50; ++k) ours.push_back(curve.point_at(lo + (hi - lo) * k / 50.0));
    closest_input["curves"].push_back({{"step", written[c]["step"]}, {"points", ours}});
  }
  const json distances = gmsh_answers(closest_input);
  ASSERT_EQ(distances.size(), specs.size()) << "gmsh did not answer";
  for (std::size_t c = 0; c < specs.size(); ++c)
    for (std::size_t k = 0; k < distances[c].size(); ++k)
      EXPECT_LE(distances[c][k].get<double>(), 1e-9 * sizes[c]) << "curve " << c << " our point " << k;
}

}  // namespace
