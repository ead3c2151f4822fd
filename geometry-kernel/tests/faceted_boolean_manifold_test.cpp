// The faceted boolean against manifold3d on the same meshes (made and measured by
// manifold_reference.py): offset and rotated cubes, spheres from manifold3d's own meshes,
// a sphere and a box, a box minus an inner box and touching boxes; the volumes and
// surface areas of A − B and A ∩ B agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/tests/support/source_dir.hpp"
#include "geometry-kernel/geom/faceted_boolean.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

using namespace tessark;

namespace {

FacetedSolid from_json(const nlohmann::json& m) {
  std::vector<Vec3> points;
  for (const auto& p : m["points"]) points.push_back({p[0].get<double>(), p[1].get<double>(), p[2].get<double>()});
  std::vector<std::array<int, 3>> faces;
  for (const auto& t : m["triangles"]) faces.push_back({t[0].get<int>(), t[1].get<int>(), t[2].get<int>()});
  return tessark::testing::mesh_solid(points, faces);
}

}  // namespace

TEST(FacetedBooleanManifold, VolumesAndAreasAgree) {
  char dir_tmpl[] = "/tmp/quellon_manifold_XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  const std::string cmd = std::string(QUELLON_PYTHON) + " " + quellon::test_support::source_dir() +
                          "/geometry-kernel/tests/manifold_reference.py " + dir + "/cases.json";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const nlohmann::json cases = nlohmann::json::parse(std::ifstream(dir + "/cases.json"));
  std::system(("rm -rf " + dir).c_str());
  ASSERT_GE(cases.size(), 7u);
  for (const auto& c : cases) {
    const FacetedSolid a = from_json(c["a"]), b = from_json(c["b"]);
    for (BooleanOp op : {BooleanOp::Difference, BooleanOp::Intersection}) {
      const auto& ref = c[op == BooleanOp::Difference ? "difference" : "intersection"];
      SCOPED_TRACE(c["name"].get<std::string>() + (op == BooleanOp::Difference ? ", difference" : ", intersection"));
      auto out = boolean_faceted(a, b, op);
      ASSERT_TRUE(out.ok()) << to_text(out.error());
      EXPECT_NEAR(tessark::testing::volume(*out), ref["volume"].get<double>(), 1e-9);
      EXPECT_NEAR(tessark::testing::area(*out), ref["area"].get<double>(), 1e-9);
    }
  }
}
