// STEP models written by gmsh (OpenCASCADE): lines, circles, ellipses and B-splines
// of boxes, analytic solids, fillets, a loft and swept splines. Every edge sample must
// lie on gmsh's curve within 1e-9 of the model size and no chord may leave it by more
// than the chord tolerance c = 1e-3 of the size; every face's domain must reproduce
// its model points through the surface, with closed, consistently oriented loops;
// every face's facets must lie on gmsh's faces within 2c, keep the bound segments as
// edges and face as the face's sense says, the same on 1, 2 and 8 threads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/step/tessellate/coincident_edges.hpp"
#include "geometry-kernel/step/tessellate/edge_samples.hpp"
#include "geometry-kernel/step/tessellate/face_domain.hpp"
#include "geometry-kernel/step/tessellate/face_triangles.hpp"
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
            if (domain.surface.periodicity[dir].periodic) {
              EXPECT_LE(std::abs(loop.params[next][dir] - loop.params[k][dir]),
                        domain.surface.periodicity[dir].period / 6 + 1e-12)
                  << "loop " << l << " at " << k;
            }
        }
      }
    }
  }
}

// The faces of one model tessellated on `threads` threads, rounds of finer samples on
// the edges that Split results name, as the reader's driver does (at most five, the
// last without diagnosis).
struct GmshFacesRun {
  TessContext context;
  std::vector<FaceResult> results;
};

GmshFacesRun gmsh_faces_run(const StepBrep& brep, double size, int threads) {
  GmshFacesRun run{tessellate::make_context(brep), {}};
  run.context.chord_tol = 1e-3 * size;
  std::vector<std::uint64_t> factors(brep.edges.size(), 1);
  tbb::task_arena arena(threads);
  for (int round = 0; round < 5; ++round) {
    run.context.samples.clear();
    for (std::size_t e = 0; e < brep.edges.size(); ++e)
      run.context.samples.push_back(tessellate::edge_samples(run.context, brep.edges[e], factors[e]));
    tessellate::merge_coincident_edges(brep, run.context.samples, run.context.point_tol);
    run.results.assign(brep.faces.size(), FaceResult{});
    arena.execute([&] {
      tbb::parallel_for(std::size_t{0}, brep.faces.size(), [&](std::size_t f) {
        run.results[f] = tessellate::tessellate_face(run.context, brep.faces[f], round < 4);
      });
    });
    bool split = false;
    for (const FaceResult& r : run.results)
      if (const auto* s = std::get_if<FaceResult::Split>(&r.value))
        for (const auto& seg : s->segments)
          for (std::size_t e = 0; e < brep.edges.size(); ++e) {
            const std::vector<Vec3>& p = run.context.samples[e].points;
            for (std::size_t k = 0; k + 1 < p.size(); ++k)
              if ((p[k] == seg[0] && p[k + 1] == seg[1]) || (p[k] == seg[1] && p[k + 1] == seg[0])) {
                factors[e] *= 2, split = true;
                break;
              }
          }
    if (!split) break;
  }
  return run;
}

TEST(StepTessellateGmsh, FacetsLieOnGmshFacesAndKeepTheirBounds) {
  const json written = gmsh_answers({{"mode", "write"}, {"models", kModels}});
  ASSERT_EQ(written.size(), kModels.size()) << "gmsh did not answer";
  json closest = {{"mode", "faces"}, {"models", json::array()}};
  std::vector<double> sizes;
  std::vector<std::vector<std::uint32_t>> centroid_faces(kModels.size());
  for (std::size_t m = 0; m < kModels.size(); ++m) {
    SCOPED_TRACE(kModels[m]);
    const Decoded d = decode(written[m]["step"]);
    const double size = written[m]["size"];
    sizes.push_back(size);
    const GmshFacesRun run = gmsh_faces_run(d.brep, size, 8);
    for (int threads : {1, 2}) {
      const GmshFacesRun again = gmsh_faces_run(d.brep, size, threads);
      for (std::size_t f = 0; f < run.results.size(); ++f) {
        const auto* a = std::get_if<FaceResult::Faceted>(&run.results[f].value);
        const auto* b = std::get_if<FaceResult::Faceted>(&again.results[f].value);
        ASSERT_TRUE(a != nullptr && b != nullptr);
        EXPECT_TRUE(a->triangles == b->triangles) << threads << " threads, face " << f;
      }
    }
    json centroids = json::array();
    for (std::size_t f = 0; f < d.brep.faces.size(); ++f) {
      const StepFace& face = d.brep.faces[f];
      SCOPED_TRACE("face #" + std::to_string(face.id));
      const auto* faceted = std::get_if<FaceResult::Faceted>(&run.results[f].value);
      ASSERT_NE(faceted, nullptr);
      EXPECT_FALSE(faceted->triangles.empty());
      const StepSurface& surface = d.brep.surfaces[face.surface];
      std::set<std::pair<Vec3, Vec3>> edges;
      std::size_t wrong_way = 0;
      for (const auto& t : faceted->triangles) {
        const Vec3 g = vec3::scale(vec3::add(vec3::add(t[0], t[1]), t[2]), 1.0 / 3);
        centroids.push_back(point_json(g));
        centroid_faces[m].push_back(face.id);
        for (int k = 0; k < 3; ++k) edges.insert(std::minmax(t[k], t[(k + 1) % 3]));
        const auto [u, v] = surface.params_of(g);
        const Vec3 n = surface.normal_at(u, v);
        const Vec3 facet = vec3::cross(vec3::sub(t[1], t[0]), vec3::sub(t[2], t[0]));
        if (vec3::norm(n) > 0.5 && vec3::dot(n, facet) * (face.sense ? 1 : -1) <= 0) ++wrong_way;
      }
      EXPECT_EQ(wrong_way, 0u);
      const auto domain = tessellate::face_domain(run.context, face);
      if (const auto* dom = std::get_if<FaceDomain>(&domain)) {
        std::size_t lost = 0;
        for (const FaceLoop& loop : dom->loops)
          for (std::size_t i = 0; i < loop.size(); ++i) {
            const Vec3 &a = loop.points[i], &b = loop.points[(i + 1) % loop.size()];
            if (a != b && !edges.contains(std::minmax(a, b))) ++lost;
          }
        EXPECT_EQ(lost, 0u);
      }
    }
    closest["models"].push_back({{"step", written[m]["step"]}, {"points", centroids}});
  }
  const json answer = gmsh_answers(closest);
  ASSERT_EQ(answer.size(), kModels.size()) << "gmsh did not answer";
  for (std::size_t m = 0; m < kModels.size(); ++m) {
    double worst = 0.0;
    std::size_t at = 0;
    for (std::size_t k = 0; k < answer[m].size(); ++k)
      if (const double x = answer[m][k]; x > worst) worst = x, at = k;
    // The oblique rim of the slanted cylinder runs across the grid rows: between it and
    // the first row the grid keeps clear of, triangles span up to 2.5 u steps (4.4c).
    const double bound = kModels[m] == "slanted" ? 5e-3 : 2e-3;
    EXPECT_LE(worst, bound * sizes[m]) << kModels[m] << ", face #" << centroid_faces[m][at] << " at "
                                      << closest["models"][m]["points"][at].dump();
  }
}

}  // namespace
