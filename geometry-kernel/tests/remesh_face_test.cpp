/*
 * Runs the face remesher on inputs small enough to work out by hand. Crease marking is called
 * directly on a two-triangle store, while the other tests go through the full remesh and inspect
 * the returned keys, points and triangles. Triangles index into the keys, and each key leads
 * either to an input sample or to a point the remesher made, so a geometric check must resolve its
 * corners through the keys first.
 */
#include "geometry-kernel/tet/surface/remesh/remesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

using namespace tessark;
using namespace tessark::remesh;

namespace {

using Facets = std::vector<std::array<Vec3, 3>>;

SizeFunction uniform_remesh_size(double h) {
  return [h](const Vec3&) { return h; };
}

// The unit square as two facets and 40 samples around it at spacing 0.1, counter-
// clockwise from the origin.
struct Square {
  Facets facets{{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{1, 1, 0}}, {Vec3{0, 0, 0}, Vec3{1, 1, 0}, Vec3{0, 1, 0}}};
  std::vector<Vec3> samples;
  std::vector<std::vector<std::uint32_t>> loops{{}};
  Square() {
    for (int side = 0; side < 4; ++side)
      for (int i = 0; i < 10; ++i) {
        const double s = 0.1 * i;
        // Each side stops one step short of its end corner, which the next side supplies at s = 0.
        // Sample 10 is thus (1, 0, 0), and no corner is listed twice.
        const Vec3 p = side == 0 ? Vec3{s, 0, 0} : side == 1 ? Vec3{1, s, 0} : side == 2 ? Vec3{1 - s, 1, 0} : Vec3{0, 1 - s, 0};
        loops[0].push_back(static_cast<std::uint32_t>(samples.size()));
        samples.push_back(p);
      }
  }
  RemeshInput input() const {
    RemeshInput in;
    in.facets = facets;
    in.loops = loops;
    in.sample_points = samples;
    return in;
  }
};

// The first key component picks the array and the second is the index into it: 0 means the
// caller's samples, anything else the face's own points.
Vec3 key_point(const RemeshedFace& f, const std::vector<Vec3>& samples, std::uint64_t k) {
  const LocalKey key = f.keys[k];
  return key[0] == 0 ? samples[key[1]] : f.points[key[1]];
}

}  // namespace

TEST(RemeshFace, NoFacetsAndAllDegenerate) {
  RemeshInput in;
  const auto none = remesh_face(in, uniform_remesh_size(1.0), std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().detail, "no facets");

  // One facet repeats a corner and the other is a single point, so both have zero area. Unlike an
  // empty facet list, this succeeds with an empty mesh.
  const Facets flat{{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 0, 0}}, {Vec3{2, 2, 2}, Vec3{2, 2, 2}, Vec3{2, 2, 2}}};
  in.facets = flat;
  const auto empty = remesh_face(in, uniform_remesh_size(1.0), std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->triangles.empty());
  EXPECT_TRUE(empty->keys.empty());
}

TEST(RemeshFace, CreaseByDihedralAngle) {
  struct Case {
    double degrees, size;
    bool crease;
  };
  // Two facets on the edge (0,0,0)-(1,0,0) whose normals differ by the angle; at 45°
  // the arc radius through the centroids is 0.784, a crease only below half the size.
  for (const Case& c : {Case{20, 100, false}, Case{70, 0.01, true}, Case{45, 2.0, true}, Case{45, 1.0, false}}) {
    // The centroids lie 1/3 from the shared edge, so at 45° they are 0.616 apart, and 0.616 /
    // 0.785 rad gives the 0.784. Size 2 halves to 1.0, above it; size 1 to 0.5, below it.
    const double t = c.degrees * M_PI / 180;
    Remesher m;
    for (const Vec3& p : {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0.5, 1, 0}, Vec3{0.5, -std::cos(t), std::sin(t)}})
      m.add_vertex(p, VertexOrigin::free());
    m.add_triangle({0, 1, 2});
    m.add_triangle({1, 0, 3});
    mark_creases(m, uniform_remesh_size(c.size));
    EXPECT_EQ(m.crease_edges.contains(edge_key(0, 1)), c.crease) << c.degrees << " degrees, size " << c.size;
  }
}

TEST(RemeshFace, UnitSquareKeepsItsSamplesAndArea) {
  const Square sq;
  const auto r = remesh_face(sq.input(), uniform_remesh_size(0.1), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().detail;
  const RemeshedFace& f = *r;
  // Equilateral triangles of side 0.1 have area 0.00433, so about 231 would fill the square.
  EXPECT_GE(f.triangles.size(), 150u);
  EXPECT_LE(f.triangles.size(), 350u);

  std::set<std::uint32_t> sample_keys;
  for (const LocalKey& k : f.keys)
    if (k[0] == 0) {
      EXPECT_TRUE(sample_keys.insert(k[1]).second);
    }
  EXPECT_EQ(sample_keys.size(), 40u);

  double area = 0;
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> edge_uses;
  for (const auto& t : f.triangles) {
    const Vec3 a = key_point(f, sq.samples, t[0]), b = key_point(f, sq.samples, t[1]), c = key_point(f, sq.samples, t[2]);
    const Vec3 n = vec3::cross(vec3::sub(b, a), vec3::sub(c, a));
    EXPECT_GT(n[2], 0);  // the facets' orientation
    EXPECT_NEAR(a[2], 0.0, 0.0);
    area += 0.5 * n[2];
    // Sorting the ends lets two neighbours, which run along their shared edge in opposite
    // directions, count under one entry.
    for (int i = 0; i < 3; ++i) ++edge_uses[std::minmax(t[i], t[(i + 1) % 3])];
  }
  EXPECT_NEAR(area, 1.0, 1e-12);
  // The outline consists of sample vertices only, 40 edges of them.
  int outline = 0;
  for (const auto& [e, uses] : edge_uses) {
    EXPECT_LE(uses, 2);
    if (uses != 1) continue;
    ++outline;
    EXPECT_EQ(f.keys[e.first][0], 0u);
    EXPECT_EQ(f.keys[e.second][0], 0u);
  }
  EXPECT_EQ(outline, 40);

  const auto again = remesh_face(sq.input(), uniform_remesh_size(0.1), std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->keys, f.keys);
  EXPECT_EQ(again->points, f.points);
  EXPECT_EQ(again->triangles, f.triangles);
}
