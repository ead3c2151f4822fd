// Slivers split away: a fan of zero-area triangles about a pole, as a STEP cone's apex
// leaves them, goes one by one from the outside in, each time splitting the triangle
// across its long side; the surface stays closed and keeps its volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "geometry-kernel/geom/prim/signed_volume.hpp"
#include "geometry-kernel/geom/slivers.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

using namespace tessark;

namespace {

// The tetrahedron A (0,0,0), B (3,0,0), C (0,3,0), D (0,0,3), faces out, its bottom
// (face 0) split at P1 (1,0,0) and P2 (2,0,0) on AB, and its side on y = 0 (face 1)
// given as the whole triangle A B D and the fan A P1 P2, A P2 B of no area.
struct Fan {
  std::vector<Tri> tris;
  std::vector<std::uint32_t> faces;
};

Fan sliver_fan() {
  const Vec3 a{0, 0, 0}, b{3, 0, 0}, c{0, 3, 0}, d{0, 0, 3}, p1{1, 0, 0}, p2{2, 0, 0};
  Fan f;
  f.tris = {Tri{{a, c, p1}}, Tri{{p1, c, p2}}, Tri{{p2, c, b}},  // bottom
            Tri{{a, p1, p2}}, Tri{{a, p2, b}}, Tri{{a, b, d}},   // y = 0, two slivers
            Tri{{a, d, c}}, Tri{{b, c, d}}};
  f.faces = {0, 0, 0, 1, 1, 1, 2, 3};
  return f;
}

bool sliver_collinear(const Vec3& c, const Vec3& a, const Vec3& b) { return near_side(c, a, b, 1e-9); }

}  // namespace

TEST(Slivers, NearSideIsStrictlyBetweenTheEnds) {
  const Vec3 a{0, 0, 0}, b{2, 0, 0};
  EXPECT_TRUE(near_side({1, 0, 0}, a, b, 1e-9));
  EXPECT_TRUE(near_side({1, 1e-10, 0}, a, b, 1e-9));
  EXPECT_FALSE(near_side({1, 1e-8, 0}, a, b, 1e-9));
  EXPECT_FALSE(near_side({3, 0, 0}, a, b, 1e-9));  // beyond an end
  EXPECT_FALSE(near_side(a, a, b, 1e-9));          // an end itself
  EXPECT_FALSE(near_side({1, 0, 0}, a, a, 1e-9));  // no side
}

TEST(Slivers, AFanAboutAPoleSplitsItsNeighbourAndStaysClosed) {
  for (bool reversed : {false, true}) {
    Fan f = sliver_fan();
    if (reversed) {
      std::reverse(f.tris.begin(), f.tris.end());
      std::reverse(f.faces.begin(), f.faces.end());
    }
    FacetedSolid s;
    s.triangles = f.tris;
    ASSERT_TRUE(tessark::testing::edges_pair_up(s));  // closed, the slivers included
    split_at_slivers(f.tris, f.faces, sliver_collinear);
    ASSERT_EQ(f.tris.size(), 8u);
    s.triangles = f.tris;
    s.triangle_faces = f.faces;
    for (const Tri& t : f.tris) EXPECT_FALSE(t.is_degenerate());
    EXPECT_TRUE(tessark::testing::edges_pair_up(s));
    EXPECT_DOUBLE_EQ(prim::signed_volume(s.triangles), 4.5);
    // The side on y = 0 is now A P1 D, P1 P2 D and P2 B D, still face 1.
    EXPECT_EQ(std::count(f.faces.begin(), f.faces.end(), 1u), 3);
  }
}

// On a surface that is not closed a sliver has nothing across to split: it stays.
TEST(Slivers, ASliverWithNothingAcrossStays) {
  const Vec3 o{0, 0, 0}, m{1, 0, 0}, e{2, 0, 0}, y{0, 1, 0};
  std::vector<Tri> tris = {Tri{{o, m, e}}, Tri{{o, y, e}}};
  std::vector<std::uint32_t> faces = {0, 0};
  const std::vector<Tri> before = tris;
  split_at_slivers(tris, faces, sliver_collinear);
  ASSERT_EQ(tris.size(), before.size());
  for (std::size_t i = 0; i < tris.size(); ++i) EXPECT_EQ(tris[i].v, before[i].v);
}
