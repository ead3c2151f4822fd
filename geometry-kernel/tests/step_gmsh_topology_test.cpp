// STEP files read by our topology decoder and by gmsh (OpenCASCADE): cadquery
// assemblies (translated, rotated, nested, one part used twice) and gmsh's own files.
// Every vertex of each solid copy, moved by its placement, must meet a vertex of one
// of gmsh's volumes, which has as many faces; the names are the products cadquery wrote, and empty
// for gmsh's files, whose product is named by the translator.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/source_dir.hpp"
#include "geometry-kernel/step/topology.hpp"
#include "geometry-kernel/tests/python_reference.hpp"

using namespace tessark;
using nlohmann::json;

namespace {

std::string fixture_path(const std::string& name) {
  return quellon::test_support::source_dir() + "/geometry-kernel/tests/step_files/" + name;
}

std::string read_text(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// The vertex positions of a solid's faces, moved by its placement, without repeats.
// Seams (edges a face runs twice) are passed over: OpenCASCADE's import may re-cut a
// seam, and a sphere's pole that only the seam reaches then has no vertex of its own.
std::vector<Vec3> placed_vertices(const StepBrep& brep, const StepBrepSolid& solid) {
  std::set<std::size_t> vertices;
  for (std::size_t f : solid.faces) {
    std::multiset<std::size_t> edges;
    for (const StepBound& bound : brep.faces[f].bounds) {
      if (const auto* v = std::get_if<StepBound::VertexLoop>(&bound.value)) vertices.insert(v->vertex);
      else
        for (const StepOrientedEdge& e : std::get<StepBound::EdgeLoop>(bound.value).edges) edges.insert(e.edge);
    }
    for (std::size_t e : edges)
      if (edges.count(e) == 1) vertices.insert({brep.edges[e].start, brep.edges[e].end});
  }
  std::vector<Vec3> out;
  for (std::size_t v : vertices) out.push_back(solid.transform.apply_point(brep.points[v]));
  return out;
}

// Whether every point of ours meets one of theirs. Not the other way round: where a
// file bounds a closed face by a single vertex (a sphere), OpenCASCADE adds a seam
// edge and a second pole on import.
bool meets(const std::vector<Vec3>& ours, const json& theirs, double tolerance) {
  return std::all_of(ours.begin(), ours.end(), [&](const Vec3& p) {
    return std::any_of(theirs.begin(), theirs.end(), [&](const json& q) {
      return vec3::norm(vec3::sub(p, {q[0].get<double>(), q[1].get<double>(), q[2].get<double>()})) <= tolerance;
    });
  });
}

void expect_like_gmsh(const std::string& what, const std::string& text, const json& gmsh,
                      std::multiset<std::string> names) {
  SCOPED_TRACE(what);
  auto file = part21::parse(text);
  ASSERT_TRUE(file.ok()) << file.error().message;
  StepDecoder decoder(*file);
  auto decoded = step::decode_entities(decoder);
  ASSERT_TRUE(decoded.ok()) << "#" << decoded.error().id << ": " << decoded.error().message;
  const StepBrep& brep = decoder.brep;
  const json& volumes = gmsh["volumes"];
  ASSERT_EQ(brep.solids.size(), volumes.size());
  const double tolerance = 1e-9 * gmsh["size"].get<double>();
  std::vector<bool> used(volumes.size(), false);
  std::multiset<std::string> ours;
  for (std::size_t s = 0; s < brep.solids.size(); ++s) {
    const StepBrepSolid& solid = brep.solids[s];
    ours.insert(solid.name);
    const std::vector<Vec3> points = placed_vertices(brep, solid);
    std::size_t match = volumes.size();
    for (std::size_t v = 0; v < volumes.size() && match == volumes.size(); ++v)
      if (!used[v] && meets(points, volumes[v]["points"], tolerance)) match = v;
    ASSERT_LT(match, volumes.size()) << "solid " << s << " '" << solid.name << "' meets no volume of gmsh";
    used[match] = true;
    EXPECT_EQ(solid.faces.size(), volumes[match]["faces"].get<std::size_t>()) << "solid " << s;
  }
  EXPECT_EQ(ours, names);
}

TEST(StepGmshTopology, SolidsMeetGmshVolumes) {
  struct Fixture {
    const char* file;
    std::multiset<std::string> names;
  };
  const std::vector<Fixture> fixtures = {
      {"translated.step", {"plate", "post"}},
      {"rotated.step", {"bar", "ball", "drilled"}},
      {"nested.step", {"block", "pin", "column", "knob"}},
      {"twice.step", {"left", "left"}},
  };
  json input = {{"files", json::array()}, {"models", {"fused", "grid"}}};
  for (const Fixture& f : fixtures) input["files"].push_back(fixture_path(f.file));
  const json answer = tessark::testing::python_reference("gmsh_step_topology.py", input);
  ASSERT_TRUE(answer.is_object()) << "gmsh did not answer";
  ASSERT_EQ(answer["files"].size(), fixtures.size());
  for (std::size_t k = 0; k < fixtures.size(); ++k)
    expect_like_gmsh(fixtures[k].file, read_text(fixture_path(fixtures[k].file)), answer["files"][k],
                     fixtures[k].names);
  ASSERT_EQ(answer["models"].size(), 2u);
  expect_like_gmsh("gmsh fused", answer["models"][0]["step"], answer["models"][0], {""});
  expect_like_gmsh("gmsh grid", answer["models"][1]["step"], answer["models"][1], std::multiset<std::string>(
      std::initializer_list<std::string>{"", "", "", "", "", "", "", "", ""}));
}

}  // namespace
