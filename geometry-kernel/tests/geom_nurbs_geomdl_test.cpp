// NURBS curves and surfaces against geomdl: points and first and second derivatives
// of random rational curves and surfaces of degrees 1 to 5 (and one above the small
// basis tables) with repeated inner knots, and the control points of cubic
// interpolation.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/tests/nurbs_test_support.hpp"
#include "geometry-kernel/tests/python_reference.hpp"

using namespace tessark;
using nlohmann::json;

namespace {

// One seeded generator makes random curves, surfaces and planar point sets; each is kept in a C++
// list and also appended to one JSON document, which a single run of the Python script answers.
// Answers are matched purely by position, so item i, parameter k and the derivative order must
// stand in the same place on both sides. Derivatives are held to a tolerance relative to their own
// order, interpolated control points to an absolute one.
json geomdl_answers(const json& input) { return tessark::testing::python_reference("geomdl_nurbs_reference.py", input); }

// Parameters inside the domain: random ones, every knot of the domain and both ends.
std::vector<double> params_of(std::mt19937_64& rng, const std::vector<double>& knots, std::size_t p, std::size_t n) {
  // The domain runs from knots[p] to knots[n], with n the number of control points. For p = 1 and
  // n = 4 the list gets 2 ends, 2 inner knots and 12 random values, 16 in all; a repeated inner
  // knot is simply tested twice.
  const double lo = knots[p], hi = knots[n];
  std::vector<double> t{lo, hi};
  for (std::size_t k = p + 1; k < n; ++k) t.push_back(knots[k]);
  for (int k = 0; k < 12; ++k) t.push_back(nurbs_test::uniform(rng, lo, hi));
  return t;
}

Vec3 vec_of(const json& j) { return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>()}; }

// Compares derivative sets order by order, relative to the largest reference norm of
// each order over all parameters (a derivative may pass through zero).
void expect_close(const std::vector<std::vector<Vec3>>& ours, const std::vector<std::vector<Vec3>>& ref,
                  const std::string& what) {
  // A failed ASSERT leaves only this helper, so the calling test goes on to its next curve or
  // surface. Reading ref[0] below needs a non-empty reference; the two domain ends in each
  // parameter list provide for that.
  ASSERT_EQ(ours.size(), ref.size()) << what;
  for (std::size_t order = 0; order < ref[0].size(); ++order) {
    // If an order is zero at every parameter, the scale stays 0 and our values must be exactly
    // zero too; a largest norm of 50 allows an error of 5e-11.
    double scale = 0;
    for (const auto& r : ref) scale = std::max(scale, vec3::norm(r[order]));
    for (std::size_t k = 0; k < ref.size(); ++k)
      EXPECT_LE(vec3::norm(vec3::sub(ours[k][order], ref[k][order])), 1e-12 * scale)
          << what << " parameter " << k << " derivative " << order;
  }
}

}  // namespace

