// Nearest distances of the B-rep facet index against CGAL's AABB tree (exact
// constructions) on faceted tori and on gmsh's surface meshes of curved solids.
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "geometry-kernel/brep/index.hpp"
#include "geometry-kernel/tests/python_reference.hpp"

// A namespace of its own: CI compiles the CGAL oracle files as one translation unit.
namespace brep_index_cgal_test {

using namespace tessark;

namespace {

using K = CGAL::Exact_predicates_exact_constructions_kernel;
using CgalTriangles = std::vector<K::Triangle_3>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<K, CGAL::AABB_triangle_primitive<K, CgalTriangles::const_iterator>>>;

// A torus about z, tilted by the grid's half-step twist, as n × m quads split in two.
std::vector<BrepFacet> faceted_torus(double major, double minor, int n, int m) {
  const double tau = 2 * std::numbers::pi;
  const auto at = [&](int i, int j) {
    const double u = tau * i / n, v = tau * (j + 0.5 * i) / m;
    const double r = major + minor * std::cos(v);
    return Vec3{r * std::cos(u), r * std::sin(u), minor * std::sin(v)};
  };
  std::vector<BrepFacet> facets;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) {
      const Vec3 a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      facets.push_back({a, b, c});
      facets.push_back({a, c, d});
    }
  return facets;
}

// Compares nearest distances at random points in 1.2 times the facets' box.
void expect_cgal_distances(const std::vector<BrepFacet>& facets, int queries, unsigned seed) {
  const BrepIndex index = BrepIndex::build(facets);
  CgalTriangles cgal;
  Aabb box;
  for (const BrepFacet& f : facets) {
    for (const Vec3& c : f) box.extend(c);
    cgal.emplace_back(K::Point_3(f[0][0], f[0][1], f[0][2]), K::Point_3(f[1][0], f[1][1], f[1][2]),
                      K::Point_3(f[2][0], f[2][1], f[2][2]));
  }
  Tree tree(cgal.cbegin(), cgal.cend());
  tree.accelerate_distance_queries();
  std::mt19937_64 rng(seed);
  for (int q = 0; q < queries; ++q) {
    Vec3 p;
    for (int a = 0; a < 3; ++a) {
      const double mid = 0.5 * (box.min[a] + box.max[a]), half = 0.6 * (box.max[a] - box.min[a]);
      p[a] = std::uniform_real_distribution<double>(mid - half, mid + half)(rng);
    }
    const auto [closest, primitive] = tree.closest_point_and_primitive(K::Point_3(p[0], p[1], p[2]));
    const double theirs = std::sqrt(CGAL::to_double(CGAL::squared_distance(closest, K::Point_3(p[0], p[1], p[2]))));
    FacetHit hit;
    index.nearest_facet_bounded(p, hit);
    ASSERT_EQ(hit.found, 1u);
    const double ours = std::sqrt(hit.value);
    EXPECT_NEAR(ours, theirs, 1e-12 * theirs + 1e-15) << q;
    EXPECT_EQ(index.distance(p, std::numeric_limits<double>::infinity()), ours) << q;
  }
}

}  // namespace

TEST(BrepIndexCgal, FacetedToriMatchTheAabbTree) {
  expect_cgal_distances(faceted_torus(1.0, 0.3, 96, 48), 3000, 1);
  expect_cgal_distances(faceted_torus(5.0, 0.05, 400, 8), 3000, 2);  // thin, long facets
}

TEST(BrepIndexCgal, GmshSurfaceMeshesMatchTheAabbTree) {
  for (const char* solid : {"sphere", "cylinder", "box_minus_sphere"}) {
    const nlohmann::json mesh = tessark::testing::python_reference("gmsh_surface_mesh.py", {{"solid", solid}, {"size", 0.08}});
    ASSERT_TRUE(mesh.is_object()) << solid;
    const auto points = mesh["points"].get<std::vector<Vec3>>();
    std::vector<BrepFacet> facets;
    for (const auto& t : mesh["triangles"]) facets.push_back({points[t[0]], points[t[1]], points[t[2]]});
    ASSERT_GT(facets.size(), 1000u) << solid;
    expect_cgal_distances(facets, 2000, 3);
  }
}

}  // namespace brep_index_cgal_test
