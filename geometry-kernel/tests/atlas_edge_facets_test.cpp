// The facet adjacency of an atlas face against a plain ordered map filled facet by
// facet: edges in the order first met, each with its facets in order (twice for a
// facet that has it twice), every facet's three edges, and look-ups of present and
// absent vertex pairs, for vertex ids from a few small ones to the whole 32-bit range.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "geometry-kernel/tet/surface/atlas/edge_facets.hpp"

namespace tessark {
namespace {

using Facet = std::array<std::uint32_t, 3>;

// `count` facets of random vertices drawn from `ids`.
std::vector<Facet> random_facets(std::size_t count, const std::vector<std::uint32_t>& ids, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
  std::vector<Facet> out(count);
  for (Facet& f : out)
    for (std::uint32_t& v : f) v = ids[pick(rng)];
  return out;
}

std::vector<std::uint32_t> id_range(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < count; ++i) ids.push_back(first + i);
  return ids;
}

void expect_matches_brute_force(const std::vector<Facet>& facets, const std::string& name) {
  std::vector<atlas::VertexPair> order;
  std::map<atlas::VertexPair, std::vector<std::uint32_t>> lists;
  for (std::uint32_t f = 0; f < facets.size(); ++f)
    for (int k = 0; k < 3; ++k) {
      const auto e = atlas::vertex_pair(facets[f][k], facets[f][(k + 1) % 3]);
      auto [it, fresh] = lists.try_emplace(e);
      if (fresh) order.push_back(e);
      it->second.push_back(f);
    }

  const atlas::EdgeFacets edges(facets);
  ASSERT_EQ(edges.size(), order.size()) << name;
  std::size_t e = 0;
  edges.for_each([&](const atlas::VertexPair& key, std::span<const std::uint32_t> list) {
    ASSERT_EQ(key, order[e]) << name << " edge " << e;
    EXPECT_EQ(std::vector<std::uint32_t>(list.begin(), list.end()), lists[key]) << name << " edge " << e;
    EXPECT_EQ(edges.key(e), key) << name;
    const auto found = edges.find(key);
    ASSERT_TRUE(found.has_value()) << name << " edge " << e;
    EXPECT_EQ(found->data(), list.data()) << name << " edge " << e;
    ++e;
  });
  for (std::uint32_t f = 0; f < facets.size(); ++f)
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t id = edges.edge_of(f, k);
      ASSERT_LT(id, edges.size()) << name;
      EXPECT_EQ(edges.key(id), atlas::vertex_pair(facets[f][k], facets[f][(k + 1) % 3])) << name;
      EXPECT_EQ(edges.facets_at(f, k).data(), edges.value(id).data()) << name;
    }
  // Pairs no facet has: reversed keys and pairs of vertices never joined.
  for (const auto& [key, list] : lists) {
    if (key[0] != key[1]) { EXPECT_FALSE(edges.find({key[1], key[0]}).has_value()) << name; }
    const atlas::VertexPair absent{key[0], key[1] == std::numeric_limits<std::uint32_t>::max() ? 0u : key[1] + 1};
    if (!lists.contains(absent)) { EXPECT_FALSE(edges.find(absent).has_value()) << name; }
  }
}

TEST(AtlasEdgeFacets, MatchesAnOrderedMapFilledFacetByFacet) {
  const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::string name;
    std::vector<Facet> facets;
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {{7, 3, 5}}},
      // A facet with a repeated vertex has the edge (v, v) and lists itself twice
      // under the edge of its two distinct vertices.
      {"degenerate", {{4, 4, 9}, {9, 4, 4}, {2, 2, 2}, {4, 9, 1}}},
      {"same facet twice", {{0, 1, 2}, {2, 1, 0}, {0, 1, 2}}},
      {"few ids, many shared edges", random_facets(500, id_range(0, 12), 1)},
      {"a mesh-like spread", random_facets(20000, id_range(1000, 9000), 2)},
      {"ids near the top", random_facets(3000, id_range(top - 700, 701), 3)},
      // Ids from 0 to 2^32 - 1: keys of the full 64 bits.
      {"whole range", random_facets(3000, {0, 1, 2, 1u << 31, top - 2, top - 1, top, 65535, 65536, 123456789}, 4)},
  };
  for (const Case& c : cases) expect_matches_brute_force(c.facets, c.name);
}

}  // namespace
}  // namespace tessark
