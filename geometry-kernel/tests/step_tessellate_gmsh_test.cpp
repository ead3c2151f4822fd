// STEP models written by gmsh (OpenCASCADE): lines, circles, ellipses and B-splines
// of boxes, analytic solids, fillets, a loft and swept splines. Every edge sample must
// lie on gmsh's curve within 1e-9 of the model size and no chord may leave it by more
// than the chord tolerance c = 1e-3 of the size; every face's domain must reproduce
// its model points through the surface, with closed, consistently oriented loops.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/step/tessellate/coincident_edges.hpp"
#include "geometry-kernel/step/tessellate/edge_samples.hpp"
#include "geometry-kernel/step/tessellate/face_domain.hpp"
#include "geometry-kernel/step/topology.hpp"
#include "geometry-kernel/tests/python_reference.hpp"

using namespace tessark;
using nlohmann::json;

namespace {

json gmsh_answers(const json& input) { return tessark::testing::python_reference("gmsh_step_edges.py", input); }

json point_json(const Vec3& p) { return json::array({p[0], p[1], p[2]}); }

struct Decoded {
  Part21File file;
  StepBrep brep;
};

Decoded decode(const std::string& text) {
  auto file = part21::parse(text);
  EXPECT_TRUE(file.ok());
  Decoded out{std::move(file).value(), {}};
  StepDecoder decoder(out.file);
  const auto decoded = step::decode_entities(decoder);
  EXPECT_TRUE(decoded.ok()) << "#" << decoded.error().id << ": " << decoded.error().message;
  out.brep = std::move(decoder.brep);
  return out;
}

const std::vector<std::string> kModels = {"box",   "cylinder", "cone", "sphere",           "torus",
                                          "fillets", "loft",   "revolved_bspline", "extruded_bspline",
                                          "slanted"};

TEST(StepTessellateGmsh, EdgeSamplesLieOnGmshCurves) {
  const json written = gmsh_answers({{"mode", "write"}, {"models", kModels}});
  ASSERT_EQ(written.size(), kModels.size()) << "gmsh did not answer";
  json closest = {{"mode", "closest"}, {"models", json::array()}};
  std::vector<double> sizes;
  for (std::size_t m = 0; m < kModels.size(); ++m) {
    SCOPED_TRACE(kModels[m]);
    const Decoded d = decode(written[m]["step"]);
    const double size = written[m]["size"];
    sizes.push_back(size);
    TessContext context = tessellate::make_context(d.brep);
    context.chord_tol = 1e-3 * size;
    for (const StepEdge& edge : d.brep.edges) context.samples.push_back(tessellate::edge_samples(context, edge, 1));
    tessellate::merge_coincident_edges(d.brep, context.samples, context.point_tol);
    json edges = json::array();
    for (const EdgeSamples& s : context.samples) {
      json points = json::array(), probes = json::array();
      for (const Vec3& p : s.points) points.push_back(point_json(p));
      for (std::size_t k = 0; k + 1 < s.points.size(); ++k)
        for (double f : {0.25, 0.5, 0.75})
          probes.push_back(point_json(vec3::add(s.points[k], vec3::scale(vec3::sub(s.points[k + 1], s.points[k]), f))));
      edges.push_back({{"points", points}, {"probes", probes}});
    }
    closest["models"].push_back({{"step", written[m]["step"]}, {"tolerance", 1e-9 * size}, {"edges", edges}});
  }
  const json answer = gmsh_answers(closest);
  ASSERT_EQ(answer.size(), kModels.size()) << "gmsh did not answer";
  for (std::size_t m = 0; m < kModels.size(); ++m)
    for (std::size_t e = 0; e < answer[m].size(); ++e) {
      double on = 0.0, chord = 0.0;
      for (const json& x : answer[m][e]["points"]) on = std::max(on, x.get<double>());
      for (const json& x : answer[m][e]["probes"]) chord = std::max(chord, x.get<double>());
      EXPECT_LE(on, 1e-9 * sizes[m]) << kModels[m] << " edge " << e;
      EXPECT_LE(chord, 1e-3 * sizes[m]) << kModels[m] << " edge " << e;
    }
}

// Every face of gmsh's models: a domain (or a whole-surface grid), never a failure; its
// loops closed in the plane (no jump of a period between neighbours),
// the outer one first and counter-clockwise, the holes clockwise, and every loop
// point's surface point its model point.
TEST(StepTessellateGmsh, FaceDomainsReproduceTheirPoints) {
  const json written = gmsh_answers({{"mode", "write"}, {"models", kModels}});
  ASSERT_EQ(written.size(), kModels.size()) << "gmsh did not answer";
  for (std::size_t m = 0; m < kModels.size(); ++m) {
    SCOPED_TRACE(kModels[m]);
    const Decoded d = decode(written[m]["step"]);
    const double size = written[m]["size"];
    TessContext context = tessellate::make_context(d.brep);
    context.chord_tol = 1e-3 * size;
    for (const StepEdge& edge : d.brep.edges) context.samples.push_back(tessellate::edge_samples(context, edge, 1));
    tessellate::merge_coincident_edges(d.brep, context.samples, context.point_tol);
    // The loft's surface comes out refitted to degree 5, within 1e-4 of the size.
    const double tolerance = kModels[m] == "loft" ? 1e-4 * size : 1e-9 * size;
    for (const StepFace& face : d.brep.faces) {
      SCOPED_TRACE("face #" + std::to_string(face.id));
      const auto result = tessellate::face_domain(context, face);
      if (const auto* r = std::get_if<FaceResult>(&result)) {
        const auto* failed = std::get_if<FaceResult::Failed>(&r->value);
        EXPECT_EQ(failed, nullptr) << failed->message;
        continue;
      }
      const FaceDomain& domain = std::get<FaceDomain>(result);
      ASSERT_FALSE(domain.loops.empty());
      for (std::size_t l = 0; l < domain.loops.size(); ++l) {
        const FaceLoop& loop = domain.loops[l];
        ASSERT_GE(loop.size(), 3u);
        EXPECT_EQ(polygon::orientation2d(loop.params), l == 0 ? Sign::Positive : Sign::Negative) << "loop " << l;
        double worst = 0.0;
        for (std::size_t k = 0; k < loop.size(); ++k)
          worst = std::max(worst, vec3::norm(vec3::sub(domain.surface.point_at(loop.params[k]), loop.points[k])));
        EXPECT_LE(worst, tolerance) << "loop " << l;
        // Closed: no step between neighbours (the last to the first included) longer
        // than a sixth of a turn in a periodic direction.
        for (std::size_t k = 0; k < loop.size(); ++k) {
          const std::size_t next = (k + 1) % loop.size();
          for (int dir = 0; dir < 2; ++dir)
            if (domain.surface.periodicity[dir].periodic)
              EXPECT_LE(std::abs(loop.params[next][dir] - loop.params[k][dir]),
                        domain.surface.periodicity[dir].period / 6 + 1e-12)
                  << "loop " << l << " at " << k;
        }
      }
    }
  }
}

}  // namespace
