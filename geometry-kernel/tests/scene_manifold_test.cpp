// Scene assembly against manifold3d and trimesh (scene_reference.py): random scenes of
// turned boxes, faceted spheres and cylinders with sheets across them. Each region's
// volume equals its solid minus the union of the later solids, each region's boundary
// is closed and consistently wound, and no two triangles of the complex meet improperly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "common/tests/support/source_dir.hpp"
#include "geometry-kernel/csg/selfcheck.hpp"
#include "geometry-kernel/geom/scene/assemble.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

using namespace tessark;

namespace {

Vec3 point(const nlohmann::json& p) { return {p[0].get<double>(), p[1].get<double>(), p[2].get<double>()}; }

FacetedSolid solid_from_json(const nlohmann::json& m) {
  std::vector<Vec3> points;
  for (const auto& p : m["points"]) points.push_back(point(p));
  std::vector<std::array<int, 3>> faces;
  for (const auto& t : m["triangles"]) faces.push_back({t[0].get<int>(), t[1].get<int>(), t[2].get<int>()});
  return tessark::testing::mesh_solid(points, faces);
}

// The outline a, b, c, d is cut along the diagonal a–c. Both triangles run the same way round as
// the outline, so they face the same side, and they go in as one face with a single facet.
FacetedSolid sheet_from_json(const nlohmann::json& quad) {
  const Vec3 a = point(quad[0]), b = point(quad[1]), c = point(quad[2]), d = point(quad[3]);
  FacetedSolid s;
  const tessark::Tri tris[2] = {{{a, b, c}}, {{a, c, d}}};
  s.push_face(PlanarFacet::make({a, b, c, d}), tris, 0);
  s.push_carrier({Carrier::Facets{}});
  return s;
}

// Gives an empty string when the script exits with 0, otherwise the whole command line, so that
// comparing the result with "" prints the command that failed.
std::string run(const std::string& args) {
  const std::string cmd = std::string(QUELLON_PYTHON) + " " + quellon::test_support::source_dir() +
                          "/geometry-kernel/tests/scene_reference.py " + args;
  return std::system(cmd.c_str()) == 0 ? std::string() : cmd;
}

}  // namespace

TEST(SceneAssembleManifold, HeavyRegionsMatchTheReference) {
  char dir_tmpl[] = "/tmp/quellon_scene_XXXXXX";
  // mkdtemp writes the unique name over the X's in place, hence the writable array instead of a
  // string literal.
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  ASSERT_EQ(run("make " + dir + "/scenes.json"), "");
  const nlohmann::json scenes = nlohmann::json::parse(std::ifstream(dir + "/scenes.json"));
  // The boundaries of all scenes are gathered here and checked by one Python run at the end;
  // want_volume grows in step with them, entry for entry.
  nlohmann::json boundaries = {{"regions", nlohmann::json::array()}};
  std::vector<double> want_volume;
  for (std::size_t s = 0; s < scenes.size(); ++s) {
    SCOPED_TRACE("scene " + std::to_string(s));
    std::vector<FacetedSolid> objects;
    std::vector<std::uint32_t> ids;
    std::vector<SheetEntry> sheets;
    for (const auto& m : scenes[s]["solids"]) {
      objects.push_back(solid_from_json(m));
      // Ids start at 1 because region 0 stands for the outside: object k owns region k + 1.
      ids.push_back(static_cast<std::uint32_t>(ids.size() + 1));
    }
    for (const auto& q : scenes[s]["sheets"])
      sheets.push_back({sheet_from_json(q), static_cast<std::uint32_t>(100 + sheets.size())});
    auto plc = scene::assemble(Scene{objects, ids, sheets});
    ASSERT_TRUE(plc.ok()) << to_text(plc.error());
    auto improper = selfcheck::improper_pairs(plc->vertices, plc->triangles);
    ASSERT_TRUE(improper.ok());
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(improper->empty()) << improper->size() << " improper pairs, first " << improper->front().first
                                   << " and " << improper->front().second;

    // Per region, its boundary wound outward and its volume.
    std::map<std::uint32_t, nlohmann::json> tris;
    std::map<std::uint32_t, double> volume;
    for (std::size_t i = 0; i < plc->triangles.size(); ++i) {
      const RegionPair r = plc->triangle_regions[i];
      // With one region on both sides the triangle bounds nothing, so it must come from a sheet.
      if (r.front == r.back) {
        EXPECT_NE(plc->triangle_sheets[i], 0u);
        continue;
      }
      const auto& t = plc->triangles[i];
      // Signed volume of the tetrahedron from the origin to the triangle: (1,0,0), (0,1,0),
      // (0,0,1) gives 1/6. Over a closed boundary wound outward these add up to the enclosed
      // volume.
      const double v = vec3::dot(plc->vertices[t[0]], vec3::cross(plc->vertices[t[1]], plc->vertices[t[2]])) / 6;
      if (r.back != 0) {
        volume[r.back] += v;
        tris[r.back].push_back({t[0], t[1], t[2]});
      }
      // The winding points from back to front, so for the front region it points inward: the
      // volume counts negative and two corners swap. A triangle with back 1 and front 2 adds v to
      // region 1 and takes v from region 2.
      if (r.front != 0) {
        volume[r.front] -= v;
        tris[r.front].push_back({t[0], t[2], t[1]});
      }
    }
    for (std::size_t k = 0; k < objects.size(); ++k) {
      const double want = scenes[s]["solids"][k]["region_volume"].get<double>();
      // A region without triangles reads as 0 here, which is right for a solid wholly covered by
      // later ones.
      EXPECT_NEAR(volume[static_cast<std::uint32_t>(k + 1)], want, 1e-9) << "region " << k + 1;
      // Such a region has no boundary to check; skipping both lists together keeps them aligned.
      if (want < 1e-9) continue;
      nlohmann::json points = nlohmann::json::array();
      // Every region carries the full vertex list, so its triangle indices hold without
      // renumbering.
      for (const Vec3& p : plc->vertices) points.push_back({p[0], p[1], p[2]});
      boundaries["regions"].push_back(
          {{"region", k + 1}, {"points", points}, {"triangles", tris[static_cast<std::uint32_t>(k + 1)]}});
      want_volume.push_back(want);
    }
  }
  {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python reads it.
    std::ofstream(dir + "/regions.json") << boundaries.dump();
  }
  ASSERT_EQ(run("check " + dir + "/regions.json " + dir + "/checked.json"), "");
  const nlohmann::json checked = nlohmann::json::parse(std::ifstream(dir + "/checked.json"));
  std::system(("rm -rf " + dir).c_str());
  // Stops here on a mismatch, since the loop pairs results with want_volume by position.
  ASSERT_EQ(checked.size(), want_volume.size());
  for (std::size_t i = 0; i < checked.size(); ++i) {
    SCOPED_TRACE("boundary " + std::to_string(i) + ", region " + std::to_string(checked[i]["region"].get<int>()));
    EXPECT_TRUE(checked[i]["watertight"].get<bool>());
    EXPECT_TRUE(checked[i]["winding_consistent"].get<bool>());
    EXPECT_NEAR(checked[i]["volume"].get<double>(), want_volume[i], 1e-9);
  }
}
