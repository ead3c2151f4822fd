#pragma once
// Runs trimesh_check.py (trimesh as an independent judge of closed surfaces) on named
// solids: per solid, whether trimesh finds it watertight and winding-consistent, and the
// volume it integrates. Corners are shared by exact equality, nothing else is merged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/tests/support/source_dir.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"

namespace tessark::testing {

struct NamedSolid {
  std::string name;
  FacetedSolid solid;
};

// The solid as shared points (by exact equality) and index triples.
inline nlohmann::json indexed_mesh(const NamedSolid& c) {
  std::map<Vec3, int> index;
  nlohmann::json points = nlohmann::json::array(), triangles = nlohmann::json::array();
  for (const Tri& t : c.solid.triangles) {
    nlohmann::json tri = nlohmann::json::array();
    for (const Vec3& p : t.v) {
      auto [it, inserted] = index.try_emplace(p, static_cast<int>(index.size()));
      if (inserted) points.push_back({p[0], p[1], p[2]});
      tri.push_back(it->second);
    }
    triangles.push_back(tri);
  }
  return {{"name", c.name}, {"points", points}, {"triangles", triangles}};
}

// trimesh's verdicts, one per solid in order; a null answer when the script fails.
inline nlohmann::json trimesh_verdicts(const std::vector<NamedSolid>& all) {
  char dir_tmpl[] = "/tmp/quellon_trimesh_XXXXXX";
  if (mkdtemp(dir_tmpl) == nullptr) return nullptr;
  const std::string dir = dir_tmpl;
  nlohmann::json input = nlohmann::json::array();
  for (const NamedSolid& c : all) input.push_back(indexed_mesh(c));
  std::ofstream(dir + "/in.json") << input.dump();
  const std::string cmd = std::string(QUELLON_PYTHON) + " " + quellon::test_support::source_dir() +
                          "/geometry-kernel/tests/trimesh_check.py " + dir + "/in.json " + dir + "/out.json";
  nlohmann::json out;
  if (std::system(cmd.c_str()) == 0) out = nlohmann::json::parse(std::ifstream(dir + "/out.json"), nullptr, false);
  std::system(("rm -rf " + dir).c_str());
  return out.is_discarded() ? nullptr : out;
}

// Every solid non-empty, watertight and consistently wound for trimesh, with a positive
// volume of ours equal to trimesh's within 1e-12 (relative above 1).
inline void expect_trimesh_agrees(const std::vector<NamedSolid>& all) {
  const nlohmann::json results = trimesh_verdicts(all);
  ASSERT_EQ(results.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    ASSERT_FALSE(all[i].solid.triangles.empty());
    EXPECT_TRUE(results[i]["watertight"].get<bool>());
    EXPECT_TRUE(results[i]["winding_consistent"].get<bool>());
    const double ours = prim::signed_volume(all[i].solid.triangles), theirs = results[i]["volume"].get<double>();
    EXPECT_GT(ours, 0.0);
    EXPECT_NEAR(ours, theirs, 1e-12 * std::max(1.0, std::abs(theirs)));
  }
}

}  // namespace tessark::testing
