// Files written by trimesh: we read the triangles trimesh reads back, and on closed and
// broken meshes (hole, flipped facet, duplicate, fin, inside out) our closedness verdict
// is trimesh's, with the volume turned positive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "geometry-kernel/geom/import/reader.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"
#include "geometry-kernel/model/primitive.hpp"
#include "geometry-kernel/tests/import_test_support.hpp"
#include "geometry-kernel/tests/python_reference.hpp"

using namespace tessark;
using nlohmann::json;

namespace {

TEST(ImportTrimesh, TrianglesAndVerdictsAgree) {
  tessark::testing::ScratchDir dir;
  // The script gets the scratch folder and returns one record per case, whose path is opened twice
  // below, so `dir` has to outlive the loop.
  const json cases = tessark::testing::python_reference("import_trimesh_fixtures.py", json{{"dir", dir.path}});
  ASSERT_TRUE(cases.is_array() && cases.size() == 54u) << "trimesh fixtures failed";
  for (const json& c : cases) {
    const std::string name = c["name"];
    auto read = import::read_triangles(c["path"]);
    ASSERT_TRUE(read.ok()) << name << ": " << read.error().text();
    const json& want = c["triangles"];
    ASSERT_EQ(read.value().size(), want.size()) << name;
    // Exact equality, with no tolerance: triangle order, corner order and every coordinate must
    // match the reference as doubles.
    for (std::size_t i = 0; i < want.size(); ++i)
      for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) ASSERT_EQ(read.value()[i].v[k][a], want[i][k][a].get<double>()) << name << " " << i;

    // Builds from the path, not from the triangles read above, so the verdict covers the whole
    // import.
    auto built = build_primitive(PrimitiveSpec{PrimitiveSpec::Import{c["path"], 40.0, true}}, std::nullopt);
    EXPECT_EQ(built.ok(), c["closed"].get<bool>()) << name << ": " << (built.ok() ? "" : built.error());
    if (!built.ok()) {
      // A refusal counts only if it is about closedness; another build error would otherwise pass
      // as agreement on an open mesh.
      EXPECT_NE(built.error().find(": surface not closed: "), std::string::npos) << built.error();
      continue;
    }
    const double volume = prim::signed_volume(built.value().triangles);
    // Only the reference loses its sign: for an inside-out mesh of volume -1, a result of 1
    // passes, while -1 is off by 2 and fails.
    EXPECT_NEAR(volume, std::abs(c["volume"].get<double>()), 1e-6 * std::abs(volume)) << name;
  }
}

}  // namespace
