// STEP surfaces written by gmsh (OpenCASCADE): every analytic kind, box fillets, a
// loft (degree 13, refitted), revolved and extruded B-spline profiles and a degree-7
// B-spline surface (refitted). gmsh's points of each face must map back onto
// themselves through our inversion, and our points on a grid of the face's parameter
// box must lie on gmsh's surface read from the same file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "geometry-kernel/step/surface_entities.hpp"
#include "geometry-kernel/tests/python_reference.hpp"

using namespace tessark;
using nlohmann::json;

namespace {

json gmsh_answers(const json& input) { return tessark::testing::python_reference("gmsh_step_surfaces.py", input); }

Vec3 vec_of(const json& j) { return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>()}; }

// The largest distance of a gmsh point from our surface point at its inverted
// parameters.
double inversion_gap(const StepSurface& s, const std::vector<Vec3>& points) {
  double worst = 0;
  for (const Vec3& p : points) {
    const auto [u, v] = s.params_of(p);
    worst = std::max(worst, vec3::norm(vec3::sub(s.point_at(u, v), p)));
  }
  return worst;
}

bool refitted(const std::string& model) { return model == "loft" || model == "degree7"; }

TEST(StepGmshSurfaces, PointsAndInversionMatchGmsh) {
  const std::vector<std::string> models = {"box",  "cylinder", "cone",          "sphere",           "torus",
                                           "fillets", "loft", "revolved_bspline", "extruded_bspline", "degree7"};
  const json written = gmsh_answers({{"mode", "write"}, {"models", models}});
  ASSERT_EQ(written.size(), models.size()) << "gmsh did not answer";
  json closest_input = {{"mode", "closest"}, {"models", json::array()}};
  std::vector<double> tolerances;
  for (std::size_t m = 0; m < models.size(); ++m) {
    const std::string text = written[m]["step"];
    auto file = part21::parse(text);
    ASSERT_TRUE(file.ok()) << models[m];
    StepDecoder decoder(*file);
    for (std::uint32_t face : file->ids_of_type("ADVANCED_FACE")) {
      auto surface_id = file->find_record(face, "ADVANCED_FACE")->ref_param(2);
      ASSERT_TRUE(surface_id.ok());
      auto index = step::read_surface(decoder, *surface_id);
      ASSERT_TRUE(index.ok()) << models[m] << ": #" << index.error().id << " " << index.error().message;
    }
    const std::vector<StepSurface>& ours = decoder.brep.surfaces;
    // The loft (degree 13) and the degree-7 surface come out refitted to degree 5.
    if (refitted(models[m]))
      for (const StepSurface& s : ours)
        if (const auto* n = std::get_if<StepSurface::Nurbs>(&s.value)) {
          EXPECT_LE(std::max(n->surface->degrees[0], n->surface->degrees[1]), 5u) << models[m];
        }
    const double size = written[m]["size"];
    // The refit of a high degree is accepted within 1e-4 of its net's diagonal, which
    // the model's box diagonal bounds here.
    const double tolerance = refitted(models[m]) ? size * 9.999999999999999e-05 : 1e-9 * size;
    tolerances.push_back(tolerance);
    json faces = json::array();
    for (std::size_t f = 0; f < written[m]["faces"].size(); ++f) {
      std::vector<Vec3> theirs;
      for (const json& p : written[m]["faces"][f]) theirs.push_back(vec_of(p));
      // The surface of ours that gmsh's face lies on.
      std::size_t best = 0;
      double best_gap = inversion_gap(ours.at(0), theirs);
      for (std::size_t s = 1; s < ours.size(); ++s)
        if (const double gap = inversion_gap(ours[s], theirs); gap < best_gap) best = s, best_gap = gap;
      EXPECT_LE(best_gap, tolerance) << models[m] << " face " << f;
      // Our grid over the parameter box of gmsh's points on it.
      // The revolved kinds give u in (−π, π]: a face across the seam is unwrapped. A
      // sphere's poles have no u of their own.
      const StepSurface::Kind kind = ours[best].kind();
      const bool revolved = kind != StepSurface::Kind::Plane && kind != StepSurface::Kind::Nurbs;
      std::vector<double> us;
      double v0 = 1e300, v1 = -1e300;
      for (const Vec3& p : theirs) {
        const auto [u, v] = ours[best].params_of(p);
        if (kind != StepSurface::Kind::Sphere || std::abs(v) < std::numbers::pi / 2 - 1e-6) us.push_back(u);
        v0 = std::min(v0, v), v1 = std::max(v1, v);
      }
      const auto [lo, hi] = std::minmax_element(us.begin(), us.end());
      if (revolved && *hi - *lo > std::numbers::pi)
        for (double& u : us)
          if (u < 0) u += 2 * std::numbers::pi;
      const double u0 = *std::min_element(us.begin(), us.end()), u1 = *std::max_element(us.begin(), us.end());
      json grid = json::array();
      for (int a = 0; a <= 10; ++a)
        for (int b = 0; b <= 10; ++b) grid.push_back(ours[best].point_at(u0 + (u1 - u0) * a / 10, v0 + (v1 - v0) * b / 10));
      faces.push_back(grid);
    }
    closest_input["models"].push_back({{"step", text}, {"faces", faces}});
  }
  const json distances = gmsh_answers(closest_input);
  ASSERT_EQ(distances.size(), models.size()) << "gmsh did not answer";
  for (std::size_t m = 0; m < models.size(); ++m)
    for (std::size_t f = 0; f < distances[m].size(); ++f) {
      double worst = 0;
      for (const json& d : distances[m][f]) worst = std::max(worst, d.get<double>());
      EXPECT_LE(worst, tolerances[m]) << models[m] << " face " << f;
    }
}

}  // namespace