TEST(NurbsGeomdl, CurvesSurfacesAndInterpolationMatch) {
  std::mt19937_64 rng(5812);
  std::vector<NurbsCurve> curves;
  std::vector<std::vector<double>> curve_params;
  json input = {{"curves", json::array()}, {"surfaces", json::array()}, {"interpolations", json::array()}};
  for (int round = 0; round < 24; ++round) {
    // Rounds 0 to 19 run four times through degrees 1 to 5, the last four use degree 9. Round 0
    // has the minimum of p + 1 = 2 control points, a single span; round 23 has 10 + 5 * 2 = 20.
    const std::size_t p = round < 20 ? 1 + round % 5 : 9;
    curves.push_back(nurbs_test::random_curve(rng, p, p + 1 + static_cast<std::size_t>(round % 6) * 2, 2.0, 0.4));
    const NurbsCurve& c = curves.back();
    curve_params.push_back(params_of(rng, c.knots, p, c.control_points.size()));
    input["curves"].push_back({{"degree", p},
                               {"knots", c.knots},
                               {"points", c.control_points},
                               {"weights", c.weights},
                               {"params", curve_params.back()}});
  }
  std::vector<NurbsSurface> surfaces;
  std::vector<std::vector<std::array<double, 2>>> surface_params;
  for (int round = 0; round < 16; ++round) {
    // The factor 3 keeps the two degrees from rising together: rounds 0 to 4 give (1, 2), (2, 5),
    // (3, 3), (4, 1) and (5, 4).
    const std::array<std::size_t, 2> degrees{1 + static_cast<std::size_t>(round) % 5,
                                             1 + static_cast<std::size_t>(round * 3 + 1) % 5};
    const std::array<std::size_t, 2> counts{degrees[0] + 1 + static_cast<std::size_t>(round % 4) * 2,
                                            degrees[1] + 2 + static_cast<std::size_t>(round % 3) * 2};
    surfaces.push_back(nurbs_test::random_surface(rng, degrees, counts, 1.0, 0.4));
    const NurbsSurface& s = surfaces.back();
    const std::vector<double> us = params_of(rng, s.knots_u, degrees[0], counts[0]);
    const std::vector<double> vs = params_of(rng, s.knots_v, degrees[1], counts[1]);
    surface_params.emplace_back();
    // Walks u in order and v in strides of 7, so that ends and knots of one direction meet varied
    // values of the other. The v lists have 15, 17 or 19 entries, none a multiple of 7, so each v
    // is used as well as each u; a length divisible by 7 would repeat a few values and skip the
    // rest.
    for (std::size_t k = 0; k < std::max(us.size(), vs.size()); ++k)
      surface_params.back().push_back({us[k % us.size()], vs[(k * 7) % vs.size()]});
    input["surfaces"].push_back({{"degrees", s.degrees},
                                 {"counts", s.counts},
                                 {"knots_u", s.knots_u},
                                 {"knots_v", s.knots_v},
                                 {"points", s.control_points},
                                 {"weights", s.weights},
                                 {"params", surface_params.back()}});
  }
  std::vector<std::vector<Point2>> data;
  for (int round = 0; round < 8; ++round) {
    data.emplace_back();
    for (const Vec3& p : nurbs_test::gentle_polygon(rng, 4 + static_cast<std::size_t>(round) * 3, 1.0))
      data.back().push_back({p[0], p[1]});
    input["interpolations"].push_back(data.back());
  }

  const json ref = geomdl_answers(input);
  // Must come before the lookups below: indexing a const json object with a key it lacks is
  // undefined behaviour, not an error that the test could report.
  ASSERT_TRUE(ref.contains("curves")) << "the geomdl script failed";
  for (std::size_t i = 0; i < curves.size(); ++i) {
    std::vector<std::vector<Vec3>> ours, theirs;
    for (std::size_t k = 0; k < curve_params[i].size(); ++k) {
      const auto d = curves[i].eval_d2(curve_params[i][k]);
      ours.push_back({d[0], d[1], d[2]});
      // The plain evaluation has to agree with entry 0 of the derivative set. The added 1 keeps
      // the limit above zero for points near the origin.
      EXPECT_LE(vec3::norm(vec3::sub(curves[i].eval(curve_params[i][k]), d[0])), 1e-14 * (1 + vec3::norm(d[0])));
      theirs.push_back({});
      for (const json& v : ref["curves"][i][k]) theirs.back().push_back(vec_of(v));
    }
    expect_close(ours, theirs, "curve " + std::to_string(i) + " degree " + std::to_string(curves[i].degree));
  }
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    std::vector<std::vector<Vec3>> ours, theirs;
    for (std::size_t k = 0; k < surface_params[i].size(); ++k) {
      const auto [u, v] = surface_params[i][k];
      const auto d = surfaces[i].eval_derivs(u, v);
      ours.push_back(std::vector<Vec3>(d.begin(), d.end()));
      EXPECT_LE(vec3::norm(vec3::sub(surfaces[i].point_at(u, v), d[0])), 1e-14 * (1 + vec3::norm(d[0])));
      theirs.push_back({});
      for (const json& v : ref["surfaces"][i][k]) theirs.back().push_back(vec_of(v));
    }
    expect_close(ours, theirs, "surface " + std::to_string(i));
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    const NurbsCurve2 c = NurbsCurve2::interpolate_cubic(data[i]);
    const json& theirs = ref["interpolations"][i];
    // Control points can agree one by one only if both sides choose the same parameters and knots,
    // so this checks those choices as well as the linear solve.
    ASSERT_EQ(theirs.size(), c.control_points.size());
    for (std::size_t k = 0; k < theirs.size(); ++k)
      for (std::size_t d = 0; d < 2; ++d)
        EXPECT_NEAR(c.control_points[k][d], theirs[k][d].get<double>(), 1e-10) << "interpolation " << i << " point " << k;
  }
}
