// The sorted edge table against a brute-force sort of every registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "geometry-kernel/geom/mesh_edges.hpp"

using namespace tessark;

namespace {

std::vector<std::pair<std::uint64_t, std::uint32_t>> brute_force(const std::vector<std::array<std::uint32_t, 3>>& tris) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  for (std::uint32_t t = 0; t < tris.size(); ++t)
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint32_t a = tris[t][k], b = tris[t][(k + 1) % 3];
      out.push_back({(std::uint64_t{std::min(a, b)} << 32) | std::max(a, b), 3 * t + k});
    }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Random soups over few vertices (many repeated edges, edges used in both directions),
// a fan whose hub has hundreds of registrations, one triangle, and none.
TEST(MeshEdges, SortedByKeyThenPlace) {
  std::mt19937 rng(5);
  std::vector<std::vector<std::array<std::uint32_t, 3>>> meshes{{}, {{7, 2, 5}}};
  for (std::uint32_t vertices : {3u, 10u, 1000u}) {
    std::uniform_int_distribution<std::uint32_t> pick(0, vertices - 1);
    std::vector<std::array<std::uint32_t, 3>> soup(500);
    for (auto& t : soup) t = {pick(rng), pick(rng), pick(rng)};
    meshes.push_back(soup);
  }
  std::vector<std::array<std::uint32_t, 3>> fan;
  for (std::uint32_t i = 1; i <= 300; ++i) fan.push_back(i % 2 ? std::array{0u, i, i % 300 + 1} : std::array{i, 0u, i % 300 + 1});
  fan.push_back({0, 5, 6});
  meshes.push_back(fan);
  for (const auto& mesh : meshes) {
    const std::vector<EdgeUse> uses = sorted_edge_uses(mesh);
    const auto expected = brute_force(mesh);
    ASSERT_EQ(uses.size(), expected.size());
    for (std::size_t i = 0; i < uses.size(); ++i)
      ASSERT_EQ(std::tie(uses[i].key, uses[i].place), std::tie(expected[i].first, expected[i].second)) << i;
  }
}
