// The region of a point by ray parity: the first ray target from a unit cube's centre,
// and 10^4 random points of a stack of three regions (two boxes on each other and a
// faceted sphere inside the lower one) against the generalised winding numbers of the
// input solids, the later solid owning the overlap.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/size_tree_support.hpp"
#include "geometry-kernel/tet/sizing/region_at.hpp"
#include "geometry-kernel/tet/sizing/tree.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

// The winding number of the closed triangle set about p: the sum of the triangles'
// signed solid angles (Van Oosterom and Strackee) over 4 pi.
double winding_number(const FacetedSolid& s, const Vec3& p) {
  double sum = 0;
  for (const Tri& t : s.triangles) {
    const Vec3 a = vec3::sub(t.v[0], p), b = vec3::sub(t.v[1], p), c = vec3::sub(t.v[2], p);
    const double la = vec3::norm(a), lb = vec3::norm(b), lc = vec3::norm(c);
    const double num = vec3::dot(a, vec3::cross(b, c));
    const double den = la * lb * lc + vec3::dot(a, b) * lc + vec3::dot(b, c) * la + vec3::dot(c, a) * lb;
    sum += 2 * std::atan2(num, den);
  }
  return sum / (4 * 3.141592653589793);
}

}  // namespace

TEST(SizingRegionAt, FirstTargetFromTheUnitCubeCentre) {
  const Plc plc = fixture_of_solid(box_solid({0, 0, 0}, {1, 1, 1})).plc;
  const auto index = BrepIndex::from_plc(plc);
  const tree::RegionLocator where{plc, *index, {0, 0, 0}, {1, 1, 1}};
  const Vec3 t = tree::ray_target(where, {0.5, 0.5, 0.5}, 0);
  EXPECT_EQ(t[0], 2.3597941207808164);
  EXPECT_EQ(t[1], 0.49788602676712673);
  EXPECT_EQ(t[2], 0.49961175748098985);
  EXPECT_EQ(tree::region_at(where, {0.5, 0.5, 0.5}), 1u);
  EXPECT_EQ(tree::region_at(where, {1.5, 0.5, 0.5}), 0u);
  EXPECT_EQ(tree::region_at(where, {-0.5, 0.5, 0.5}), 0u);
  EXPECT_EQ(tree::region_at(where, {0.5, 0.5, 7.0}), 0u);
}

TEST(SizingRegionAt, StackOfThreeRegionsMatchesWindingNumbers) {
  OwnedScene scene;
  scene.solid(box_solid({0, 0, 0}, {2, 2, 1}), 1);
  scene.solid(box_solid({0, 0, 1}, {2, 2, 1.5}), 2);
  scene.solid(prim::icosphere({1, 1, 0.5}, 2, 0.4), 3);
  const Plc plc = assembled(scene);
  const auto index = BrepIndex::from_plc(plc);
  const tree::BuildScales sc = tree::build_scales(plc, MeshSizing{});
  const tree::RegionLocator where{plc, *index, sc.box_min, sc.box_max};

  std::mt19937_64 rng(92);
  std::uniform_real_distribution<double> x(-0.5, 2.5), z(-0.5, 2.0);
  std::size_t counts[4] = {0, 0, 0, 0};
  for (int i = 0; i < 10000; ++i) {
    const Vec3 p{x(rng), x(rng), z(rng)};
    std::uint32_t expected = 0;
    for (std::size_t k = 0; k < scene.objects.size(); ++k)
      if (winding_number(scene.objects[k], p) > 0.5) expected = scene.ids[k];
    ASSERT_EQ(tree::region_at(where, p), expected) << p[0] << " " << p[1] << " " << p[2];
    ++counts[expected];
  }
  // Every region was visited.
  for (const std::size_t c : counts) EXPECT_GT(c, 50u);
}
