// Nearest points of discrete surfaces against CGAL's AABB tree with exact
// constructions: a soup of random and sliver (needle and cap) triangles.
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry-kernel/geom/discrete.hpp"

// A namespace of its own: CI compiles the CGAL oracle files as one translation unit.
namespace geom_discrete_cgal_test {

using namespace tessark;

namespace {

using K = CGAL::Exact_predicates_exact_constructions_kernel;
using CgalTriangles = std::vector<K::Triangle_3>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<K, CGAL::AABB_triangle_primitive<K, CgalTriangles::const_iterator>>>;

double uniform(std::mt19937_64& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

}  // namespace

TEST(DiscreteSurfaceCgal, ClosestDistancesMatchTheAabbTree) {
  std::mt19937_64 rng(2024);
  std::vector<Vec3> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  CgalTriangles cgal;
  const int count = 100000;
  for (int t = 0; t < count; ++t) {
    const Vec3 a{uniform(rng, 0, 1), uniform(rng, 0, 1), uniform(rng, 0, 1)};
    Vec3 b, c;
    const Vec3 d{uniform(rng, -0.02, 0.02), uniform(rng, -0.02, 0.02), uniform(rng, -0.02, 0.02)};
    const Vec3 e{uniform(rng, -0.02, 0.02), uniform(rng, -0.02, 0.02), uniform(rng, -0.02, 0.02)};
    const double thin = std::pow(10.0, -uniform(rng, 6, 12));
    switch (t % 3) {
      case 0:  // an ordinary small triangle
        b = vec3::add(a, d);
        c = vec3::add(a, e);
        break;
      case 1:  // a needle: two corners almost together
        b = vec3::add(a, d);
        c = vec3::add(b, vec3::scale(e, thin));
        break;
      default:  // a cap: the third corner almost on the first edge
        b = vec3::add(a, d);
        c = vec3::add(vec3::add(a, vec3::scale(d, uniform(rng, 0, 1))), vec3::scale(e, thin));
        break;
    }
    const auto base = static_cast<std::uint32_t>(vertices.size());
    for (const Vec3& p : {a, b, c}) vertices.push_back(p);
    triangles.push_back({base, base + 1, base + 2});
    cgal.emplace_back(K::Point_3(a[0], a[1], a[2]), K::Point_3(b[0], b[1], b[2]), K::Point_3(c[0], c[1], c[2]));
  }
  const DiscreteSurface mesh(vertices, triangles);
  Tree tree(cgal.cbegin(), cgal.cend());
  tree.accelerate_distance_queries();
  for (int q = 0; q < 2000; ++q) {
    // Queries inside the cloud, near it and far outside.
    const double spread = q % 4 == 0 ? 3.0 : 0.6;
    const Vec3 p{0.5 + uniform(rng, -spread, spread), 0.5 + uniform(rng, -spread, spread),
                 0.5 + uniform(rng, -spread, spread)};
    const double theirs = std::sqrt(CGAL::to_double(tree.squared_distance(K::Point_3(p[0], p[1], p[2]))));
    const double ours = vec3::norm(vec3::sub(p, mesh.closest_point(p).point));
    EXPECT_NEAR(ours, theirs, 1e-12) << q;
  }
}

}  // namespace geom_discrete_cgal_test
